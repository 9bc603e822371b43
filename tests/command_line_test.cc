#include "command_line.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct WordsCase {
  std::vector<const char*> words;  // after the program name
  const char* refusal;             // null when the words are accepted
  int32_t period_seconds;
  int32_t size_threshold;
  int32_t keep_count;
  bool compress = false;  // -z
  size_t log_at = 0;      // LOG's place among the words when not 0 or, with -z, 1
};

CommandLine parse(const std::vector<const char*>& words) {
  std::vector<const char*> argv{"logcycle"};
  argv.insert(argv.end(), words.begin(), words.end());
  argv.push_back(nullptr);
  return parse_command_line(static_cast<int>(argv.size()) - 1, argv.data());
}

void PrintTo(const WordsCase& c, std::ostream* out) {
  for (const char* word : c.words) *out << '[' << word << ']';
}

class WordsTable : public ::testing::TestWithParam<WordsCase> {};

TEST_P(WordsTable, GivesConfigOrRefusal) {
  const WordsCase& c = GetParam();
  CommandLine command = parse(c.words);
  std::string words;
  for (const char* word : c.words) words += std::string(word) + " ";
  SCOPED_TRACE(words);
  if (c.refusal != nullptr) {
    ASSERT_EQ(command.verdict, CommandLineVerdict::refused);
    EXPECT_STREQ(command.refusal, c.refusal);
    return;
  }
  ASSERT_EQ(command.verdict, CommandLineVerdict::run) << command.refusal;
  EXPECT_STREQ(command.config.log_path, c.words[c.log_at != 0 ? c.log_at : c.compress ? 1 : 0]);
  EXPECT_EQ(command.config.compress, c.compress);
  EXPECT_EQ(command.config.period_seconds, c.period_seconds);
  EXPECT_EQ(command.config.size_threshold, c.size_threshold);
  EXPECT_EQ(command.config.keep_count, c.keep_count);
}

constexpr const char* TIME = "Invalid rotation time parameter";
constexpr const char* SIZE = "Invalid rotation size parameter";
constexpr const char* DAYS = "Invalid days parameter";
constexpr const char* COUNT = "Incorrect number of arguments";

INSTANTIATE_TEST_SUITE_P(
    Accepted, WordsTable,
    ::testing::Values(WordsCase{{"LOG", "86400", "7"}, nullptr, 86400, 0, 7},
                      WordsCase{{"LOG", "5M", "7"}, nullptr, 0, 5242880, 7},
                      WordsCase{{"LOG", "5m", "7"}, nullptr, 5, 0, 7},
                      WordsCase{{"LOG", "10x", "7"}, nullptr, 10, 0, 7},
                      // Only seconds and megabytes are read: a day is a second.
                      WordsCase{{"LOG", "1d", "7"}, nullptr, 1, 0, 7},
                      WordsCase{{"LOG", "5G", "7"}, nullptr, 5, 0, 7},
                      WordsCase{{"LOG", "1.5M", "7"}, nullptr, 0, 1048576, 7},
                      WordsCase{{"LOG", "86400", "7days"}, nullptr, 86400, 0, 7},
                      WordsCase{{"LOG", " \t+60", "\n1"}, nullptr, 60, 0, 1},
                      WordsCase{{"LOG", "2047M", "2147483647"}, nullptr, 0, 2047 << 20, INT32_MAX},
                      WordsCase{{"LOG", "2147483647", "2"}, nullptr, INT32_MAX, 0, 2},
                      // A word that begins with '-' and holds no h is a log's name.
                      WordsCase{{"-x", "5M", "7"}, nullptr, 0, 5242880, 7},
                      WordsCase{{"-name", "60", "3"}, nullptr, 60, 0, 3},
                      WordsCase{{"--", "60", "3"}, nullptr, 60, 0, 3},
                      WordsCase{{"-", "60", "3"}, nullptr, 60, 0, 3},
                      WordsCase{{"", "60", "3"}, nullptr, 60, 0, 3},
                      // -z as the first of four words compresses; elsewhere it is what it was.
                      WordsCase{{"-z", "LOG", "86400", "7"}, nullptr, 86400, 0, 7, true},
                      WordsCase{{"-z", "LOG", "5M", "3"}, nullptr, 0, 5242880, 3, true},
                      WordsCase{{"-z", "5M", "7"}, nullptr, 0, 5242880, 7}));

INSTANTIATE_TEST_SUITE_P(
    AcceptedWithMinusS, WordsTable,
    ::testing::Values(WordsCase{{"-s", "1024M", "LOG", "86400", "31"}, nullptr, 86400, 1024 << 20, 31, false, 2},
                      WordsCase{{"-s", "1M", "LOG", "60", "2"}, nullptr, 60, 1 << 20, 2, false, 2},
                      WordsCase{{"-s", "2047M", "LOG", "2147483647", "2"}, nullptr, INT32_MAX, 2047 << 20, 2, false, 2},
                      // The size word read as PERIOD's size word is.
                      WordsCase{{"-s", "1.5M", "LOG", "10x", "7days"}, nullptr, 10, 1 << 20, 7, false, 2},
                      WordsCase{{"-z", "-s", "5M", "LOG", "86400", "7"}, nullptr, 86400, 5 << 20, 7, true, 3},
                      WordsCase{{"-s", "5M", "-z", "LOG", "86400", "7"}, nullptr, 86400, 5 << 20, 7, true, 3},
                      // Elsewhere -s is what it was: a name.
                      WordsCase{{"-s", "86400", "7"}, nullptr, 86400, 0, 7},
                      WordsCase{{"-z", "-s", "5M", "7"}, nullptr, 0, 5 << 20, 7, true},
                      WordsCase{{"-s", "5M", "7"}, nullptr, 0, 5 << 20, 7}));

INSTANTIATE_TEST_SUITE_P(
    RefusedWithMinusS, WordsTable,
    ::testing::Values(WordsCase{{"-s", "0M", "LOG", "86400", "7"}, SIZE, 0, 0, 0},
                      WordsCase{{"-s", "5", "LOG", "86400", "7"}, SIZE, 0, 0, 0},
                      WordsCase{{"-s", "5MB", "LOG", "86400", "7"}, SIZE, 0, 0, 0},
                      WordsCase{{"-s", "2048M", "LOG", "86400", "7"}, SIZE, 0, 0, 0},
                      WordsCase{{"-s", "-5M", "LOG", "86400", "7"}, SIZE, 0, 0, 0},
                      WordsCase{{"-z", "-s", "M", "LOG", "86400", "7"}, SIZE, 0, 0, 0},
                      // A size in PERIOD's place, valid or not, is a size given twice.
                      WordsCase{{"-s", "5M", "LOG", "10M", "7"}, SIZE_GIVEN_TWICE, 0, 0, 0},
                      WordsCase{{"-s", "5M", "LOG", "0M", "7"}, SIZE_GIVEN_TWICE, 0, 0, 0},
                      WordsCase{{"-s", "5M", "-z", "LOG", "1M", "7"}, SIZE_GIVEN_TWICE, 0, 0, 0},
                      // The first failing check is the one reported.
                      WordsCase{{"-s", "0M", "LOG", "10M", "0"}, SIZE, 0, 0, 0},
                      WordsCase{{"-s", "5M", "LOG", "abc", "0"}, TIME, 0, 0, 0},
                      WordsCase{{"-s", "5M", "LOG", "86400", "0"}, DAYS, 0, 0, 0},
                      // Lines refused before -s came are refused as they were.
                      WordsCase{{"-s", "5M", "LOG", "86400"}, COUNT, 0, 0, 0},
                      WordsCase{{"-s", "LOG", "86400", "7"}, COUNT, 0, 0, 0},
                      WordsCase{{"-s", "5M", "LOG", "86400", "7", "x"}, COUNT, 0, 0, 0},
                      WordsCase{{"LOG", "86400", "7", "-s", "5M"}, COUNT, 0, 0, 0},
                      WordsCase{{"-z", "LOG", "-s", "5M", "86400", "7"}, COUNT, 0, 0, 0},
                      WordsCase{{"-s", "5M", "-s", "5M", "LOG", "86400", "7"}, COUNT, 0, 0, 0},
                      WordsCase{{"-s", "5M", "LOG", "5M", "-z", "7"}, COUNT, 0, 0, 0}));

INSTANTIATE_TEST_SUITE_P(
    RefusedWithMinusZ, WordsTable,
    ::testing::Values(WordsCase{{"-z", "LOG", "M", "7"}, SIZE, 0, 0, 0},
                      WordsCase{{"-z", "LOG", "86400", "0"}, DAYS, 0, 0, 0},
                      WordsCase{{"-z", "LOG", "86400"}, TIME, 0, 0, 0},
                      WordsCase{{"LOG", "-z", "7"}, TIME, 0, 0, 0},
                      WordsCase{{"LOG", "86400", "7", "-z"}, COUNT, 0, 0, 0},
                      WordsCase{{"-z", "LOG", "86400", "7", "x"}, COUNT, 0, 0, 0},
                      WordsCase{{"-z", "-z", "LOG", "86400", "7"}, COUNT, 0, 0, 0}));

INSTANTIATE_TEST_SUITE_P(
    Refused, WordsTable,
    ::testing::Values(WordsCase{{"LOG", "86400"}, COUNT, 0, 0, 0},
                      WordsCase{{}, COUNT, 0, 0, 0},
                      WordsCase{{"LOG", "86400", "7", "x"}, COUNT, 0, 0, 0},
                      WordsCase{{"LOG", "M", "7"}, SIZE, 0, 0, 0},
                      WordsCase{{"LOG", "0M", "7"}, SIZE, 0, 0, 0},
                      WordsCase{{"LOG", "5MB", "7"}, SIZE, 0, 0, 0},
                      WordsCase{{"LOG", "5MM", "7"}, SIZE, 0, 0, 0},
                      WordsCase{{"LOG", "abc", "7"}, TIME, 0, 0, 0},
                      WordsCase{{"LOG", "86400", "0"}, DAYS, 0, 0, 0},
                      WordsCase{{"LOG", "86400", "x"}, DAYS, 0, 0, 0},
                      WordsCase{{"LOG", "7", "-h"}, DAYS, 0, 0, 0},
                      WordsCase{{"--", "-h", "7"}, TIME, 0, 0, 0},
                      // Negative and out-of-range numbers are refused, not wrapped.
                      WordsCase{{"LOG", "-60", "7"}, TIME, 0, 0, 0},
                      WordsCase{{"LOG", "2147483648", "7"}, TIME, 0, 0, 0},
                      WordsCase{{"LOG", "99999999999999999999", "7"}, TIME, 0, 0, 0},
                      WordsCase{{"LOG", "-5M", "7"}, SIZE, 0, 0, 0},
                      WordsCase{{"LOG", "2048M", "7"}, SIZE, 0, 0, 0},
                      WordsCase{{"LOG", "4294967296M", "7"}, SIZE, 0, 0, 0},
                      WordsCase{{"LOG", "60", "-1"}, DAYS, 0, 0, 0},
                      WordsCase{{"LOG", "60", "4294967297"}, DAYS, 0, 0, 0},
                      // The first failing check is the one reported.
                      WordsCase{{"LOG", "0", "0"}, TIME, 0, 0, 0}));

TEST(CommandLine, VersionIsAskedForOnlyAsTheOnlyWord) {
  struct Case {
    std::vector<const char*> words;
    CommandLineVerdict verdict;
  };
  for (const Case& c : {Case{{"--version"}, CommandLineVerdict::version},
                        Case{{"--version", "86400", "7"}, CommandLineVerdict::run},  // as before: a LOG so named
                        Case{{"log", "--version"}, CommandLineVerdict::refused},
                        Case{{"-version"}, CommandLineVerdict::refused},
                        Case{{"--versio"}, CommandLineVerdict::refused}}) {
    std::vector<const char*> argv{"logcycle"};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    EXPECT_EQ(parse_command_line(static_cast<int>(argv.size()), argv.data()).verdict, c.verdict) << c.words[0];
  }
}

TEST(CommandLine, HelpWinsOverEveryCheck) {
  for (const auto& words : std::vector<std::vector<const char*>>{
           {"LOG", "-h", "7"}, {"-h"}, {"--help"}, {"-xh"}, {"-hourly.log", "3600", "24"}, {"LOG", "0M", "-h", "x"},
           {"-z", "LOG", "-h", "7"}, {"-s", "5M", "LOG", "-h", "7"}}) {
    EXPECT_EQ(parse(words).verdict, CommandLineVerdict::usage) << words[0];
  }
}

TEST(CommandLine, ReadNumberReadsAsAtoiWithinRange) {
  struct Case {
    const char* word;
    int32_t value;
    bool fits;
  };
  for (const Case& c : {Case{"", 0, true}, Case{"  42abc", 42, true}, Case{"-0", 0, true},
                        Case{"+7", 7, true}, Case{"- 7", 0, true}, Case{"0x10", 0, true},
                        Case{"-3", 0, false}, Case{"2147483647", INT32_MAX, true},
                        Case{"2147483648", 0, false}}) {
    WordNumber number = read_number(c.word);
    EXPECT_EQ(number.value, c.value) << c.word;
    EXPECT_EQ(number.fits, c.fits) << c.word;
    if (c.fits) {
      EXPECT_EQ(number.value, std::atoi(c.word)) << c.word;
    }
  }
}

TEST(CommandLine, ProgramNameFallsBackWhenMissingOrEmpty) {
  const char* named[] = {"/usr/bin/logcycle", nullptr};
  const char* empty[] = {"", nullptr};
  const char* none[] = {nullptr};
  EXPECT_STREQ(program_name(1, named), "/usr/bin/logcycle");
  EXPECT_STREQ(program_name(1, empty), "logcycle");
  EXPECT_STREQ(program_name(0, none), "logcycle");
}

}  // namespace
