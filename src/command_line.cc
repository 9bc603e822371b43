#include "command_line.h"

#include <cstdlib>
#include <cstring>

#include "messages.h"
#include "option_scanner.h"

namespace {

constexpr int32_t MAX_MEGABYTES = INT32_MAX >> 20;  // 2047: bytes must fit 32 bits

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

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

  RotationConfig& config = result.config;
  config.compress = argc == 5 && std::strcmp(argv[1], "-z") == 0;
  int first_word = config.compress ? 2 : 1;
  const char* const* words = argv + first_word;
  if (argc - first_word != 3) {
    result.refusal = "Incorrect number of arguments";
    return result;
  }

  const char* amount = words[1];
  if (const char* marker = std::strchr(amount, 'M')) {
    WordNumber megabytes = read_number(amount);
    if (marker[1] != '\0' || !megabytes.fits || megabytes.value == 0 ||
        megabytes.value > MAX_MEGABYTES) {
      result.refusal = "Invalid rotation size parameter";
      return result;
    }
    config.size_threshold = megabytes.value << 20;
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
