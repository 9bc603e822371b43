// Runs the real binary through pipes, a pty and temporary folders.
#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

const std::string PROGRAM = LOGCYCLE_BINARY;

struct RefusalCase {
  std::vector<std::string> args;
  std::string message;  // empty: the usage text alone
};

void PrintTo(const RefusalCase& c, std::ostream* out) {
  for (const std::string& word : c.args) *out << '[' << word << ']';
}

class Refusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refusals, PrintMessageAndUsageThenExitOne) {
  TempDir dir;
  const RefusalCase& c = GetParam();
  RunResult result = run_logcycle(c.args, "a line\n", dir.path());
  EXPECT_EQ(result.status, 1);
  std::string expected = c.message.empty() ? "" : c.message + "\n";
  EXPECT_EQ(result.error_output, expected + usage_text(PROGRAM));
  // Refused before anything was opened: the folder is still empty.
  for (const char* name : {"log", "-x", "--"}) EXPECT_FALSE(file_exists(dir.file(name))) << name;
}

INSTANTIATE_TEST_SUITE_P(
    Words, Refusals,
    ::testing::Values(RefusalCase{{"log", "86400"}, "Incorrect number of arguments"},
                      RefusalCase{{}, "Incorrect number of arguments"},
                      RefusalCase{{"log", "5MB", "7"}, "Invalid rotation size parameter"},
                      RefusalCase{{"log", "2048M", "7"}, "Invalid rotation size parameter"},
                      RefusalCase{{"log", "abc", "7"}, "Invalid rotation time parameter"},
                      RefusalCase{{"log", "-60", "7"}, "Invalid rotation time parameter"},
                      RefusalCase{{"log", "86400", "0"}, "Invalid days parameter"},
                      RefusalCase{{"log", "7", "-h"}, "Invalid days parameter"},
                      RefusalCase{{"--", "-h", "7"}, "Invalid rotation time parameter"},
                      RefusalCase{{"log", "-h", "7"}, ""},
                      RefusalCase{{"-h"}, ""},
                      RefusalCase{{"--help"}, ""},
                      RefusalCase{{"-xh"}, ""}));

TEST(EndToEnd, UsageNamesLogcycleWhenProgramNameIsMissing) {
  int null_input = open("/dev/null", O_RDONLY | O_CLOEXEC);
  // With no words at all, Linux hands the program an empty name.
  for (const auto& argv : {std::vector<const char*>{"", "-h"}, std::vector<const char*>{}}) {
    RunResult result = Logcycle::with_argv(argv, null_input).wait();
    EXPECT_EQ(result.status, 1);
    std::string expected = argv.empty() ? "Incorrect number of arguments\n" : "";
    EXPECT_EQ(result.error_output, expected + usage_text("logcycle"));
  }
  close(null_input);
}

TEST(EndToEnd, RefusesATerminalAsInput) {
  TempDir dir;
  int master = -1;
  int terminal = -1;
  ASSERT_EQ(openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
  RunResult result = Logcycle({dir.file("log"), "86400", "7"}, terminal).wait();
  close(terminal);
  close(master);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.error_output, "Received no piped input!\n" + usage_text(PROGRAM));
  EXPECT_FALSE(file_exists(dir.file("log")));
}

TEST(EndToEnd, EmptyInputEndsWithThreeAndCreatesNothing) {
  TempDir dir;
  RunResult result = run_logcycle({dir.file("log"), "86400", "7"}, "");
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.error_output, "");
  EXPECT_FALSE(file_exists(dir.file("log")));
}

TEST(EndToEnd, UnopenableLogEndsWithTwo) {
  TempDir dir;
  RunResult result = run_logcycle({dir.file("missing/log"), "5M", "7"}, "one\ntwo\n");
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.error_output, "Problem opening up log file!\n");
}

TEST(EndToEnd, AppendsEveryByteUnchanged) {
  std::string long_line(5000, 'x');
  long_line += "\n";
  std::string with_nul("before\0after\n", 13);
  struct Case {
    const char* name;
    std::string existing;
    std::string input;
  };
  for (const Case& c : {Case{"new log", "", "one\ntwo\n"},
                        Case{"existing log", "old line\n", "new line\n"},
                        Case{"no final newline", "", "one\nlast without newline"},
                        Case{"long line", "", long_line + long_line},
                        Case{"NUL bytes", "", with_nul + with_nul},
                        Case{"blank lines and CR", "", "\n\r\n\n\rx\r"}}) {
    TempDir dir;
    if (!c.existing.empty()) write_file(dir.file("log"), c.existing);
    RunResult result = run_logcycle({dir.file("log"), "86400", "7"}, c.input);
    EXPECT_EQ(result.status, 3) << c.name;
    EXPECT_EQ(result.error_output, "") << c.name;
    EXPECT_EQ(read_file(dir.file("log")), c.existing + c.input) << c.name;
  }
}

TEST(EndToEnd, CreatesTheLogWithUmaskApplied) {
  TempDir dir;
  mode_t old_mask = umask(027);
  RunResult result = run_logcycle({dir.file("log"), "86400", "7"}, "x\n");
  umask(old_mask);
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(file_mode(dir.file("log")), 0640u);
}

TEST(EndToEnd, ALongPathIsNotCut) {
  TempDir dir;
  std::string path = dir.path();
  while (path.size() < 1500) {
    path += "/" + std::string(200, 'd');
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  }
  path += "/log";
  RunResult result = run_logcycle({path, "86400", "7"}, "deep\n");
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(read_file(path), "deep\n");
}

TEST(EndToEnd, ReadFailureKeepsWhatArrivedAndEndsWithThree) {
  TempDir dir;
  int directory = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  RunResult result = Logcycle({dir.file("log"), "86400", "7"}, directory).wait();
  close(directory);
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.error_output, "Problem reading piped input: Is a directory\n");
  EXPECT_FALSE(file_exists(dir.file("log")));

}

TEST(EndToEnd, WriteFailuresAreReportedOnce) {
  RunResult result = run_logcycle({"/dev/full", "86400", "7"}, "one\ntwo\nthree\n");
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.error_output, "Problem writing to log file: No space left on device\n");
}

TEST(EndToEnd, ALineWaitsForTheLiveLogLock) {
  TempDir dir;
  write_file(dir.file("log"), "");
  int held = open(dir.file("log").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_TRUE(hold_write_lock(held));
  Logcycle process({dir.file("log"), "86400", "7"});
  process.send("waited\n");
  ASSERT_TRUE(eventually([&] { return waiting_for_lock(process.pid()); }));
  EXPECT_EQ(read_file(dir.file("log")), "");
  release_lock(held);
  ASSERT_TRUE(eventually([&] { return read_file(dir.file("log")) == "waited\n"; }));
  EXPECT_EQ(process.wait().status, 3);
  close(held);
}

TEST(EndToEnd, ReadsWaitForTheInputLockWhenInputIsWritable) {
  TempDir dir;
  write_file(dir.file("input"), "first\nsecond\n");
  int input = open(dir.file("input").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_TRUE(hold_write_lock(input));
  Logcycle process({dir.file("log"), "86400", "7"}, input);
  ASSERT_TRUE(eventually([&] { return waiting_for_lock(process.pid()); }));
  EXPECT_FALSE(file_exists(dir.file("log")));
  release_lock(input);
  RunResult result = process.wait();
  close(input);
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(read_file(dir.file("log")), "first\nsecond\n");
}

}  // namespace
