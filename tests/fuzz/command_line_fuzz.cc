// Fuzzes the option scanner and the command-line checks. The input is a list
// of words split at NUL bytes: the option letters, then the argument vector.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "command_line.h"
#include "option_scanner.h"

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

bool is_known_refusal(const char* message) {
  for (const char* known : {"Incorrect number of arguments", "Invalid rotation size parameter",
                            "Invalid rotation time parameter", "Invalid days parameter", "Invalid program parameter",
                            "Option given twice: -z", "Option given twice: -l", "Option given twice: -s",
                            "Option given twice: -p", SIZE_GIVEN_TWICE, LOCAL_TIME_NEEDS_SECONDS}) {
    if (std::strcmp(message, known) == 0) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words;
  const char* text = reinterpret_cast<const char*>(data);
  for (size_t start = 0; start <= size;) {
    const void* nul = std::memchr(text + start, '\0', size - start);
    size_t end = nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - text) : size;
    words.emplace_back(text + start, end - start);
    start = end + 1;
  }
  const std::string letters = words.front();
  // Each word in a heap block of its own and the vector exactly as long as it
  // must be, so the sanitizer sees any read past either.
  std::vector<char*> argv;
  for (size_t i = 1; i < words.size(); ++i) argv.push_back(strdup(words[i].c_str()));
  argv.push_back(nullptr);
  const int argc = static_cast<int>(argv.size()) - 1;
  const char* const* vector = argv.data();

  size_t letters_in_words = 0;
  for (int i = 0; i < argc; ++i) letters_in_words += std::strlen(vector[i]);
  reset_option_scanner();
  for (size_t calls = 0;; ++calls) {
    check(calls <= letters_in_words + static_cast<size_t>(argc) + 1);  // it always moves on
    int letter = scan_option(argc, vector, letters.c_str());
    check(option_index <= (argc > 1 ? argc : 1));
    if (letter == -1) break;
    check(letter == '?' || (letter != ':' && letter != '\0' && std::strchr(letters.c_str(), letter) != nullptr));
  }

  CommandLine command = parse_command_line(argc, vector);
  if (command.verdict == CommandLineVerdict::refused) check(is_known_refusal(command.refusal));
  // Help only with a refusal, what was read only with a run.
  check(command.help[0] == '\0' || command.verdict == CommandLineVerdict::refused);
  check(command.warning_count == 0 || command.verdict == CommandLineVerdict::run);
  check(command.warning_count >= 0 && command.warning_count <= MOST_WARNINGS);
  if (command.verdict == CommandLineVerdict::run) {
    const RotationConfig& config = command.config;
    // The options stood before LOG, each once, and LOG is followed by two words.
    const bool bounded = config.period_seconds > 0 && config.size_threshold > 0;
    const int first_word = 1 + (config.compress ? 1 : 0) + (config.local_time ? 1 : 0) + (bounded ? 2 : 0) +
                           (config.program != nullptr ? 2 : 0);
    check(argc == first_word + 3 && config.log_path == vector[first_word]);
    bool seen_z = false, seen_l = false, seen_s = false, seen_p = false;
    for (int at = 1; at < first_word; ++at) {
      const char* word = vector[at];
      if (std::strcmp(word, "-z") == 0) {
        check(!seen_z && config.compress);
        seen_z = true;
      } else if (std::strcmp(word, "-l") == 0) {
        check(!seen_l && config.local_time);
        seen_l = true;
      } else if (std::strcmp(word, "-s") == 0) {
        check(!seen_s && bounded);
        seen_s = true;
        const char* size_word = vector[++at];
        check(std::strchr(size_word, 'M') == size_word + std::strlen(size_word) - 1);
        check(config.size_threshold == read_number(size_word).value << 20);
      } else {
        check(std::strcmp(word, "-p") == 0 && !seen_p && config.program == vector[at + 1]);
        check(config.program[0] != '\0');
        seen_p = true;
        ++at;
      }
    }
    check(seen_z == config.compress && seen_l == config.local_time && seen_s == bounded &&
          seen_p == (config.program != nullptr));
    if (bounded) check(std::strchr(vector[first_word + 1], 'M') == nullptr);  // PERIOD, not a second size
    if (!bounded) check((config.period_seconds > 0) != (config.size_threshold > 0));
    if (config.local_time) check(config.period_seconds > 0);
    check(config.period_seconds >= 0 && config.size_threshold >= 0 && config.keep_count > 0);
    check(config.size_threshold % (1 << 20) == 0);
  }

  for (char* word : argv) std::free(word);
  return 0;
}
