#include "command_line.h"

#include <cstdlib>
#include <cstring>

#include "messages.h"
#include "option_scanner.h"

namespace {

constexpr int32_t MAX_MEGABYTES = INT32_MAX >> 20;  // 2047: bytes must fit 32 bits

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_word(int argc, const char* const argv[], int at, const char* word) {
  return at < argc && std::strcmp(argv[at], word) == 0;
}

// Where the options stand. Each counts only where a whole line of them
// stands, so that every line that ran before they came means what it meant.
struct Options {
  bool compress = false;
  const char* size = nullptr;  // the word after -s
  int first_word = 1;          // LOG's place
  const char* program = nullptr;  // the word after -p
};

Options find_options(int argc, const char* const argv[]) {
  Options options;
  auto is = [&](int at, const char* word) { return is_word(argc, argv, at, word); };
  if (argc == 5 && is(1, "-z")) {
    options = {true, nullptr, 2};
  } else if (argc == 6 && is(1, "-s")) {
    options = {false, argv[2], 3};
  } else if (argc == 7 && is(1, "-z") && is(2, "-s")) {
    options = {true, argv[3], 4};
  } else if (argc == 7 && is(1, "-s") && is(3, "-z")) {
    options = {true, argv[2], 4};
  } else if (argc == 6 && is(1, "-p")) {
    options = {false, nullptr, 3, argv[2]};
  } else if (argc == 7 && is(1, "-z") && is(2, "-p")) {
    options = {true, nullptr, 4, argv[3]};
  } else if (argc == 7 && is(1, "-p") && is(3, "-z")) {
    options = {true, nullptr, 4, argv[2]};
  }
  return options;
}

// A size word's bytes: megabytes ending in M, the M last; 0 when refused.
int32_t size_in_bytes(const char* word) {
  const char* marker = std::strchr(word, 'M');
  WordNumber megabytes = read_number(word);
  if (marker == nullptr || marker[1] != '\0' || !megabytes.fits || megabytes.value == 0 ||
      megabytes.value > MAX_MEGABYTES) {
    return 0;
  }
  return megabytes.value << 20;
}

}  // namespace

WordNumber read_number(const char* word) {
  while (is_space(*word)) ++word;
  bool negative = *word == '-';
  if (*word == '-' || *word == '+') ++word;
  int64_t magnitude = 0;
  for (; is_digit(*word); ++word) {
    magnitude = magnitude * 10 + (*word - '0');
    if (magnitude > INT32_MAX) return {0, false};  // no need to read on
  }
  if (negative && magnitude != 0) return {0, false};
  return {static_cast<int32_t>(magnitude), true};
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
  for (int letter; (letter = scan_option(argc, argv, "h")) != -1;) {
    if (letter == 'h') {
      result.verdict = CommandLineVerdict::usage;
      return result;
    }
  }

  Options options = find_options(argc, argv);
  RotationConfig& config = result.config;
  config.compress = options.compress;
  const char* const* words = argv + options.first_word;
  if (argc - options.first_word != 3) {
    result.refusal = "Incorrect number of arguments";
    return result;
  }
  if (options.program != nullptr) {
    if (options.program[0] == '\0') {
      result.refusal = "Invalid program parameter";
      return result;
    }
    config.program = options.program;
  }
  if (options.size != nullptr) {
    config.size_threshold = size_in_bytes(options.size);
    if (config.size_threshold == 0) {
      result.refusal = "Invalid rotation size parameter";
      return result;
    }
  }

  const char* amount = words[1];
  if (std::strchr(amount, 'M') != nullptr) {
    if (options.size != nullptr) {
      result.refusal = SIZE_GIVEN_TWICE;
      return result;
    }
    config.size_threshold = size_in_bytes(amount);
    if (config.size_threshold == 0) {
      result.refusal = "Invalid rotation size parameter";
      return result;
    }
  } else {
    WordNumber seconds = read_number(amount);
    if (!seconds.fits || seconds.value == 0) {
      result.refusal = "Invalid rotation time parameter";
      return result;
    }
    config.period_seconds = seconds.value;
  }

  WordNumber keep = read_number(words[2]);
  if (!keep.fits || keep.value == 0) {
    result.refusal = "Invalid days parameter";
    return result;
  }
  config.keep_count = keep.value;
  config.log_path = words[0];
  result.verdict = CommandLineVerdict::run;
  return result;
}

void write_usage(FILE* out, const char* program) {
  std::fprintf(out,
               "Usage: program | %s <log> {<rotate time in secs>|<rotate size in MB>} "
               "<# of logs to keep>\n\n",
               program);
  std::fprintf(out, "Add this:\n\nTransferLog \"|%s /some/where 86400 7\"\n\n", program);
  std::fprintf(out, "or \n\nTransferLog \"|%s /some/where 5M 7\"\n\n", program);
}

void print_version() {
  std::printf("logcycle %s\n", LOGCYCLE_VERSION);
  std::exit(std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1);
}

void print_usage(const char* program) {
  write_usage(stderr, program);
  std::exit(1);
}

void refuse(const char* message, const char* program) {
  say("%s", message);
  print_usage(program);
}
