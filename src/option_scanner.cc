#include "option_scanner.h"

#include <cstring>

int option_index = 1;
const char* option_cursor = nullptr;
const char* option_argument = nullptr;

void reset_option_scanner() {
  option_index = 1;
  option_cursor = nullptr;
  option_argument = nullptr;
}

namespace {

bool is_one_character(const char* word) { return word[0] != '\0' && word[1] == '\0'; }

int classify(int letter, int argc, const char* const argv[], const char* letters) {
  const char* entry = letter == ':' ? nullptr : std::strchr(letters, letter);
  if (entry == nullptr) return '?';
  if (entry[1] != ':') return letter;
  if (*option_cursor != '\0') {
    option_argument = option_cursor;
    option_cursor = nullptr;
    return letter;
  }
  if (option_index >= argc) return '?';
  option_argument = argv[option_index++];
  return letter;
}

// Starts the cluster in `word`, which begins with '-' and is at least two
// characters long.
int begin_cluster(const char* word, int argc, const char* const argv[], const char* letters) {
  ++option_index;
  option_cursor = word + 2;
  return classify(word[1], argc, argv, letters);
}

}  // namespace

int scan_option(int argc, const char* const argv[], const char* letters) {
  option_argument = nullptr;
  if (option_cursor != nullptr && *option_cursor != '\0') {
    return classify(*option_cursor++, argc, argv, letters);
  }
  if (option_index >= argc) return -1;

  const char* word = argv[option_index];
  if (is_one_character(word)) {
    option_argument = word;
    return -1;
  }
  if (std::strcmp(word, "--") == 0) {
    ++option_index;
    option_argument = option_index < argc ? argv[option_index] : nullptr;
    return -1;
  }
  if (word[0] == '-') return begin_cluster(word, argc, argv, letters);

  // Walk past words that are not options, leaving them where they are. The
  // walk makes no "--" test: a "--" here is a cluster whose letter is '-'.
  for (;;) {
    if (++option_index >= argc) return -1;
    word = argv[option_index];
    if (is_one_character(word)) {
      option_argument = word;
      return -1;
    }
    if (word[0] == '-') return begin_cluster(word, argc, argv, letters);
  }
}
