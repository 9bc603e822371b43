/*
 * Turns the argument words into a CommandLine holding a verdict, a RotationConfig, and notes for
 * the user. The options before LOG are gathered first, then the three words after them are checked
 * in a fixed order, and the first failing check gives the refusal. A refused line may get one line
 * of help on its cause; an accepted one gets notes on numbers read only in part. Every number goes
 * through read_number, whose result tells both the value and where the reading stopped. The
 * functions at the end print and, except for write_usage, exit.
 */
#include "command_line.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "messages.h"
#include "option_scanner.h"

namespace {

constexpr int32_t MAX_MEGABYTES = INT32_MAX >> 20;  // 2047: bytes must fit 32 bits

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The option words, each read at most once and only while more than three
// words remain, so that every line that ran before they came means what it
// meant: with three words left, "-s" is LOG's name.
struct OptionWord {
  const char* word;
  bool takes_value;
  // Stored whole, so that a refusal is a pointer to constant text and needs no buffer.
  const char* given_twice;
};

// The order must match the four index constants below, which pick the entries of Options::values
// and places.
constexpr OptionWord OPTION_WORDS[] = {
    {"-z", false, "Option given twice: -z"},
    {"-l", false, "Option given twice: -l"},
    {"-s", true, "Option given twice: -s"},
    {"-p", true, "Option given twice: -p"},
};
constexpr int OPTION_COUNT = sizeof OPTION_WORDS / sizeof OPTION_WORDS[0];

struct Options {
  const char* values[OPTION_COUNT] = {};  // the value, or the word itself, once given
  int places[OPTION_COUNT] = {};          // where each option's word stands, once given
  int first_word = 1;                     // LOG's place
  const char* refusal = nullptr;
};

constexpr int COMPRESS_OPTION = 0;
constexpr int LOCAL_TIME_OPTION = 1;
constexpr int SIZE_OPTION = 2;
constexpr int PROGRAM_OPTION = 3;

// Keep these as named arrays: help_for tells refusals apart by address, so a second literal with
// the same text would not match.
constexpr char INCORRECT_COUNT[] = "Incorrect number of arguments";
constexpr char INVALID_SIZE[] = "Invalid rotation size parameter";
constexpr char INVALID_TIME[] = "Invalid rotation time parameter";
constexpr char INVALID_COUNT[] = "Invalid days parameter";

// A count this large with a period this short is most likely the two
// numbers swapped: 7 86400 for 86400 7.
constexpr int32_t MANY_FILES = 1000;
constexpr int32_t SHORT_PERIOD = 60;

int option_at(const char* word) {
  for (int i = 0; i < OPTION_COUNT; ++i) {
    if (std::strcmp(word, OPTION_WORDS[i].word) == 0) return i;
  }
  return -1;
}

// For "-z -s 5M log 86400 7" argc is 7: -z moves the place from 1 to 2, -s and its value move it
// to 4, and three words are left, which ends the loop.
Options find_options(int argc, const char* const argv[]) {
  Options options;
  int& at = options.first_word;
  while (argc - at > 3) {
    int option = option_at(argv[at]);
    if (option < 0) break;
    if (options.values[option] != nullptr) {
      options.refusal = OPTION_WORDS[option].given_twice;
      break;
    }
    // More than three words remain here, so the word after the option exists. With exactly four
    // left, an option with a value leaves two, and the caller then refuses the count.
    options.values[option] = OPTION_WORDS[option].takes_value ? argv[at + 1] : argv[at];
    options.places[option] = at;
    at += OPTION_WORDS[option].takes_value ? 2 : 1;
  }
  return options;
}

// A size word's bytes: megabytes ending in M, the M last; 0 when refused.
int32_t size_in_bytes(const char* word) {
  const char* marker = std::strchr(word, 'M');
  WordNumber megabytes = read_number(word);
  // Only the leading digits count, so 1.5M passes as 1, while 5MM fails because its first M is not
  // the last character.
  if (marker == nullptr || marker[1] != '\0' || !megabytes.fits || megabytes.value == 0 ||
      megabytes.value > MAX_MEGABYTES) {
    return 0;
  }
  // 5M gives 5 << 20 = 5242880; the limit of 2047 keeps the largest result at 2146435072, within
  // 32 bits.
  return megabytes.value << 20;
}

// PERIOD-OR-SIZE and COUNT into `config`, which holds the options already
// read; the refusal, or null.
const char* read_amount_and_count(const char* amount, const char* count, bool size_given, RotationConfig& config) {
  // An M anywhere makes the word a size, so 5Mx is refused as a bad size and not as a bad time.
  // This branch leaves period_seconds alone; warn_of_readings takes 0 there to mean rotation by
  // size.
  if (std::strchr(amount, 'M') != nullptr) {
    if (size_given) return SIZE_GIVEN_TWICE;
    if (config.local_time) return LOCAL_TIME_NEEDS_SECONDS;
    config.size_threshold = size_in_bytes(amount);
    if (config.size_threshold == 0) return INVALID_SIZE;
  } else {
    WordNumber seconds = read_number(amount);
    if (!seconds.fits || seconds.value == 0) return INVALID_TIME;
    config.period_seconds = seconds.value;
  }
  WordNumber keep = read_number(count);
  if (!keep.fits || keep.value == 0) return INVALID_COUNT;
  config.keep_count = keep.value;
  return nullptr;
}

bool is_option_word(const char* word) { return option_at(word) >= 0; }

// Whether a number word holds more than its number: a unit, a fraction.
bool read_in_part(const char* word, const char* expected_rest) {
  // Call this only on words whose number fits: otherwise rest is null and strcmp must not get it.
  // With "M" expected, 5M stops at "M" and is whole, while 1.5M stops at ".5M" and is not.
  return std::strcmp(read_number(word).rest, expected_rest) != 0;
}

const char* plural(int32_t number) { return number == 1 ? "" : "s"; }

void note(char (&into)[NOTE_BYTES], const char* format, ...) __attribute__((format(printf, 2, 3)));
void note(char (&into)[NOTE_BYTES], const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  (void)std::vsnprintf(into, sizeof into, format, arguments);  // cut short when longer
  va_end(arguments);
}

// -p's program given as several words, as "-p gzip -c" unquoted is: the
// words after the program up to the first option or to the last three, when
// those three make a good LOG, PERIOD and COUNT.
bool help_for_program_words(char (&help)[NOTE_BYTES], int argc, const char* const argv[], const Options& options) {
  const char* program = options.values[PROGRAM_OPTION];
  // Holds only where -p and its value were the last option read, so that the stray words directly
  // follow the program.
  if (program == nullptr || options.places[PROGRAM_OPTION] + 2 != options.first_word) return false;
  // A trial reading into a config that is thrown away; only whether the last three words would be
  // accepted matters.
  RotationConfig config;
  config.local_time = options.values[LOCAL_TIME_OPTION] != nullptr;
  if (read_amount_and_count(argv[argc - 2], argv[argc - 1], options.values[SIZE_OPTION] != nullptr, config) !=
      nullptr) {
    return false;
  }
  // snprintf returns the length it wanted, which may exceed the buffer. So the offset is capped at
  // the buffer's size each time; the room left is then 0 and nothing more is written. For "-p gzip
  // -c log 86400 7" the help ends in -p 'gzip -c'.
  int length = std::snprintf(help, sizeof help, "The program of -p is one word: quote it, as -p '%s", program);
  for (int at = options.first_word; at < argc - 3 && !is_option_word(argv[at]); ++at) {
    size_t used = static_cast<size_t>(length) < sizeof help ? static_cast<size_t>(length) : sizeof help;
    length += std::snprintf(help + used, sizeof help - used, " %s", argv[at]);
  }
  size_t used = static_cast<size_t>(length) < sizeof help ? static_cast<size_t>(length) : sizeof help;
  (void)std::snprintf(help + used, sizeof help - used, "'");
  return true;
}

// One line on what to fix, where the cause of `refusal` is plain.
void help_for(char (&help)[NOTE_BYTES], const char* refusal, int argc, const char* const argv[],
              const Options& options) {
  const int first = options.first_word;
  if (refusal == INCORRECT_COUNT && argc - first > 3) {
    if (help_for_program_words(help, argc, argv, options)) return;
    const char* word = argv[first];
    // A lone "-" is not taken for a mistyped option.
    if (word[0] == '-' && word[1] != '\0') {
      note(help, "%s is not an option: the options are -z, -l, -s and -p", word);
      return;
    }
  }
  if (refusal == INCORRECT_COUNT || refusal == INVALID_TIME || refusal == INVALID_COUNT) {
    // Starts after LOG, whose name may look like an option. In "log -z 60" the -z reads as 0,
    // which is refused as a time, and this finds the real cause.
    for (int at = first + 1; at < argc; ++at) {
      if (is_option_word(argv[at])) {
        note(help, "%s stands after <log>: options come before it", argv[at]);
        return;
      }
    }
  }
  const char* size = options.values[SIZE_OPTION];
  if (refusal == INVALID_SIZE && size != nullptr && std::strchr(size, 'M') == nullptr) {
    WordNumber megabytes = read_number(size);
    if (!megabytes.fits || megabytes.value == 0) return;
    // The word is offered back with an M only if that would be accepted: 5 gives "as -s 5M", but
    // 5k or 5000 gets no example.
    bool example = *megabytes.rest == '\0' && megabytes.value <= MAX_MEGABYTES;
    note(help, "-s %s has no M: a size is a number of megabytes followed by M%s%s%s", size, example ? ", as -s " : "",
         example ? size : "", example ? "M" : "");
  }
}

// How the accepted words were read, where they may not mean it.
void warn_of_readings(CommandLine& result, const char* size, const char* amount, const char* count) {
  const RotationConfig& config = result.config;
  // The size, the amount and the count add at most one note each, which keeps the index within
  // MOST_WARNINGS.
  int& warned = result.warning_count;
  if (size != nullptr && read_in_part(size, "M")) {
    note(result.warnings[warned++], "%s read as %d MiB", size, config.size_threshold >> 20);
  }
  if (config.period_seconds == 0) {
    if (read_in_part(amount, "M")) {
      note(result.warnings[warned++], "%s read as %d MiB", amount, config.size_threshold >> 20);
    }
  } else {
    int32_t seconds = config.period_seconds, files = config.keep_count;
    // Both limits are strict: a period of 60 or a count of 1000 is not questioned. For "7 86400"
    // this note replaces the one on a partly read period.
    if (seconds < SHORT_PERIOD && files > MANY_FILES) {
      note(result.warnings[warned++], "%s read as %d second%s, with %d file%s kept", amount, seconds,
           plural(seconds), files, plural(files));
    } else if (read_in_part(amount, "")) {
      note(result.warnings[warned++], "%s read as %d second%s", amount, seconds, plural(seconds));
    }
  }
  if (read_in_part(count, "")) {
    note(result.warnings[warned++], "%s read as %d file%s kept", count, config.keep_count, plural(config.keep_count));
  }
}

}  // namespace

WordNumber read_number(const char* word) {
  while (is_space(*word)) ++word;
  bool negative = *word == '-';
  if (*word == '-' || *word == '+') ++word;
  int64_t magnitude = 0;
  for (; is_digit(*word); ++word) {
    magnitude = magnitude * 10 + (*word - '0');
    // Checked after each digit, so the 64-bit value cannot overflow however long the word is;
    // 2147483647 still fits, 2147483648 does not.
    if (magnitude > INT32_MAX) return {0, false, nullptr};  // no need to read on
  }
  // "-0" passes as 0, and the callers that need a positive number refuse it themselves.
  if (negative && magnitude != 0) return {0, false, nullptr};
  return {static_cast<int32_t>(magnitude), true, word};
}

const char* program_name(int argc, const char* const argv[]) {
  if (argc < 1 || argv[0] == nullptr || argv[0][0] == '\0') return "logcycle";
  return argv[0];
}

CommandLine parse_command_line(int argc, const char* const argv[]) {
  CommandLine result;
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    result.verdict = CommandLineVerdict::version;
    return result;
  }
  reset_option_scanner();
  // A found -h wins over every later check, even on a line that would be refused; other letters
  // are passed over here and judged below.
  for (int letter; (letter = scan_option(argc, argv, "h")) != -1;) {
    if (letter == 'h') {
      result.verdict = CommandLineVerdict::usage;
      return result;
    }
  }

  Options options = find_options(argc, argv);
  if (options.refusal != nullptr) {
    result.refusal = options.refusal;
    return result;
  }
  const char* size = options.values[SIZE_OPTION];
  RotationConfig& config = result.config;
  config.compress = options.values[COMPRESS_OPTION] != nullptr;
  config.local_time = options.values[LOCAL_TIME_OPTION] != nullptr;
  config.program = options.values[PROGRAM_OPTION];
  const char* const* words = argv + options.first_word;
  const char* refusal = nullptr;
  // The count comes first because the later checks read words[1] and words[2]. The size check also
  // stores its result in config, with 0 meaning refused.
  if (argc - options.first_word != 3) {
    refusal = INCORRECT_COUNT;
  } else if (size != nullptr && (config.size_threshold = size_in_bytes(size)) == 0) {
    refusal = INVALID_SIZE;
  } else if (config.program != nullptr && config.program[0] == '\0') {
    refusal = "Invalid program parameter";
  } else {
    refusal = read_amount_and_count(words[1], words[2], size != nullptr, config);
  }
  if (refusal != nullptr) {
    result.refusal = refusal;
    help_for(result.help, refusal, argc, argv, options);
    return result;
  }
  config.log_path = words[0];
  // Only after acceptance, since the notes need words whose numbers fit.
  warn_of_readings(result, size, words[1], words[2]);
  result.verdict = CommandLineVerdict::run;
  return result;
}

void write_usage(FILE* out, const char* program) {
  std::fprintf(out,
               "Usage: program | %s [-z] [-l] [-s <size in MB>] [-p <program>] <log> "
               "{<rotate time in secs>|<rotate size in MB>} <# of logs to keep>\n\n",
               program);
  std::fprintf(out, "Add this to a server's piped log setting:\n\n\"|%s /some/where 86400 7\"\n\n", program);
  std::fprintf(out, "or \n\n\"|%s /some/where 5M 7\"\n\n", program);
}

void print_version() {
  std::printf("logcycle %s\n", LOGCYCLE_VERSION);
  // Output is buffered, so a failed write may show only at the flush; ferror catches one that came
  // earlier. Either gives status 1.
  std::exit(std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1);
}

void print_usage(const char* program) {
  write_usage(stderr, program);
  std::exit(1);
}

void refuse(const char* message, const char* help, const char* program) {
  // Passed through "%s" because the help can quote words from the command line, and a percent sign
  // in them must not act as a format.
  say("%s", message);
  if (help[0] != '\0') say("%s", help);
  print_usage(program);
}
