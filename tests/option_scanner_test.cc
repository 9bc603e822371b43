/*
 * Checks an option scanner that keeps its position and the current argument in globals. Each table
 * row is built into an argv and scanned until -1, then the returned letters and the two globals
 * are compared with the row. The rows cover plain words, clustered letters and letters with
 * values, while the separate tests look at the globals before the final -1 call changes them.
 */
#include "option_scanner.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

// One scan: the words after the program name, the letters, and what each
// call returns up to and including the first -1.
struct ScanCase {
  std::vector<const char*> words;
  const char* letters;
  std::vector<int> results;
  int final_index;              // option_index after the -1
  const char* final_argument;   // option_argument after the -1, as text
};

std::string describe(const ScanCase& scan) {
  std::string text = "[";
  for (const char* word : scan.words) text += std::string(word) + ",";
  return text + "] with \"" + scan.letters + "\"";
}

// GoogleTest finds this by argument-dependent lookup and prints a failing row with it instead of
// raw bytes.
void PrintTo(const ScanCase& scan, std::ostream* out) { *out << describe(scan); }

class ScanTable : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanTable, ReturnsLettersThenStops) {
  const ScanCase& scan = GetParam();
  std::vector<const char*> argv{"logcycle"};
  argv.insert(argv.end(), scan.words.begin(), scan.words.end());
  argv.push_back(nullptr);
  // The closing null is in argv but not in argc, as for main.
  int argc = static_cast<int>(argv.size()) - 1;

  // The scanner's state outlives a test, so each scan has to start with a reset.
  reset_option_scanner();
  std::vector<int> results;
  // The cap keeps a scanner that never returns -1 from hanging the test; the longest row,
  // "--help", needs six calls.
  for (int call = 0; call < 10; ++call) {
    int letter = scan_option(argc, argv.data(), scan.letters);
    results.push_back(letter);
    if (letter == -1) break;
  }
  SCOPED_TRACE(describe(scan));
  EXPECT_EQ(results, scan.results);
  EXPECT_EQ(option_index, scan.final_index);
  if (scan.final_argument == nullptr) {
    EXPECT_EQ(option_argument, nullptr);
  } else {
    ASSERT_NE(option_argument, nullptr);
    EXPECT_STREQ(option_argument, scan.final_argument);
  }
}

// Longer words are walked past, but a one-character word stops the scan: "log 86400 7" ends at
// index 3 on "7", while "log 86400 10" runs to index 4, which is argc, with no argument left.
INSTANTIATE_TEST_SUITE_P(
    Walk, ScanTable,
    ::testing::Values(
        ScanCase{{}, "h", {-1}, 1, nullptr},
        ScanCase{{"log", "86400", "7"}, "h", {-1}, 3, "7"},
        ScanCase{{"log", "86400", "10"}, "h", {-1}, 4, nullptr},
        ScanCase{{"ab", "c"}, "h", {-1}, 2, "c"},
        ScanCase{{"log", "7", "-h"}, "h", {-1}, 2, "7"},
        ScanCase{{"-", "5M", "7"}, "h", {-1}, 1, "-"},
        ScanCase{{"--", "a", "b"}, "h", {-1}, 2, "a"},
        ScanCase{{"--"}, "h", {-1}, 2, nullptr},
        ScanCase{{"--", "-h"}, "h", {-1}, 2, "-h"},
        // Empty words are ordinary words that are walked past.
        ScanCase{{"", "", "-h"}, "h", {'h', -1}, 4, nullptr},
        ScanCase{{""}, "h", {-1}, 2, nullptr}));

// "--" ends the scan as the first word or after an option word, but after a plain word it is read
// as a cluster: in "log -- -h" its second dash gives '?', and then -h is still found.
INSTANTIATE_TEST_SUITE_P(
    Clusters, ScanTable,
    ::testing::Values(
        ScanCase{{"-h"}, "h", {'h', -1}, 2, nullptr},
        ScanCase{{"log", "-h", "7"}, "h", {'h', -1}, 3, "7"},
        ScanCase{{"-xh", "a", "b"}, "h", {'?', 'h', -1}, 2, "a"},
        ScanCase{{"--help"}, "h", {'?', 'h', '?', '?', '?', -1}, 2, nullptr},
        ScanCase{{"log", "-x", "7"}, "h", {'?', -1}, 3, "7"},
        ScanCase{{"log", "--", "-h"}, "h", {'?', 'h', -1}, 4, nullptr},
        ScanCase{{"-x", "--", "-h"}, "h", {'?', -1}, 3, "-h"},
        // A ':' is never a letter, even at the start of the string.
        ScanCase{{"-:"}, ":h", {'?', -1}, 2, nullptr}));

// A value is the rest of the word or else the whole next word, whatever that holds: "-b 7 -a"
// takes "7" as the value, so it does not stop the scan and 'a' follows.
INSTANTIATE_TEST_SUITE_P(
    Values, ScanTable,
    ::testing::Values(
        ScanCase{{"-bval"}, "ab:", {'b', -1}, 2, nullptr},
        ScanCase{{"-b", "val"}, "ab:", {'b', -1}, 3, nullptr},
        ScanCase{{"-b"}, "ab:", {'?', -1}, 2, nullptr},
        ScanCase{{"-b", "-a"}, "ab:", {'b', -1}, 3, nullptr},
        ScanCase{{"-b", "7", "-a"}, "ab:", {'b', 'a', -1}, 4, nullptr},
        ScanCase{{"-abval", "rest"}, "ab:", {'a', 'b', -1}, 3, nullptr},
        ScanCase{{"-a:"}, "ab:", {'a', '?', -1}, 2, nullptr}));

// The value of a letter is seen right after the call that returns it.
TEST(ScanOption, ValueOfLetter) {
  // The table can't show these values, since its rows see the argument only after -1, when "-b
  // val" has already left it null.
  struct Case {
    std::vector<const char*> argv;
    const char* value;
    int index;
  };
  for (const Case& c : {Case{{"p", "-bval", nullptr}, "val", 2},
                        Case{{"p", "-b", "val", nullptr}, "val", 3},
                        Case{{"p", "-b", "-a", nullptr}, "-a", 3},
                        Case{{"p", "-b", "7", nullptr}, "7", 3}}) {
    reset_option_scanner();
    int argc = static_cast<int>(c.argv.size()) - 1;
    EXPECT_EQ(scan_option(argc, c.argv.data(), "ab:"), 'b');
    ASSERT_NE(option_argument, nullptr);
    EXPECT_STREQ(option_argument, c.value);
    // The index is already past the value: 2 when it shares the word with its letter, 3 when it is
    // a word of its own.
    EXPECT_EQ(option_index, c.index);
  }
}

TEST(ScanOption, MissingValueLeavesArgumentNull) {
  const char* argv[] = {"p", "-b", nullptr};
  reset_option_scanner();
  // A missing value gives the same '?' as an unknown letter.
  EXPECT_EQ(scan_option(2, argv, "ab:"), '?');
  EXPECT_EQ(option_argument, nullptr);
  EXPECT_EQ(option_index, 2);
}

}  // namespace
