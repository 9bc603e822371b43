/*
 * Checks how the words of a command line become a configuration, a refusal with an optional line
 * of help, a list of warnings, or a request for usage or version. Nearly all tests are tables: a
 * row's words go through parse, which builds an argv as a shell would, and the verdict is asserted
 * before the fields that depend on it are read. WordsTable runs one body over several groups of
 * rows, while the later tests carry their own row types. The refusal texts are compared literally,
 * so a changed message in the parser has to be changed here too. The last tests cover the helpers
 * that print usage, read numbers and choose the program name.
 */
#include "command_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

namespace {

// One row of WordsTable. The numbers matter only when refusal is null; refused rows fill them with
// zeros that nothing compares.
struct WordsCase {
  std::vector<const char*> words;  // after the program name
  const char* refusal;             // null when the words are accepted
  int32_t period_seconds;
  int32_t size_threshold;
  int32_t keep_count;
  bool compress = false;  // -z
  // Needed when -s and its size stand before LOG: in -s 1024M LOG 86400 31 the name is word 2, and
  // a -z as well makes it word 3. The default covers a line with no option or with -z alone.
  size_t log_at = 0;      // LOG's place among the words when not 0 or, with -z, 1
};

// The array ends in a null pointer that is not counted, as main receives it, hence the size less
// one. The array is gone when this returns, but the words belong to the caller, so a result may be
// read only while the caller's strings live.
CommandLine parse(const std::vector<const char*>& words) {
  std::vector<const char*> argv{"logcycle"};
  argv.insert(argv.end(), words.begin(), words.end());
  argv.push_back(nullptr);
  return parse_command_line(static_cast<int>(argv.size()) - 1, argv.data());
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// WordsCase. It lets a failing row be shown by its words, with brackets that make empty words and
// blanks visible.
void PrintTo(const WordsCase& c, std::ostream* out) {
  for (const char* word : c.words) *out << '[' << word << ']';
}

// Adds nothing to the GoogleTest base; it is the name that ties the suites below to the one test
// body, so a new group of rows needs no new code.
class WordsTable : public ::testing::TestWithParam<WordsCase> {};

TEST_P(WordsTable, GivesConfigOrRefusal) {
  const WordsCase& c = GetParam();
  CommandLine command = parse(c.words);
  std::string words;
  for (const char* word : c.words) words += std::string(word) + " ";
  SCOPED_TRACE(words);
  // A refused row ends here, since the configuration of a refused line is not part of what is
  // promised.
  if (c.refusal != nullptr) {
    ASSERT_EQ(command.verdict, CommandLineVerdict::refused);
    EXPECT_STREQ(command.refusal, c.refusal);
    return;
  }
  // An assertion rather than an expectation, because the fields below mean something only for a
  // line that runs. On failure it prints the refusal that came instead.
  ASSERT_EQ(command.verdict, CommandLineVerdict::run) << command.refusal;
  // Picks the word expected to be LOG: the row's own index if it has one, else word 1 after a
  // leading -z, else word 0.
  EXPECT_STREQ(command.config.log_path, c.words[c.log_at != 0 ? c.log_at : c.compress ? 1 : 0]);
  EXPECT_EQ(command.config.compress, c.compress);
  EXPECT_EQ(command.config.period_seconds, c.period_seconds);
  EXPECT_EQ(command.config.size_threshold, c.size_threshold);
  EXPECT_EQ(command.config.keep_count, c.keep_count);
}

// The exact texts the parser reports. They are compared by content, so they need not be the
// parser's own string objects.
constexpr const char* TIME = "Invalid rotation time parameter";
constexpr const char* SIZE = "Invalid rotation size parameter";
constexpr const char* DAYS = "Invalid days parameter";
constexpr const char* COUNT = "Incorrect number of arguments";

// A final capital M makes PERIOD a size in units of 1048576 bytes, so 5M gives 5242880 and leaves
// the seconds at 0; other endings leave a number of seconds. The fraction in 1.5M is dropped,
// giving 1048576. 2047M is the largest size that fits, 2146435072 bytes, as 2048M would be one
// more than INT32_MAX.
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

// With -s both limits are set at once, seconds from PERIOD and bytes from the option. In -z -s 5M
// 7 only three words are left after -z, so -s is the log's name and 5M its PERIOD; log_at stays 0
// there because the name is word 1, where the -z rule looks.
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

// These rows fix the order of the checks: the number of words, then the size of -s, then PERIOD,
// then COUNT. So 0M with 10M and 0 after it reports the size, and abc with 0 after it reports the
// time. In -s LOG 86400 7 the option takes LOG as its size, which leaves two words, and the count
// is reported before that size is judged.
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
                      WordsCase{{"-s", "5M", "-s", "5M", "LOG", "86400", "7"}, "Option given twice: -s", 0, 0, 0},
                      WordsCase{{"-s", "5M", "LOG", "5M", "-z", "7"}, COUNT, 0, 0, 0}));

// With three words in all, -z is no option: in -z LOG 86400 it is the log's name and LOG is read
// as PERIOD, hence the time refusal. A -z after LOG is never an option either; it is read as the
// word whose place it takes, or makes one word too many.
INSTANTIATE_TEST_SUITE_P(
    RefusedWithMinusZ, WordsTable,
    ::testing::Values(WordsCase{{"-z", "LOG", "M", "7"}, SIZE, 0, 0, 0},
                      WordsCase{{"-z", "LOG", "86400", "0"}, DAYS, 0, 0, 0},
                      WordsCase{{"-z", "LOG", "86400"}, TIME, 0, 0, 0},
                      WordsCase{{"LOG", "-z", "7"}, TIME, 0, 0, 0},
                      WordsCase{{"LOG", "86400", "7", "-z"}, COUNT, 0, 0, 0},
                      WordsCase{{"-z", "LOG", "86400", "7", "x"}, COUNT, 0, 0, 0},
                      WordsCase{{"-z", "-z", "LOG", "86400", "7"}, "Option given twice: -z", 0, 0, 0}));

// The large numbers are chosen to catch wrapping in 32 bits: 4294967297 would turn into 1, an
// acceptable COUNT, and 4294967296M into 0. The two rows with -h show where it is not a call for
// help: in COUNT's place, and after --.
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

// The options' one rule, on every order of every set of them before LOG:
// each is read, the three words after them are LOG, PERIOD and COUNT.
TEST(CommandLine, OptionsComeBeforeLogInAnyOrder) {
  // An option's index here is also its bit in set: 1 for -z, 2 for -l, 4 for -s, 8 for -p. The
  // checks at the end of the loop test those bits, so reordering this list means changing them
  // too.
  const std::vector<std::vector<const char*>> options{{"-z"}, {"-l"}, {"-s", "5M"}, {"-p", "gzip -c > /x"}};
  // The 16 values are all the subsets of four options, the empty one included. With every order of
  // each, 1 + 4 + 12 + 24 + 24 = 65 lines are parsed.
  for (unsigned set = 0; set < 16; ++set) {
    std::vector<int> order;
    // Filling order from low to high leaves it sorted, which std::next_permutation needs as a
    // start; from any other order it would stop before all had been seen.
    for (int i = 0; i < 4; ++i) {
      if ((set & (1u << i)) != 0) order.push_back(i);
    }
    // The body runs before the first permutation step, so the sorted order is tested as well, and
    // so is the empty set, for which next_permutation returns false at once.
    do {
      std::vector<const char*> words;
      // An option is added with its argument as one unit, so permuting never parts -s from its
      // size or -p from its program.
      for (int i : order) words.insert(words.end(), options[static_cast<size_t>(i)].begin(), options[static_cast<size_t>(i)].end());
      size_t log_at = words.size();
      words.insert(words.end(), {"LOG", "86400", "7"});
      std::string line;
      for (const char* word : words) line += std::string("[") + word + "]";
      SCOPED_TRACE(line);
      CommandLine command = parse(words);
      ASSERT_EQ(command.verdict, CommandLineVerdict::run) << command.refusal;
      const RotationConfig& config = command.config;
      // Both sides are const char*, so this compares addresses: log_path has to be the word passed
      // in, not a copy with the same text.
      EXPECT_EQ(config.log_path, words[log_at]);
      EXPECT_EQ(config.period_seconds, 86400);
      EXPECT_EQ(config.keep_count, 7);
      EXPECT_EQ(config.compress, (set & 1u) != 0);
      EXPECT_EQ(config.local_time, (set & 2u) != 0);
      EXPECT_EQ(config.size_threshold, (set & 4u) != 0 ? 5 << 20 : 0);
      if ((set & 8u) != 0) {
        EXPECT_STREQ(config.program, "gzip -c > /x");
      } else {
        EXPECT_EQ(config.program, nullptr);
      }
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

// Lines against the rule: each option twice, -l and -s with a size for
// PERIOD, an empty PROGRAM, and lines that ran before the options came,
// which mean what they meant.
TEST(CommandLine, OptionsRuleTable) {
  // Only the words and the refusal are given in every row. The defaults describe a line without
  // options, so an accepted row spells out the fields up to the last that differs.
  struct Case {
    std::vector<const char*> words;
    const char* refusal;  // null: accepted
    const char* log = nullptr;
    bool compress = false;
    bool local_time = false;
    int32_t size_threshold = 0;
    const char* program = nullptr;
  };
  // An option is read only while more than three words remain. So -z -z 60 7 takes the first -z,
  // and the second, with three words left, is LOG. The word after -p is taken whatever it looks
  // like, which makes -z a program in one row. An empty PROGRAM is refused as such only if the
  // number of words is right; with a word missing, the count is reported.
  const Case cases[] = {
      {{"-z", "-z", "LOG", "60", "7"}, "Option given twice: -z"},
      {{"-l", "-z", "-l", "LOG", "60", "7"}, "Option given twice: -l"},
      {{"-s", "1M", "-l", "-s", "2M", "LOG", "60", "7"}, "Option given twice: -s"},
      {{"-p", "a", "-p", "b", "LOG", "60", "7"}, "Option given twice: -p"},
      // Twice is judged as the words are read: the second -z here is LOG.
      {{"-z", "-z", "60", "7"}, nullptr, "-z", true},
      {{"-l", "LOG", "5M", "7"}, LOCAL_TIME_NEEDS_SECONDS},
      {{"-l", "-z", "LOG", "1M", "7"}, LOCAL_TIME_NEEDS_SECONDS},
      {{"-s", "5M", "LOG", "1M", "7"}, SIZE_GIVEN_TWICE},
      {{"-l", "-s", "5M", "LOG", "1M", "7"}, SIZE_GIVEN_TWICE},
      {{"-l", "-s", "5M", "LOG", "60", "7"}, nullptr, "LOG", false, true, 5 << 20},
      {{"-l", "LOG", "3600", "24"}, nullptr, "LOG", false, true},
      {{"-s", "5MB", "-l", "LOG", "60", "7"}, "Invalid rotation size parameter"},
      {{"-p", "", "LOG", "60", "7"}, "Invalid program parameter"},
      {{"-p", "", "LOG", "60"}, "Incorrect number of arguments"},
      {{"-p", "-z", "LOG", "60", "7"}, nullptr, "LOG", false, false, 0, "-z"},
      {{"-p", "x", "LOG", "5M", "7"}, nullptr, "LOG", false, false, 5 << 20, "x"},
      // Read only while more than three words remain.
      {{"-s", "5M", "7"}, nullptr, "-s", false, false, 5 << 20},
      {{"-l", "60", "7"}, nullptr, "-l"},
      {{"-p", "60", "7"}, nullptr, "-p"},
      {{"-z", "-l", "60", "7"}, nullptr, "-l", true},
      {{"-l", "-s", "60", "7"}, nullptr, "-s", false, true},
      {{"-s", "LOG", "60", "7"}, "Incorrect number of arguments"},
      {{"-p", "LOG", "60", "7"}, "Incorrect number of arguments"},
      {{"-l", "-p", "LOG", "60", "7"}, "Incorrect number of arguments"},
      // After LOG, or after a word that is not an option, nothing is an option.
      {{"LOG", "-l", "60", "7"}, "Incorrect number of arguments"},
      {{"LOG", "60", "7", "-l"}, "Incorrect number of arguments"},
      {{"-x", "-l", "LOG", "60", "7"}, "Incorrect number of arguments"},
      {{"-lz", "LOG", "60", "7"}, "Incorrect number of arguments"},
      // One word is one word: not -s and its size.
      {{"-s5M", "LOG", "60", "7"}, "Incorrect number of arguments"},
      {{"-s5M", "60", "7"}, nullptr, "-s5M"},
      {{"", "-l", "LOG", "60", "7"}, "Incorrect number of arguments"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const char* word : c.words) line += std::string("[") + word + "]";
    SCOPED_TRACE(line);
    CommandLine command = parse(c.words);
    if (c.refusal != nullptr) {
      ASSERT_EQ(command.verdict, CommandLineVerdict::refused);
      EXPECT_STREQ(command.refusal, c.refusal);
      continue;
    }
    ASSERT_EQ(command.verdict, CommandLineVerdict::run) << command.refusal;
    EXPECT_STREQ(command.config.log_path, c.log);
    EXPECT_EQ(command.config.compress, c.compress);
    EXPECT_EQ(command.config.local_time, c.local_time);
    EXPECT_EQ(command.config.size_threshold, c.size_threshold);
    // A null program in the row means that no -p was read, and the parser has to report that as a
    // null pointer, not as an empty string.
    if (c.program != nullptr) {
      EXPECT_STREQ(command.config.program, c.program);
    } else {
      EXPECT_EQ(command.config.program, nullptr);
    }
  }
}

// A refusal whose cause is plain says what to fix in one line; one whose
// cause is not says nothing more.
TEST(CommandLine, APlainCauseOfARefusalGetsOneLineOfHelp) {
  // The help comes on top of the refusal, so each row fixes both: the message stays the same
  // whether or not a cause can be named.
  struct Case {
    std::vector<const char*> words;
    const char* refusal;
    std::string help;  // empty: none
  };
  // This and the next three build the expected help from the words of the row, so each wording
  // stands in one place.
  auto not_an_option = [](const std::string& word) {
    return word + " is not an option: the options are -z, -l, -s and -p";
  };
  auto after_log = [](const std::string& word) { return word + " stands after <log>: options come before it"; };
  auto quote = [](const std::string& words) {
    return "The program of -p is one word: quote it, as -p '" + words + "'";
  };
  auto no_m = [](const std::string& size) {
    return "-s " + size + " has no M: a size is a number of megabytes followed by M";
  };
  // A quoted program ends where the remaining options or LOG begin: in -p gzip -c -z LOG 86400 7
  // the quote holds gzip -c and leaves -z out. With COUNT 0 the last three words would not run, so
  // -c is reported as an unknown option instead. For a size without M, 100 gets the suggestion
  // 100M, but 3000 does not, since 3000M is beyond the 2047M limit.
  const Case cases[] = {
      {{"-Z", "LOG", "86400", "7"}, COUNT, not_an_option("-Z")},
      {{"--size", "5M", "LOG", "86400", "7"}, COUNT, not_an_option("--size")},
      {{"-z", "-x", "LOG", "60", "7"}, COUNT, not_an_option("-x")},
      {{"-lz", "LOG", "60", "7"}, COUNT, not_an_option("-lz")},
      {{"--", "LOG", "60", "7"}, COUNT, not_an_option("--")},
      {{"LOG", "86400", "7", "-z"}, COUNT, after_log("-z")},
      {{"LOG", "-s", "5M", "86400", "7"}, COUNT, after_log("-s")},
      {{"-z", "LOG", "-s", "5M", "86400", "7"}, COUNT, after_log("-s")},
      {{"LOG", "-l", "7"}, TIME, after_log("-l")},
      {{"LOG", "86400", "-p"}, DAYS, after_log("-p")},
      {{"-p", "gzip", "-c", "LOG", "86400", "7"}, COUNT, quote("gzip -c")},
      {{"-z", "-p", "gzip", "-9", "-c", "LOG", "86400", "7"}, COUNT, quote("gzip -9 -c")},
      {{"-p", "gzip", "-c", "-z", "LOG", "86400", "7"}, COUNT, quote("gzip -c")},
      {{"-p", "mail", "root", "LOG", "5M", "7"}, COUNT, quote("mail root")},
      // A program's words only where the last three words would run.
      {{"-p", "gzip", "-c", "LOG", "86400", "0"}, COUNT, not_an_option("-c")},
      {{"-s", "100", "LOG", "86400", "7"}, SIZE, no_m("100") + ", as -s 100M"},
      {{"-s", "1G", "LOG", "86400", "7"}, SIZE, no_m("1G")},
      {{"-s", "3000", "LOG", "86400", "7"}, SIZE, no_m("3000")},
      // No plain cause: the message alone.
      {{"LOG", "86400"}, COUNT, ""},
      {{"LOG", "86400", "7", "x"}, COUNT, ""},
      {{"-p", "cat", "LOG", "86400", "7", "x"}, COUNT, ""},
      {{"-", "LOG", "60", "7"}, COUNT, ""},
      {{"-s", "0", "LOG", "86400", "7"}, SIZE, ""},
      {{"-s", "x", "LOG", "86400", "7"}, SIZE, ""},
      {{"-s", "5MB", "LOG", "86400", "7"}, SIZE, ""},
      {{"LOG", "0M", "7"}, SIZE, ""},
      {{"LOG", "abc", "7"}, TIME, ""},
      {{"-s", "5M", "LOG", "1M", "-z"}, SIZE_GIVEN_TWICE, ""},
      {{"-p", "", "LOG", "60", "7"}, "Invalid program parameter", ""},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const char* word : c.words) line += std::string("[") + word + "]";
    SCOPED_TRACE(line);
    CommandLine command = parse(c.words);
    ASSERT_EQ(command.verdict, CommandLineVerdict::refused);
    EXPECT_STREQ(command.refusal, c.refusal);
    // A refusal without help has to give an empty text, not a null pointer, which std::string
    // could not be built from.
    EXPECT_EQ(std::string(command.help), c.help);
  }
}

// What is accepted runs as it always did; a word read only in part, or a
// count over 1000 with a period under 60 seconds, is said as it is read.
TEST(CommandLine, WordsThatMayNotMeanWhatTheyAreReadAsAreSaid) {
  struct Case {
    std::vector<const char*> words;
    std::vector<std::string> warnings;
  };
  // The rows 59 with 1001, 60 with 1001 and 59 with 1000 pin both limits of the swap note: the
  // period must be under 60 and the count over 1000. A size as PERIOD never brings it on. For 7s
  // with 86400x the swap note replaces the plain one for the period, so 7s is said once, while
  // 86400x still gets its own note. One second or one file takes the singular.
  const Case cases[] = {
      {{"LOG", "86400", "7"}, {}},
      {{"LOG", " \t+60", "\n1"}, {}},
      {{"LOG", "5M", "7"}, {}},
      {{"LOG", "2047M", "2147483647"}, {}},
      {{"-s", "5M", "LOG", "86400", "31"}, {}},
      {{"-x", "5M", "7"}, {}},
      {{"-s", "5M", "7"}, {}},
      {{"LOG", "24h", "7"}, {"24h read as 24 seconds"}},
      {{"LOG", "1G", "7"}, {"1G read as 1 second"}},
      {{"LOG", "5K", "7"}, {"5K read as 5 seconds"}},
      {{"LOG", "1.5G", "7"}, {"1.5G read as 1 second"}},
      {{"LOG", "5m", "7"}, {"5m read as 5 seconds"}},
      {{"LOG", "1.5M", "7"}, {"1.5M read as 1 MiB"}},
      {{"LOG", "5xM", "7"}, {"5xM read as 5 MiB"}},
      {{"LOG", "86400", "7days"}, {"7days read as 7 files kept"}},
      {{"LOG", "86400", "1x"}, {"1x read as 1 file kept"}},
      // Two numbers swapped, most likely.
      {{"LOG", "7", "86400"}, {"7 read as 7 seconds, with 86400 files kept"}},
      {{"LOG", "59", "1001"}, {"59 read as 59 seconds, with 1001 files kept"}},
      {{"LOG", "1", "1001"}, {"1 read as 1 second, with 1001 files kept"}},
      {{"LOG", "60", "1001"}, {}},
      {{"LOG", "59", "1000"}, {}},
      {{"LOG", "5M", "100000"}, {}},
      {{"-l", "LOG", "30", "2000"}, {"30 read as 30 seconds, with 2000 files kept"}},
      {{"-s", "5M", "LOG", "7s", "86400x"},
       {"7s read as 7 seconds, with 86400 files kept", "86400x read as 86400 files kept"}},
      // Each word said once, in the order of the line.
      {{"-s", "1.5M", "LOG", "10x", "7days"},
       {"1.5M read as 1 MiB", "10x read as 10 seconds", "7days read as 7 files kept"}},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const char* word : c.words) line += std::string("[") + word + "]";
    SCOPED_TRACE(line);
    CommandLine command = parse(c.words);
    ASSERT_EQ(command.verdict, CommandLineVerdict::run) << command.refusal;
    // Only the first warning_count entries are taken, and comparing whole vectors checks the
    // number of notes, their texts and their order together.
    EXPECT_EQ(std::vector<std::string>(command.warnings, command.warnings + command.warning_count), c.warnings);
  }
}

// A note with a word too long for it is cut short, never overrun.
TEST(CommandLine, ANoteWithAVeryLongWordIsCutShort) {
  // The word alone is longer than a note, so nothing of the text that normally follows it can
  // appear.
  std::string period = "1" + std::string(2 * NOTE_BYTES, 'x');
  CommandLine run = parse({"LOG", period.c_str(), "7"});
  ASSERT_EQ(run.verdict, CommandLineVerdict::run);
  ASSERT_EQ(run.warning_count, 1);
  // One byte of NOTE_BYTES goes to the terminating null, which leaves NOTE_BYTES - 1 characters of
  // text.
  EXPECT_EQ(std::string(run.warnings[0]), period.substr(0, NOTE_BYTES - 1));
  std::string program(2 * NOTE_BYTES, 'p');
  CommandLine refused = parse({"-p", "gzip", program.c_str(), program.c_str(), "LOG", "60", "7"});
  ASSERT_EQ(refused.verdict, CommandLineVerdict::refused);
  // The line holds the long word twice, but the cut falls within the first, so the expected text
  // needs it only once.
  EXPECT_EQ(std::string(refused.help), ("The program of -p is one word: quote it, as -p 'gzip " + program).substr(0, NOTE_BYTES - 1));
}

TEST(CommandLine, UsageNamesEveryOptionAndNoServersSetting) {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  ASSERT_NE(out, nullptr);
  write_usage(out, "/usr/bin/logcycle");
  // The stream has to be closed before text and size are read, as open_memstream brings them up to
  // date only on a flush or close. The buffer outlives the stream and is freed by the test.
  std::fclose(out);
  EXPECT_EQ(std::string(text, size),
            "Usage: program | /usr/bin/logcycle [-z] [-l] [-s <size in MB>] [-p <program>] <log> "
            "{<rotate time in secs>|<rotate size in MB>} <# of logs to keep>\n\n"
            "Add this to a server's piped log setting:\n\n\"|/usr/bin/logcycle /some/where 86400 7\"\n\n"
            "or \n\n\"|/usr/bin/logcycle /some/where 5M 7\"\n\n");
  std::free(text);
}

// The word has to match in full and stand alone. With two more words after it the line has the
// usual three, and --version is the log's name.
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

// Help comes before the checks on the number of words and their values: LOG 0M -h x has a bad size
// and a word too many, yet gives usage. An h inside a word that begins with - is enough, so
// -hourly.log asks for help and cannot be a log's name in that place.
TEST(CommandLine, HelpWinsOverEveryCheck) {
  for (const auto& words : std::vector<std::vector<const char*>>{
           {"LOG", "-h", "7"}, {"-h"}, {"--help"}, {"-xh"}, {"-hourly.log", "3600", "24"}, {"LOG", "0M", "-h", "x"},
           {"-z", "LOG", "-h", "7"}, {"-s", "5M", "LOG", "-h", "7"}}) {
    EXPECT_EQ(parse(words).verdict, CommandLineVerdict::usage) << words[0];
  }
}

// Reading skips leading blanks, takes one sign and stops at the first character that is not a
// digit, so 0x10 gives 0 and a blank after the sign gives 0. A negative or too large number has
// fits false and value 0, while -0 counts as zero and fits.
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
    // Compared only for numbers that fit: -3 differs from atoi on purpose, and atoi has no defined
    // result for a number beyond int.
    if (c.fits) {
      EXPECT_EQ(number.value, std::atoi(c.word)) << c.word;
    }
  }
}

TEST(CommandLine, ProgramNameFallsBackWhenMissingOrEmpty) {
  const char* named[] = {"/usr/bin/logcycle", nullptr};
  const char* empty[] = {"", nullptr};
  // A program can be started with no arguments at all, and then even the first entry is the null
  // that ends the array.
  const char* none[] = {nullptr};
  EXPECT_STREQ(program_name(1, named), "/usr/bin/logcycle");
  EXPECT_STREQ(program_name(1, empty), "logcycle");
  EXPECT_STREQ(program_name(0, none), "logcycle");
}

}  // namespace
