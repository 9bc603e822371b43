// Runs the real binary through pipes, a pty and temporary folders.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

const std::string PROGRAM = LOGCYCLE_BINARY;
constexpr size_t MEGABYTE = 1 << 20;

// Whether `fd` becomes readable within `ms`.
bool poll_readable(int fd, int ms) {
  struct pollfd request {fd, POLLIN, 0};
  return poll(&request, 1, ms) == 1;
}

struct RefusalCase {
  std::vector<std::string> args;
  std::string message;  // empty: the usage text alone
  std::string help = "";  // the line between the message and the usage, if any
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
  if (!c.help.empty()) expected += c.help + "\n";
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
                      RefusalCase{{"-s", "0M", "log", "86400", "7"}, "Invalid rotation size parameter"},
                      RefusalCase{{"-s", "5M", "log", "1M", "7"},
                                  "Rotation size given twice: with -s, give a rotation time in secs"},
                      RefusalCase{{"-s", "5M", "log", "86400"}, "Incorrect number of arguments"},
                      RefusalCase{{"-l", "log", "5M", "7"}, "Local time needs a rotation time in secs"},
                      RefusalCase{{"-z", "-l", "-z", "log", "86400", "7"}, "Option given twice: -z"},
                      RefusalCase{{"-p", "", "log", "86400", "7"}, "Invalid program parameter"},
                      RefusalCase{{"log", "-h", "7"}, ""},
                      RefusalCase{{"-h"}, ""},
                      RefusalCase{{"--help"}, ""},
                      RefusalCase{{"-xh"}, ""}));

// A refusal whose cause is plain says what to fix, in one line.
INSTANTIATE_TEST_SUITE_P(
    Help, Refusals,
    ::testing::Values(RefusalCase{{"-Z", "log", "86400", "7"}, "Incorrect number of arguments",
                                  "-Z is not an option: the options are -z, -l, -s and -p"},
                      RefusalCase{{"log", "86400", "7", "-z"}, "Incorrect number of arguments",
                                  "-z stands after <log>: options come before it"},
                      RefusalCase{{"-p", "gzip", "-c", "log", "86400", "7"}, "Incorrect number of arguments",
                                  "The program of -p is one word: quote it, as -p 'gzip -c'"},
                      RefusalCase{{"-s", "100", "log", "86400", "7"}, "Invalid rotation size parameter",
                                  "-s 100 has no M: a size is a number of megabytes followed by M, as -s 100M"}));

// Words read only in part, and a count and a period that look swapped, run
// as they always did, said once at start.
TEST(EndToEnd, WordsThatMayNotMeanWhatTheyAreReadAsAreSaidOnceAndRun) {
  struct Case {
    std::vector<std::string> args;
    std::string said;
  };
  const Case cases[] = {
      {{"log", "24h", "7"}, "24h read as 24 seconds\n"},
      {{"log", "1.5M", "7"}, "1.5M read as 1 MiB\n"},
      {{"-s", "1.5M", "log", "86400", "7"}, "1.5M read as 1 MiB\n"},
      {{"log", "86400", "7days"}, "7days read as 7 files kept\n"},
      {{"log", "7", "86400"}, "7 read as 7 seconds, with 86400 files kept\n"},
      {{"log", "1G", "1x"}, "1G read as 1 second\n1x read as 1 file kept\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    TempDir dir;
    RunResult result = run_logcycle(c.args, "one\ntwo\n", dir.path());
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.error_output, said_of("log", c.said));
    EXPECT_EQ(read_file(dir.file("log")), "one\ntwo\n");
  }
}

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

TEST(EndToEnd, VersionGoesToStandardOutputWithStatusZero) {
  std::string command = std::string("\"") + LOGCYCLE_BINARY + "\" --version 2>&1 </dev/null";
  FILE* output = popen(command.c_str(), "r");
  ASSERT_NE(output, nullptr);
  char said[128] = {};
  size_t got = fread(said, 1, sizeof said - 1, output);
  EXPECT_EQ(WEXITSTATUS(pclose(output)), 0);
  EXPECT_EQ(std::string(said, got), std::string("logcycle ") + LOGCYCLE_VERSION + "\n");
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

// What cannot be the live log is refused at start, before any line: with no
// input at all the status is 2, not 3.
TEST(EndToEnd, WhatCannotBeTheLiveLogIsRefusedAtStartWithTwo) {
  struct Case {
    const char* name;
    const char* log;  // inside the test's folder
    void (*prepare)(const TempDir& dir);
    const char* reason;  // after the path named
  };
  // Its archives' names would not fit the file system's 255 bytes: LOG.6 takes 256.
  const std::string long_name(254, 'x');
  const std::string too_long = long_name + ": too long a name for its archives: 256 bytes needed, and the file system takes 255";
  const Case cases[] = {
      {"a missing folder", "missing/log", [](const TempDir&) {}, "missing: No such file or directory"},
      {"a name too long for its archives", long_name.c_str(), [](const TempDir&) {}, too_long.c_str()},
      {"a FIFO", "log", [](const TempDir& dir) { mkfifo(dir.file("log").c_str(), 0600); }, "log: not a regular file"},
      {"a folder", "log", [](const TempDir& dir) { mkdir(dir.file("log").c_str(), 0700); }, "log: Is a directory"},
      {"a second name of another file", "log",
       [](const TempDir& dir) {
         write_file(dir.file("other"), "not ours\n");
         link(dir.file("other").c_str(), dir.file("log").c_str());
       },
       "log: a file with more than one name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.prepare(dir);
    Files before = files_in(dir.path());
    for (const char* input : {"", "one\ntwo\n"}) {
      RunResult result = run_logcycle({dir.file(c.log), "5M", "7"}, input);
      EXPECT_EQ(result.status, 2);
      EXPECT_EQ(result.error_output, said_of(dir.file(c.log), "Problem opening up log file!\n" + dir.path() + "/" + c.reason + "\n"));
    }
    EXPECT_EQ(files_in(dir.path()), before);
  }
  // A device, such as /dev/full, is no log file either.
  RunResult result = run_logcycle({"/dev/full", "86400", "7"}, "one\n");
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.error_output, said_of("/dev/full", "Problem opening up log file!\n/dev/full: not a regular file\n"));
}

// With an empty input, a run tries out a set-up: 3 only where lines could be
// written, 2 with the reason where the user it runs as could not make or
// append to LOG. Root may write anywhere, so as root the runs are nobody's.
TEST(EndToEnd, AnEmptyInputTriesOutTheSetUpAndMakesNothing) {
  TempDir dir;
  std::vector<std::string> as_user;
  if (geteuid() == 0) {
    as_user = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    std::string probe;
    for (const std::string& word : as_user) probe += word + " ";
    if (std::system((probe + "test -x " + dir.path()).c_str()) != 0) {
      GTEST_SKIP() << "user 65534 cannot reach " << dir.path() << " (or setpriv is missing)";
    }
  }
  auto run_as_user = [&](const std::string& log, const char* period_or_size, const char* count) {
    std::vector<std::string> words = as_user;
    for (const std::string& word : {PROGRAM, log, std::string(period_or_size), std::string(count)}) {
      words.push_back(word);
    }
    return Logcycle::command(words);
  };
  auto everything = [&] {
    Files all = files_in(dir.path());
    for (const char* folder : {"open", "closed"}) {
      for (const auto& [name, content] : files_in(dir.file(folder))) all[folder + ("/" + name)] = content;
    }
    return all;
  };
  ASSERT_EQ(mkdir(dir.file("open").c_str(), 0755), 0);
  ASSERT_EQ(chmod(dir.file("open").c_str(), 0777), 0);
  ASSERT_EQ(mkdir(dir.file("closed").c_str(), 0755), 0);
  std::string big(MEGABYTE + 1, 'k');
  write_file(dir.file("closed/kept"), big);
  ASSERT_EQ(chmod(dir.file("closed/kept").c_str(), 0666), 0);
  ASSERT_EQ(chmod(dir.file("closed").c_str(), 0555), 0);
  // A link that its owner (this user, or root) made: followed at start.
  ASSERT_EQ(symlink("../closed/new", dir.file("open/to-closed").c_str()), 0);
  write_file(dir.file("open/read-only"), "kept\n");
  ASSERT_EQ(chmod(dir.file("open/read-only").c_str(), 0444), 0);
  struct Case {
    const char* log;
    int status;
    const char* reason;  // after "Problem opening up log file!" and the folder
    bool rotations_fail;
  };
  const std::string rotations_fail = "Rotations will fail: " + dir.path() + "/closed: Permission denied\n";
  for (const Case& c : {Case{"open/log", 3, nullptr, false},
                        Case{"missing/log", 2, "missing: No such file or directory", false},
                        Case{"closed/log", 2, "closed/log: Permission denied", false},
                        Case{"closed/kept", 3, nullptr, true},
                        Case{"open/to-closed", 2, "open/../closed/new: Permission denied", false},
                        Case{"open/read-only", 2, "open/read-only: Permission denied", false}}) {
    SCOPED_TRACE(c.log);
    Files before = everything();
    RunResult result = run_as_user(dir.file(c.log), "86400", "7").wait();
    EXPECT_EQ(result.status, c.status);
    std::string said = c.reason == nullptr ? "" : "Problem opening up log file!\n" + dir.path() + "/" + c.reason + "\n";
    if (c.rotations_fail) said = rotations_fail;
    said = said_of(dir.file(c.log), said);
    EXPECT_EQ(result.error_output, said);
    EXPECT_EQ(everything(), before);
  }
  // A live log there in a folder it may not write in is appended to; its
  // rotations fail, as it said at start. With a count of 1 none is tried.
  Logcycle process = run_as_user(dir.file("closed/kept"), "1M", "3");
  process.send("one\ntwo\n");
  RunResult result = process.wait();
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.error_output,
            said_of(dir.file("closed/kept"), rotations_fail + "Problem rotating log file: Permission denied\n"));
  EXPECT_EQ(run_as_user(dir.file("closed/kept"), "1M", "1").wait().error_output, "");
  EXPECT_TRUE(read_file(dir.file("closed/kept")) == big + "one\ntwo\n");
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

TEST(EndToEnd, ALongPathIsNotTruncated) {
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
  EXPECT_EQ(result.error_output, said_of(dir.file("log"), "Problem reading piped input: Is a directory\n"));
  EXPECT_FALSE(file_exists(dir.file("log")));

}

TEST(EndToEnd, ALineWaitsForTheLiveLogLock) {
  TempDir dir;
  LockedFile held(dir.file("log"));
  ASSERT_TRUE(held.locked());
  Logcycle process({dir.file("log"), "86400", "7"});
  process.send("waited\n");
  ASSERT_TRUE(eventually([&] { return waiting_for_lock(process.pid()); }));
  EXPECT_EQ(read_file(dir.file("log")), "");
  held.release();
  ASSERT_TRUE(eventually([&] { return read_file(dir.file("log")) == "waited\n"; }));
  EXPECT_EQ(process.wait().status, 3);
}

// logcycle keeps the live log's lock between the lines of a busy stream,
// but another writer still gets its turn: while the lines keep coming, and
// once they end. While the other holds it, logcycle waits and loses nothing.
TEST(EndToEnd, AnotherWriterGetsTheLockWhileLinesKeepComingAndOnceTheyStop) {
  TempDir dir;
  Logcycle process({dir.file("log"), "86400", "7"});
  process.send("first\n");
  await_content(dir.file("log"), "first\n");
  // A turn with the lock: appends `text` and, when `until_waited_for`,
  // holds the lock until logcycle is seen waiting for it.
  auto take_turn = [&](const std::string& text, bool until_waited_for) {
    std::unique_ptr<LockedFile> turn;
    std::atomic<bool> taken{false};
    std::thread taker([&] {
      turn = std::make_unique<LockedFile>(dir.file("log"));
      taken = true;
    });
    bool in_turn = eventually([&] { return taken.load(); }, 30);
    if (!in_turn) kill(process.pid(), SIGKILL);  // its lock goes with it: the taker gets it
    taker.join();
    ASSERT_TRUE(in_turn) << "the lock was kept past its turn";
    ASSERT_TRUE(turn->locked()) << "the lock was kept past its turn";
    ASSERT_GE(lseek(turn->fd(), 0, SEEK_END), 0);  // nobody appends meanwhile
    ASSERT_EQ(write(turn->fd(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    if (until_waited_for) {
      ASSERT_TRUE(eventually([&] { return waiting_for_lock(process.pid()); }));
    }
  };
  // Once the lines end: the lock is let go although nothing more comes.
  take_turn("other's\n", false);
  if (HasFatalFailure()) return;

  std::atomic<bool> enough{false};
  std::atomic<int> sent{0};
  std::thread feeder([&] {
    while (!enough && process.send("line " + std::to_string(sent.load()) + "\n")) ++sent;
  });
  ASSERT_TRUE(eventually([&] { return sent > 1000; }));
  take_turn("other's again\n", true);
  ASSERT_TRUE(eventually([&] { return sent > 2000; }));
  enough = true;
  feeder.join();
  EXPECT_EQ(process.wait().status, 3);

  std::string expected = "first\nother's\n";
  std::string log = read_file(dir.file("log"));
  size_t again = log.find("other's again\n");
  ASSERT_NE(again, std::string::npos);
  log.erase(again, 14);
  for (int n = 0; n < sent; ++n) expected += "line " + std::to_string(n) + "\n";
  EXPECT_TRUE(log == expected) << "every line once, whole and in order";
}

// SIGRTMIN and SIGIO are logcycle's own: from outside, they change nothing.
TEST(EndToEnd, TheSignalsItUsesItselfDoNoHarmFromOutside) {
  TempDir dir;
  Logcycle process({dir.file("log"), "86400", "7"});
  await_waiting_for_input(process.pid());
  auto send_both = [&] {
    for (int signal_number : {SIGRTMIN, SIGIO}) {
      ASSERT_EQ(kill(process.pid(), signal_number), 0);
      await_waiting_for_input(process.pid());
    }
  };
  send_both();  // before the first line, and after it
  process.send("first\n");
  await_content(dir.file("log"), "first\n");
  send_both();
  process.send("second\n");
  RunResult result = process.wait();
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.error_output, "");
  EXPECT_EQ(read_file(dir.file("log")), "first\nsecond\n");
}

// SIGALRM rotates now, in either mode, with the input quiet: once, however
// many loggers of the log are signalled, each with a burst of signals.
TEST(EndToEnd, SigalrmRotatesNowOnceForEveryLoggerOfTheLogAndABurst) {
  for (const char* period_or_size : {"86400", "1024M"}) {
    for (int writers : {1, 3}) {
      SCOPED_TRACE(std::string(period_or_size) + ", " + std::to_string(writers) + " writers");
      TempDir dir;
      std::vector<Logcycle> loggers;
      std::string before;
      for (int w = 0; w < writers; ++w) {
        loggers.emplace_back(std::vector<std::string>{dir.file("log"), period_or_size, "5"});
        std::string line = "before " + std::to_string(w) + "\n";
        loggers.back().send(line);
        before += line;
        ASSERT_TRUE(eventually([&] { return file_size(dir.file("log")) == static_cast<off_t>(before.size()); }));
      }
      for (int burst = 0; burst < 3; ++burst) {
        for (Logcycle& logger : loggers) kill(logger.pid(), SIGALRM);
      }
      ASSERT_TRUE(eventually([&] { return file_size(dir.file("log.1")) > 0 && file_size(dir.file("log")) == 0; }))
          << "no rotation at the signal";
      for (Logcycle& logger : loggers) {
        ASSERT_TRUE(eventually([&] { return !waiting_for_lock(logger.pid()); }));
        logger.send("after\n");
      }
      for (Logcycle& logger : loggers) EXPECT_EQ(logger.wait().status, 3);
      Files after = files_in(dir.path());
      EXPECT_EQ(after["log.1"], before);
      EXPECT_EQ(after.count("log.2"), 0u) << "rotated more than once";
      std::string expected_after;
      for (int w = 0; w < writers; ++w) expected_after += "after\n";
      EXPECT_EQ(after["log"], expected_after);
    }
  }
}

// SIGUSR1 and SIGUSR2, which other programs take as "reopen your logs", lose
// nothing: here with lines held in memory while another writer holds the
// lock.
TEST(EndToEnd, SigusrOneAndTwoLoseNothing) {
  TempDir dir;
  Logcycle process({dir.file("log"), "86400", "3"});
  await_waiting_for_input(process.pid());
  std::string sent;
  {
    LockedFile held(dir.file("log"));
    ASSERT_TRUE(held.locked());
    for (int line = 0; line < 2000; ++line) sent += numbered_line(0, line);
    process.send(sent);
    ASSERT_TRUE(eventually([&] { return waiting_for_lock(process.pid()); }));
    ASSERT_EQ(kill(process.pid(), SIGUSR1), 0);
    ASSERT_EQ(kill(process.pid(), SIGUSR2), 0);
    ASSERT_TRUE(process.send("after the signals\n")) << "ended by a signal";
  }
  RunResult result = process.wait();
  EXPECT_EQ(result.status, 3);
  EXPECT_TRUE(read_file(dir.file("log")) == sent + "after the signals\n");
}

TEST(EndToEnd, ReadsWaitForTheInputLockWhenInputIsWritable) {
  TempDir dir;
  write_file(dir.file("input"), "first\nsecond\n");
  LockedFile input(dir.file("input"));
  ASSERT_TRUE(input.locked());
  Logcycle process({dir.file("log"), "86400", "7"}, input.fd());
  ASSERT_TRUE(eventually([&] { return waiting_for_lock(process.pid()); }));
  EXPECT_FALSE(file_exists(dir.file("log")));
  input.release();
  RunResult result = process.wait();
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(read_file(dir.file("log")), "first\nsecond\n");
}

// ---- rotation ----


// The archives from the oldest kept to L.1, then the live log.
std::vector<std::string> files_oldest_first(const TempDir& dir, int keep_count) {
  std::vector<std::string> files;
  for (int n = keep_count - 1; n >= 1; --n) {
    std::string archive = dir.file("log." + std::to_string(n));
    if (file_exists(archive)) files.push_back(archive);
  }
  files.push_back(dir.file("log"));
  return files;
}

std::string concatenated(const std::vector<std::string>& files) {
  std::string all;
  for (const std::string& file : files) all += read_file(file);
  return all;
}

// A rotation killed after it emptied the live log and before it removed
// L.1's second name: the next run settles that mark at start, so a live log
// of the same lines as L.1 is never taken for one cut short, and every line
// and archive is kept.
TEST(EndToEnd, AStaleMarkOfARotationCutShortIsSettledAtStart) {
  TempDir dir;
  std::string line = "GET /health 200 ok\n";
  std::string first_archive, sent;
  while (first_archive.size() + line.size() < MEGABYTE) first_archive += line;
  while (sent.size() < MEGABYTE + 1000) sent += line;
  write_file(dir.file("log"), "");
  write_file(dir.file("log.1"), first_archive);
  write_file(dir.file("log.2"), "older\n");
  ASSERT_EQ(link(dir.file("log.1").c_str(), dir.file(".log.cut.Ab3dE9").c_str()), 0);
  EXPECT_EQ(run_logcycle({dir.file("log"), "1M", "5"}, sent).status, 3);
  Files after = files_in(dir.path());
  EXPECT_EQ(after.count(".log.cut.Ab3dE9"), 0u) << "the stale mark stayed";
  EXPECT_TRUE(after["log.2"] == first_archive) << "the first archive was replaced";
  EXPECT_EQ(after["log.3"], "older\n");
  EXPECT_TRUE(after["log.1"] + after["log"] == sent) << "every line once";
}

std::string health_lines(int count) {
  std::string lines;
  for (int line = 0; line < count; ++line) lines += "GET /health 200 ok\n";
  return lines;
}

// Another writer between naming its copy log.1 and emptying the live log
// holds the lock: a logcycle that starts then judges the mark only under
// the lock, with the size it reads then, and keeps it when that writer was
// killed before emptying (the live log begins with log.1 and holds more).
TEST(EndToEnd, TheMarkOfARotationUnderWayIsJudgedOnlyUnderTheLock) {
  TempDir dir;
  write_file(dir.file("log"), health_lines(100));
  write_file(dir.file("log.1"), health_lines(150));
  ASSERT_EQ(link(dir.file("log.1").c_str(), dir.file(".log.cut.Ab3dE9").c_str()), 0);
  LockedFile other(dir.file("log"));
  ASSERT_TRUE(other.locked());
  Logcycle process({dir.file("log"), "1M", "5"});
  process.send("GET /health 200 ok\n");
  ASSERT_TRUE(eventually([&] { return waiting_for_lock(process.pid()); }));
  EXPECT_TRUE(file_exists(dir.file(".log.cut.Ab3dE9"))) << "settled without the lock";
  ASSERT_GE(lseek(other.fd(), 0, SEEK_END), 0);
  std::string more = health_lines(60);
  ASSERT_EQ(write(other.fd(), more.data(), more.size()), static_cast<ssize_t>(more.size()));
  other.release();  // killed before emptying the live log
  await_content(dir.file("log"), health_lines(161));
  EXPECT_EQ(process.wait().status, 3);
  EXPECT_TRUE(file_exists(dir.file(".log.cut.Ab3dE9"))) << "the mark of a rotation not emptied was removed";
}

// Another writer's rotation killed after emptying the live log, before it
// removed log.1's second name: a running logcycle finds the live log smaller
// than it was and settles the mark.
TEST(EndToEnd, AWriterThatFindsTheLiveLogShrunkSettlesTheMark) {
  TempDir dir;
  Logcycle process({dir.file("log"), "1M", "5"});
  process.send(health_lines(100));
  await_content(dir.file("log"), health_lines(100));
  {
    LockedFile other(dir.file("log"));
    ASSERT_TRUE(other.locked());
    write_file(dir.file("log.1"), health_lines(100));
    ASSERT_EQ(link(dir.file("log.1").c_str(), dir.file(".log.cut.Ab3dE9").c_str()), 0);
    ASSERT_EQ(ftruncate(other.fd(), 0), 0);
  }
  process.send("next\n");
  await_content(dir.file("log"), "next\n");
  EXPECT_FALSE(file_exists(dir.file(".log.cut.Ab3dE9"))) << "a live log found smaller left the stale mark";
  EXPECT_EQ(process.wait().status, 3);
}

TEST(EndToEnd, SizeModeRotatesOnlyPastTheThresholdAndNeverBeforeTheFirstLine) {
  TempDir dir;
  std::string base(MEGABYTE - 2, 'x');
  write_file(dir.file("log"), base);
  // "a" fills the log to exactly the threshold: "b" finds it not larger.
  RunResult result = run_logcycle({dir.file("log"), "1M", "3"}, "a\nb\nc\n");
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.error_output, "");
  EXPECT_TRUE(read_file(dir.file("log.1")) == base + "a\nb\n");
  EXPECT_EQ(read_file(dir.file("log")), "c\n");
  EXPECT_FALSE(file_exists(dir.file("log.2")));
}

// Time mode with -s: a day's period that this run never ends, and a live
// log rotated each time it has grown past 1 MiB, every line kept once and
// in order, every archive at most the size and a line.
TEST(EndToEnd, TimeModeWithASizeRotatesPastTheSize) {
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "with -z" : "without -z");
    TempDir dir;
    std::string sent;
    for (int line = 0; sent.size() < 3 * MEGABYTE + MEGABYTE / 2; ++line) sent += numbered_line(0, line);
    std::vector<std::string> args{"-s", "1M", dir.file("log"), "86400", "9"};
    if (compress) args.insert(args.begin(), "-z");
    RunResult result = run_logcycle(args, sent);
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.error_output, "");
    std::string all;
    int archives = 0;
    for (int n = 8; n >= 1; --n) {
      std::string archive = dir.file("log." + std::to_string(n));
      std::string content = file_exists(archive) ? read_file(archive) : gunzip(read_file(archive + ".gz"));
      if (content.empty()) continue;
      ++archives;
      EXPECT_LE(content.size(), MEGABYTE + 910) << n;
      EXPECT_GT(content.size(), MEGABYTE) << n;
      all += content;
    }
    all += read_file(dir.file("log"));
    EXPECT_EQ(archives, 3);
    EXPECT_TRUE(all == sent) << all.size() << " of " << sent.size();
  }
}

// Lines longer than a read's worth, sent in chunks that split them anywhere:
// every file ends at a line end, and together they hold what was sent. A
// line longer than the longest written whole may be split; this one is last.
TEST(EndToEnd, ARotationFallsOnlyBetweenLines) {
  TempDir dir;
  Random random{5};
  std::string sent;
  for (int line = 0; sent.size() < 5 * MEGABYTE; ++line) {
    sent += std::string(1099 + random.below(1900), static_cast<char>('a' + line % 26)) + "\n";
  }
  std::string longest(300 * 1024, 'L');
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  Logcycle process({dir.file("log"), "1M", "9"}, pipe_fds[0]);
  close(pipe_fds[0]);
  for (size_t at = 0; at < sent.size();) {
    size_t chunk = std::min<size_t>(1 + random.below(5000), sent.size() - at);
    ASSERT_EQ(write(pipe_fds[1], sent.data() + at, chunk), static_cast<ssize_t>(chunk));
    at += chunk;
  }
  ASSERT_EQ(write(pipe_fds[1], (longest + "\n").data(), longest.size() + 1), static_cast<ssize_t>(longest.size() + 1));
  close(pipe_fds[1]);
  EXPECT_EQ(process.wait().status, 3);
  std::vector<std::string> files;
  for (int n = 8; n >= 1; --n) files.push_back(dir.file("log." + std::to_string(n)));
  files.push_back(dir.file("log"));
  std::string all;
  for (const std::string& file : files) {
    std::string content = read_file(file);
    if (content.empty()) continue;
    all += content;
    // Only the long last line may be split; everything before it ends at a line end.
    if (all.size() <= sent.size()) {
      EXPECT_EQ(content.back(), '\n') << file;
    }
  }
  EXPECT_TRUE(all == sent + longest + "\n") << all.size() << " of " << sent.size() + longest.size() + 1;
}

// Sleeps until a little after the next multiple of `period` seconds.
void sleep_past_boundary(int period) {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  time_t boundary = (now.tv_sec / period + 1) * period;
  struct timespec wake {boundary, 50 * 1000 * 1000};
  while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &wake, nullptr) == EINTR) {
  }
}

TEST(EndToEnd, TimeModeRotatesAtTheFirstLineAfterABoundary) {
  TempDir dir;
  Logcycle process({dir.file("log"), "1", "3"});
  process.send("first\n");
  await_content(dir.file("log"), "first\n");
  sleep_past_boundary(1);
  process.send("second\n");
  await_content(dir.file("log"), "second\n");
  EXPECT_EQ(read_file(dir.file("log.1")), "first\n");
  RunResult result = process.wait();
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.error_output, "");
}

// Sleeps until a little after the next second that is `phase` past a
// multiple of `period`, on the epoch's clock.
void sleep_until_phase(int period, int phase) {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  time_t next = now.tv_sec / period * period + phase;
  if (next <= now.tv_sec) next += period;
  struct timespec wake {next, 50 * 1000 * 1000};
  while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &wake, nullptr) == EINTR) {
  }
}

// With -l, periods of 10 s on a clock 7 s ahead of UTC end at 3, 13, 23 ...
// seconds past the minute: by a TZ rule, and by a zone file, which the
// static binary reads as the system's.
TEST(EndToEnd, LocalTimePeriodsBeginAtMultiplesOnTheLocalClock) {
  TempDir dir;
  std::vector<std::string> zones{"XXX-00:00:07"};
  write_file(dir.file("odd.zone"), "Zone Odd/Seven 0:00:07 - XXX\n");
  if (std::system(("zic -d " + dir.file("zones") + " " + dir.file("odd.zone") + " 2>/dev/null").c_str()) == 0) {
    zones.push_back(dir.file("zones/Odd/Seven"));
  } else {
    std::fprintf(stderr, "zic is missing: the zone file's case is not run\n");
  }
  std::vector<Logcycle> loggers;
  for (size_t z = 0; z < zones.size(); ++z) {
    loggers.push_back(Logcycle::command(
        {"env", "TZ=" + zones[z], LOGCYCLE_BINARY, "-l", dir.file("log" + std::to_string(z)), "10", "5"}));
  }
  auto each = [&](const std::function<void(Logcycle&, const std::string&)>& step) {
    for (size_t z = 0; z < zones.size(); ++z) {
      SCOPED_TRACE(zones[z]);
      step(loggers[z], dir.file("log" + std::to_string(z)));
    }
  };
  sleep_until_phase(10, 0);  // a boundary of UTC's periods
  each([](Logcycle& logger, const std::string& log) {
    logger.send("first\n");
    await_content(log, "first\n");
  });
  sleep_until_phase(10, 3);  // one of the local clock's
  each([](Logcycle& logger, const std::string& log) {
    logger.send("second\n");
    await_content(log, "second\n");
    EXPECT_EQ(read_file(log + ".1"), "first\n");
  });
  sleep_until_phase(10, 0);
  each([](Logcycle& logger, const std::string& log) {
    logger.send("third\n");
    await_content(log, "second\nthird\n");
    EXPECT_EQ(read_file(log + ".1"), "first\n") << "rotated at a boundary of UTC's";
    RunResult result = logger.wait();
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.error_output, "");
  });
}

// A zone that cannot be read is said once, at start, and UTC's periods used.
TEST(EndToEnd, LocalTimeWithAZoneThatCannotBeReadSaysSoOnceAndGoesOn) {
  TempDir dir;
  Logcycle process = Logcycle::command({"env", "TZ=Nowhere/Atlantis", "TZDIR=" + dir.path(), LOGCYCLE_BINARY, "-l",
                                        dir.file("log"), "86400", "3"});
  process.send("one\ntwo\n");
  RunResult result = process.wait();
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(read_file(dir.file("log")), "one\ntwo\n");
  EXPECT_EQ(result.error_output, said_of(dir.file("log"), "Problem reading the local time zone, periods follow UTC: " +
                                                              dir.file("Nowhere/Atlantis") +
                                                              ": No such file or directory\n"));
}

// A zone that is not a regular file (a FIFO that nobody writes) is a zone
// that cannot be read: at start, or put in the zone file's place while
// lines come, it is said once and holds nothing up.
TEST(EndToEnd, LocalTimeWithAZoneThatIsNoRegularFileSaysSoOnceAndGoesOn) {
  if (access("/usr/share/zoneinfo/Europe/Berlin", R_OK) != 0) GTEST_SKIP() << "no Europe/Berlin here";
  for (bool at_start : {true, false}) {
    SCOPED_TRACE(at_start ? "at start" : "while lines come");
    TempDir dir;
    std::string zone = dir.file("zone");
    if (at_start) {
      ASSERT_EQ(mkfifo(zone.c_str(), 0644), 0);
    } else {
      write_file(zone, read_file("/usr/share/zoneinfo/Europe/Berlin"));
    }
    std::string said = dir.file("said");
    int said_fd = open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const char* was = std::getenv("TZ");
    std::string tz_before = was != nullptr ? was : "";
    setenv("TZ", zone.c_str(), 1);
    Logcycle process = Logcycle::with_stderr({"-l", dir.file("log"), "86400", "3"}, said_fd);
    if (was != nullptr) {
      setenv("TZ", tz_before.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    close(said_fd);
    process.send("first\n");
    ASSERT_NO_FATAL_FAILURE(await_content(dir.file("log"), "first\n")) << "held up by the zone";
    const std::string unreadable =
        said_of(dir.file("log"), "Problem reading the local time zone, periods follow UTC: " + zone + ": not a regular file\n");
    std::string sent = "first\n";
    if (!at_start) {
      ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0644), 0);
      ASSERT_EQ(rename(dir.file("fifo").c_str(), zone.c_str()), 0);
      // Looked at once a second, with the lines: one at a time until it is said.
      int line = 0;
      EXPECT_TRUE(eventually([&] {
        std::string text = "line " + std::to_string(line++) + "\n";
        process.send(text);
        sent += text;
        return eventually([&] { return read_file(dir.file("log")) == sent; }) && !read_file(said).empty();
      })) << "held up by the zone";
      if (read_file(said).empty()) return;  // held up: killed as the test ends
    }
    process.send("last\n");
    RunResult result = process.wait();
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(read_file(dir.file("log")), sent + "last\n");
    EXPECT_EQ(read_file(said), unreadable);
  }
}

TEST(EndToEnd, SeveralWritersInTimeModeRotateOncePerPeriod) {
  TempDir dir;
  constexpr int WRITERS = 3;
  constexpr int PERIOD = 2;
  std::vector<Logcycle> writers;
  for (int w = 0; w < WRITERS; ++w) writers.emplace_back(std::vector<std::string>{dir.file("log"), "2", "20"});

  // Lines flow from every writer across at least two boundaries.
  sleep_past_boundary(PERIOD);
  struct timespec start {};
  clock_gettime(CLOCK_REALTIME, &start);
  int sent = 0;
  for (struct timespec now = start; now.tv_sec < start.tv_sec + 2 * PERIOD + 1; clock_gettime(CLOCK_REALTIME, &now)) {
    for (int w = 0; w < WRITERS; ++w) writers[static_cast<size_t>(w)].send("writer " + std::to_string(w) + " line " + std::to_string(sent) + "\n");
    ++sent;
    struct timespec step {0, 20 * 1000 * 1000};
    nanosleep(&step, nullptr);
  }
  for (Logcycle& writer : writers) EXPECT_EQ(writer.wait().status, 3);

  // Oldest archive first, then the live log: every line once, in order.
  std::vector<std::string> files = files_oldest_first(dir, 20);
  std::vector<time_t> rotation_periods;
  for (size_t f = 0; f + 1 < files.size(); ++f) {
    struct stat status {};
    ASSERT_EQ(stat(files[f].c_str(), &status), 0);
    rotation_periods.push_back(status.st_mtime / PERIOD);
    EXPECT_NE(read_file(files[f]), "") << "an empty archive: a second rotation in one period";
  }
  std::string all = concatenated(files);
  EXPECT_GE(rotation_periods.size(), 2u);
  for (size_t i = 1; i < rotation_periods.size(); ++i) EXPECT_LT(rotation_periods[i - 1], rotation_periods[i]);
  for (int w = 0; w < WRITERS; ++w) {
    size_t at = 0;
    for (int line = 0; line < sent; ++line) {
      std::string text = "writer " + std::to_string(w) + " line " + std::to_string(line) + "\n";
      size_t found = all.find(text, at);
      ASSERT_NE(found, std::string::npos) << text;
      EXPECT_EQ(all.find(text, found + 1), std::string::npos) << text;
      at = found + text.size();
    }
  }
}

// Two writers of one log in time mode, one with -s 1M: at each boundary the
// one with -s sends more than the size at once, making the period's rotation
// and then one for the size; the other's first line after it then finds the
// period rotated, past the archive made for the size, and rotates nothing.
TEST(EndToEnd, WritersWithAndWithoutASizeRotateOnceAPeriodAndOnceEachTimeItIsPassed) {
  TempDir dir;
  constexpr int PERIOD = 2;
  constexpr int KEEP = 40;
  std::string log = dir.file("log");
  Logcycle bounded({"-s", "1M", log, std::to_string(PERIOD), std::to_string(KEEP)});
  Logcycle plain({log, std::to_string(PERIOD), std::to_string(KEEP)});
  std::string bounded_sent = "bounded opens\n", plain_sent = "plain opens\n";
  bounded.send(bounded_sent);
  await_content(log, bounded_sent);
  plain.send(plain_sent);
  await_content(log, bounded_sent + plain_sent);
  auto archives = [&] {
    int count = 0;
    while (file_exists(log + "." + std::to_string(count + 1))) ++count;
    return count;
  };
  for (int round = 1; round <= 2; ++round) {
    std::string burst;
    for (int line = 0; burst.size() <= MEGABYTE + 64 * 1024; ++line) {
      burst += "bounded " + std::to_string(round) + " " + std::to_string(line) + " " + std::string(1000, 'b') + "\n";
    }
    sleep_past_boundary(PERIOD);
    bounded.send(burst);
    bounded_sent += burst;
    std::string last = burst.substr(burst.rfind('\n', burst.size() - 2) + 1);
    ASSERT_TRUE(eventually([&] {
      std::string live = read_file(log);
      return archives() == 2 * round && live.size() >= last.size() && live.substr(live.size() - last.size()) == last;
    })) << "round " << round << ": " << archives() << " archives";
    std::string line = "plain after boundary " + std::to_string(round) + "\n";
    long reads = reads_so_far(plain.pid());
    plain.send(line);
    plain_sent += line;
    await_idle_after_read(plain.pid(), reads);
    ASSERT_EQ(archives(), 2 * round) << "round " << round << ": the period rotated again";
  }
  EXPECT_EQ(bounded.wait().status, 3);
  EXPECT_EQ(plain.wait().status, 3);

  std::vector<std::string> files = files_oldest_first(dir, KEEP);
  ASSERT_EQ(files.size(), 5u) << "two rounds of a period's rotation and one for the size";
  std::vector<time_t> period_rotations;
  for (size_t f = 0; f + 1 < files.size(); ++f) {
    struct stat status {};
    ASSERT_EQ(stat(files[f].c_str(), &status), 0);
    if (status.st_mtim.tv_nsec == 0) {
      period_rotations.push_back(status.st_mtime / PERIOD);
    } else {
      EXPECT_EQ(status.st_mtim.tv_nsec, 500000000L) << files[f];
      EXPECT_GT(file_size(files[f]), static_cast<off_t>(MEGABYTE)) << files[f];
    }
  }
  ASSERT_EQ(period_rotations.size(), 2u);
  EXPECT_LT(period_rotations[0], period_rotations[1]) << "two rotations for one period";
  // Each writer's lines once and in order.
  std::string all = concatenated(files);
  for (const std::string* sent : {&bounded_sent, &plain_sent}) {
    size_t at = 0;
    for (size_t begin = 0; begin < sent->size();) {
      size_t end = sent->find('\n', begin) + 1;
      std::string text = sent->substr(begin, end - begin);
      size_t found = all.find(text, at);
      ASSERT_NE(found, std::string::npos) << text.substr(0, 40);
      at = found + text.size();
      begin = end;
    }
  }
  EXPECT_EQ(all.size(), bounded_sent.size() + plain_sent.size());
}

TEST(EndToEnd, AFirstArchiveThatCannotBeOpenedIsReportedOnceAndKeepsTheLog) {
  TempDir dir;
  std::string base(MEGABYTE + 1, 'x');
  write_file(dir.file("log"), base);
  ASSERT_EQ(mkdir(dir.file("log.1").c_str(), 0755), 0);
  RunResult result = run_logcycle({dir.file("log"), "1M", "2"}, "one\ntwo\nthree\n");
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.error_output, said_of(dir.file("log"), "Problem rotating log file: Is a directory\n"));
  EXPECT_TRUE(read_file(dir.file("log")) == base + "one\ntwo\nthree\n");
}

// Mounts a tmpfs of $1 KiB on $2 holding the archives log.1 to log.$7 ("old
// n" each, and $8 KiB of x's after it when given), runs logcycle ($3) on
// $2/log with the words $4 $5, and copies the files it left into $6, with
// its status and the folder's listing.
const char* const FULL_DISK_SCRIPT = R"SH(
mount -t tmpfs -o size="$1k" tmpfs "$2" || exit 99
for n in $(seq "$7"); do
  { echo "old $n"; head -c "$((${8:-0} * 1024))" /dev/zero | tr '\0' x; } > "$2/log.$n"
done
status=0
"$3" "$2/log" "$4" "$5" || status=$?
cp "$2"/* "$6"/ 2>/dev/null
ls -A "$2" > "$6/listing"
echo $status > "$6/status"
)SH";

// Runs FULL_DISK_SCRIPT with `input` on standard input, `disk_kib` and
// `words` (the period or size, the count, the archives' count and KiB) in
// dir/disk, leaving what was there in dir/out.
RunResult run_on_small_disk(const TempDir& dir, const std::string& input, const char* disk_kib,
                            const std::vector<std::string>& words) {
  EXPECT_EQ(mkdir(dir.file("disk").c_str(), 0755), 0);
  EXPECT_EQ(mkdir(dir.file("out").c_str(), 0755), 0);
  write_file(dir.file("input"), input);
  int input_fd = open(dir.file("input").c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<std::string> args{disk_kib, dir.file("disk"), LOGCYCLE_BINARY, words[0], words[1], dir.file("out")};
  args.insert(args.end(), words.begin() + 2, words.end());
  RunResult result = in_private_namespace(FULL_DISK_SCRIPT, args, input_fd).wait();
  close(input_fd);
  return result;
}

TEST(EndToEnd, ARotationThatFillsTheDiskMovesNothing) {
  if (!private_namespaces_work()) GTEST_SKIP() << "no private user and mount namespace (unshare -rm) here";
  TempDir dir;
  // 1.1 MiB of lines on a 1.5 MiB disk: the copy of the live log cannot
  // fit, at any of the lines that find the log over the threshold.
  std::string input;
  for (int line = 0; input.size() < MEGABYTE + MEGABYTE / 10; ++line) input += "line " + std::to_string(line) + "\n";
  RunResult result = run_on_small_disk(dir, input, "1536", {"1M", "5", "4"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(read_file(dir.file("out/status")), "3\n");
  EXPECT_EQ(result.error_output, said_of(dir.file("disk/log"), "Problem rotating log file: No space left on device\n"));
  EXPECT_TRUE(read_file(dir.file("out/log")) == input);
  for (int n = 1; n <= 4; ++n) {
    EXPECT_EQ(read_file(dir.file("out/log." + std::to_string(n))), "old " + std::to_string(n) + "\n");
  }
  EXPECT_EQ(read_file(dir.file("out/listing")), "log\nlog.1\nlog.2\nlog.3\nlog.4\n") << "a copy left behind";
}

// Lines "<n> " padded with dots to 100 bytes, the first `count` of them.
std::string hundred_byte_lines(int count) {
  std::string lines;
  for (int n = 0; n < count; ++n) {
    std::string line = std::to_string(n) + " ";
    line.resize(99, '.');
    lines += line + '\n';
  }
  return lines;
}

// A disk with room for the count's files but not for one more: each
// rotation removes the archive that it drops anyway before it copies, so
// the newest lines are kept, and every line once, in order.
TEST(EndToEnd, ARotationThatDoesNotFitRemovesTheArchiveItDropsAnywayFirst) {
  if (!private_namespaces_work()) GTEST_SKIP() << "no private user and mount namespace (unshare -rm) here";
  TempDir dir;
  std::string input = hundred_byte_lines(100000);
  RunResult result = run_on_small_disk(dir, input, "4096", {"1M", "3", "0"});
  EXPECT_EQ(read_file(dir.file("out/status")), "3\n");
  EXPECT_EQ(result.error_output, "") << "a line lost, or a rotation failed";
  EXPECT_EQ(read_file(dir.file("out/listing")), "log\nlog.1\nlog.2\n");
  std::string kept = read_file(dir.file("out/log.2")) + read_file(dir.file("out/log.1")) + read_file(dir.file("out/log"));
  EXPECT_GT(kept.size(), 2u * MEGABYTE);
  EXPECT_TRUE(input.compare(input.size() - kept.size(), kept.size(), kept) == 0)
      << "not the newest lines, each once, in order";
}

// Where dropping that one is not room enough, the oldest others go, one at
// a time, each said, but only as many as make the copy fit.
TEST(EndToEnd, ARotationThatDoesNotFitRemovesTheOldestArchivesThatMakeItFitAndSaysSo) {
  if (!private_namespaces_work()) GTEST_SKIP() << "no private user and mount namespace (unshare -rm) here";
  TempDir dir;
  // Four archives of 700 KiB and 1.1 MiB of lines on a 4 MiB disk: the copy
  // of 1 MiB finds 0.2 MiB free, 0.9 once log.4 has gone, 1.6 with log.3.
  std::string input = hundred_byte_lines(11500);
  RunResult result = run_on_small_disk(dir, input, "4096", {"1M", "5", "4", "700"});
  EXPECT_EQ(read_file(dir.file("out/status")), "3\n");
  EXPECT_EQ(result.error_output, said_of(dir.file("disk/log"), "Removed log.3 to make room for a rotation\n"));
  EXPECT_EQ(read_file(dir.file("out/listing")), "log\nlog.1\nlog.2\nlog.3\n");
  EXPECT_TRUE(read_file(dir.file("out/log.1")) + read_file(dir.file("out/log")) == input) << "a line lost";
  EXPECT_EQ(read_file(dir.file("out/log.2")).substr(0, 6), "old 1\n");
  EXPECT_EQ(read_file(dir.file("out/log.3")).substr(0, 6), "old 2\n");
}

// A folder planted at an archive's name is left as it is, said once, and
// the archives below it go on rotating: the live log stays bounded.
TEST(EndToEnd, AFolderAtAnArchivesNameNeverStopsRotation) {
  TempDir dir;
  std::string log = dir.file("log");
  ASSERT_EQ(mkdir((log + ".2").c_str(), 0755), 0);
  write_file(log + ".2/in it", "theirs");
  RunResult result = run_logcycle({log, "1M", "4"}, hundred_byte_lines(80000));
  EXPECT_EQ(result.status, 3);
  EXPECT_LT(file_size(log), 2 * MEGABYTE);
  EXPECT_GT(file_size(log + ".1"), MEGABYTE);
  EXPECT_EQ(read_file(log + ".2/in it"), "theirs");
  EXPECT_EQ(files_in(log + ".2"), (Files{{"in it", "theirs"}}));
  EXPECT_FALSE(file_exists(log + ".3"));
  size_t said = result.error_output.find("log.2 is a folder, not an archive");
  EXPECT_NE(said, std::string::npos) << result.error_output;
  EXPECT_EQ(result.error_output.find("log.2 is a folder", said + 1), std::string::npos) << "said more than once";
}

// A rotation asked for after the pump waited for another writer's lock
// (its reading handed over, so that it waits for the thread's reads) is
// made at once, with no further line to carry it.
TEST(EndToEnd, ARotationAskedForAfterAWaitForTheLockNeedsNoFurtherInput) {
  TempDir dir;
  std::string log = dir.file("log");
  Logcycle process({log, "86400", "5"});
  ASSERT_TRUE(process.send("before\n"));
  await_content(log, "before\n");
  {
    LockedFile other(log);  // had once the turn is over; no read of the log while held
    ASSERT_TRUE(other.locked());
    ASSERT_TRUE(process.send("during\n"));
    ASSERT_TRUE(eventually([&] { return waiting_for_lock(process.pid()); }));
  }
  await_content(log, "before\nduring\n");
  kill(process.pid(), SIGALRM);
  EXPECT_TRUE(eventually([&] { return read_file(log + ".1") == "before\nduring\n"; }, 60)) << "not rotated";
  RunResult result = process.wait();
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(file_size(log), 0);
}

// ---- reliability: shared logs, sudden death, full disks, strange bytes ----

// A deterministic source of test data.


struct WritersCase {
  const char* name;
  int lines;  // each writer's
  size_t shortest, longest;
  bool time_mode_with_size = false;  // -s 1M LOG 86400, a period this run never ends
};

void PrintTo(const WritersCase& c, std::ostream* out) { *out << c.name; }

class SeveralWriters : public ::testing::TestWithParam<WritersCase> {};

TEST_P(SeveralWriters, InSizeModeKeepEveryLineOnceWholeAndInOrder) {
  const WritersCase& c = GetParam();
  TempDir dir;
  constexpr int WRITERS = 4;
  constexpr int KEEP = 100;
  std::vector<Logcycle> writers;
  for (int w = 0; w < WRITERS; ++w) {
    if (c.time_mode_with_size) {
      writers.emplace_back(std::vector<std::string>{"-s", "1M", dir.file("log"), "86400", std::to_string(KEEP)});
    } else {
      writers.emplace_back(std::vector<std::string>{dir.file("log"), "1M", std::to_string(KEEP)});
    }
  }
  for (int first = 0; first < c.lines; first += 50) {
    for (int w = 0; w < WRITERS; ++w) {
      std::string batch;
      for (int line = first; line < first + 50 && line < c.lines; ++line) {
        batch += numbered_line(w, line, c.shortest, c.longest);
      }
      writers[static_cast<size_t>(w)].send(batch);
    }
  }
  for (Logcycle& writer : writers) EXPECT_EQ(writer.wait().status, 3);

  std::vector<std::string> files = files_oldest_first(dir, KEEP);
  EXPECT_GE(files.size(), 6u) << "at least five rotations";
  EXPECT_LT(files.size(), static_cast<size_t>(KEEP)) << "no archive may have fallen off";
  std::string all = concatenated(files);
  int expected[WRITERS] = {};
  size_t lines_seen = 0;
  for (size_t at = 0; at < all.size();) {
    size_t end = all.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "a torn last line";
    std::string line = all.substr(at, end + 1 - at);
    int writer = -1;
    int sequence = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "w%d %d ", &writer, &sequence), 2) << line;
    ASSERT_TRUE(writer >= 0 && writer < WRITERS) << line;
    ASSERT_EQ(sequence, expected[writer]) << "lost, repeated or reordered";
    ASSERT_TRUE(line == numbered_line(writer, sequence, c.shortest, c.longest)) << "torn: " << line.substr(0, 40);
    ++expected[writer];
    ++lines_seen;
    at = end + 1;
  }
  for (int w = 0; w < WRITERS; ++w) EXPECT_EQ(expected[w], c.lines);
  RecordProperty("writers", WRITERS);
  RecordProperty("lines", static_cast<int>(lines_seen));
  RecordProperty("rotations", static_cast<int>(files.size() - 1));
}

// Lines over a KiB long stay whole too: each goes out in one write.
INSTANTIATE_TEST_SUITE_P(Lines, SeveralWriters,
                         ::testing::Values(WritersCase{"lines of 10 to 910 bytes", 25000, 10, 910},
                                           WritersCase{"lines of 1100 to 3000 bytes", 5000, 1100, 3000}));
// Rotations for the size in time mode are shared alike.
INSTANTIATE_TEST_SUITE_P(TimeModeWithASize, SeveralWriters,
                         ::testing::Values(WritersCase{"lines of 10 to 910 bytes, -s 1M", 25000, 10, 910, true}));

// Checks that what a killed run kept is a gap-free prefix of the lines sent:
// whole lines, each file in order, repeats allowed; an archive cut short is
// an interrupted copy and must be a prefix of the next newer file.
void expect_gap_free_prefix(const std::vector<std::string>& files, int sent) {
  std::vector<bool> kept(static_cast<size_t>(sent), false);
  for (size_t f = 0; f < files.size(); ++f) {
    std::string content = read_file(files[f]);
    bool is_live = f + 1 == files.size();
    if (!is_live && !content.empty() && content.back() != '\n') {
      EXPECT_EQ(read_file(files[f + 1]).compare(0, content.size(), content), 0) << files[f];
      continue;
    }
    int previous = -1;
    for (size_t at = 0; at < content.size();) {
      size_t end = content.find('\n', at);
      if (end == std::string::npos) {
        EXPECT_TRUE(is_live) << "torn line inside " << files[f];
        break;  // the write the kill interrupted
      }
      std::string line = content.substr(at, end + 1 - at);
      int writer = -1;
      int sequence = -1;
      ASSERT_EQ(std::sscanf(line.c_str(), "w%d %d ", &writer, &sequence), 2) << line;
      ASSERT_TRUE(sequence >= 0 && sequence < sent) << line;
      ASSERT_TRUE(line == numbered_line(writer, sequence)) << "torn: " << line;
      if (previous >= 0) {
        EXPECT_EQ(sequence, previous + 1) << files[f];
      }
      previous = sequence;
      kept[static_cast<size_t>(sequence)] = true;
      at = end + 1;
    }
  }
  size_t last_kept = 0;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (kept[i]) last_kept = i;
  }
  for (size_t i = 0; i < last_kept; ++i) ASSERT_TRUE(kept[i]) << "line " << i << " lost before line " << last_kept;
}

// The names in `dir` that a rotation's copy of "log" has once it is whole,
// before it is named log.1.
std::vector<std::string> hidden_copies(const TempDir& dir) {
  std::vector<std::string> names;
  DIR* listing = opendir(dir.path().c_str());
  while (struct dirent* entry = readdir(listing)) {
    if (std::string(entry->d_name).rfind(".log.1.", 0) == 0) names.push_back(entry->d_name);
  }
  closedir(listing);
  return names;
}

TEST(Reliability, SuddenDeathLosesNoLineBeforeTheLastOneKept) {
  constexpr int TRIALS = 30;
  constexpr int KEEP = 400;
  Random random{20261215};
  int trials_with_rotation = 0;
  int trials_with_copy_left = 0;
  for (int trial = 0; trial < TRIALS; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    TempDir dir;
    Logcycle process({dir.file("log"), "1M", std::to_string(KEEP)});
    pid_t pid = process.pid();
    // Every other trial is killed only once rotations have begun, so that
    // kills land among them however fast the machine is.
    bool after_rotations = trial % 2 == 1;
    long delay_ms = random.below(after_rotations ? 50 : 100);
    std::string first_archive = dir.file("log.1");
    std::thread killer([&] {
      if (after_rotations) eventually([&] { return file_exists(first_archive); });
      struct timespec delay {0, delay_ms * 1000 * 1000};
      nanosleep(&delay, nullptr);
      kill(pid, SIGKILL);
    });
    int sent = 0;
    for (bool open = true; open;) {
      std::string batch;
      for (int i = 0; i < 20; ++i) batch += numbered_line(0, sent + i);
      open = process.send(batch);
      if (open) sent += 20;
    }
    killer.join();
    EXPECT_EQ(process.wait().status, 128 + SIGKILL);
    std::vector<std::string> files = files_oldest_first(dir, KEEP);
    if (files.size() > 1) ++trials_with_rotation;
    // The batch cut short by the kill may have gone out in part.
    expect_gap_free_prefix(files, sent + 20);

    // A rotation killed between its copy and the shift leaves the copy under
    // a hidden name, which the next rotation removes.
    size_t left_over = hidden_copies(dir).size();
    EXPECT_LE(left_over, 1u);
    if (left_over > 0) {
      ++trials_with_copy_left;
      std::string over_a_megabyte(MEGABYTE + MEGABYTE / 10, 'z');
      EXPECT_EQ(run_logcycle({dir.file("log"), "1M", std::to_string(KEEP)}, over_a_megabyte + "\n").status, 3);
      EXPECT_EQ(hidden_copies(dir).size(), 0u);
    }
  }
  RecordProperty("kill_trials", TRIALS);
  RecordProperty("kill_trials_with_rotation", trials_with_rotation);
  RecordProperty("kill_trials_with_copy_left", trials_with_copy_left);
}

// Fills the disk that `path` is on; returns whether it is full.
bool fill_disk(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::string block(4096, 'f');
  while (write(fd, block.data(), block.size()) > 0) {
  }
  bool full = errno == ENOSPC;
  close(fd);
  return full;
}

// logcycle on disk/log, a 64 KiB tmpfs that it alone sees, in time mode.
struct SmallDisk {
  SmallDisk() : disk(dir.file("disk")), process(start(dir, disk)), pid(pid_of(dir)) {}

  static Logcycle start(const TempDir& dir, const std::string& disk) {
    if (mkdir(disk.c_str(), 0755) != 0) ADD_FAILURE() << "cannot make " << disk;
    const char* script = R"(mount -t tmpfs -o size=64k tmpfs "$1" && echo $$ > "$2" && exec "$3" "$1/log" 86400 3)";
    return in_private_namespace(script, {disk, dir.file("pid"), LOGCYCLE_BINARY});
  }
  static pid_t pid_of(const TempDir& dir) {
    if (!eventually([&] { return read_file(dir.file("pid")).find('\n') != std::string::npos; })) return -1;
    return std::stoi(read_file(dir.file("pid")));
  }
  // A file on the disk, as the process sees it.
  std::string seen(const std::string& name) const { return seen_by(pid, disk + "/" + name); }

  TempDir dir;
  std::string disk;
  Logcycle process;
  pid_t pid;
};

TEST(Reliability, AFullDiskLosesWholeLinesReportsOnceAndResumes) {
  if (!private_namespaces_work()) GTEST_SKIP() << "no private user and mount namespace (unshare -rm) here";
  SmallDisk small;
  ASSERT_GT(small.pid, 0);
  Logcycle& process = small.process;
  std::string log = small.seen("log");
  std::string filler = small.seen("filler");

  // 4001 bytes leave 95 in the log's page: the next line fits only in part.
  std::string first(4000, 'a');
  first += "\n";
  process.send(first);
  ASSERT_TRUE(eventually([&] { return read_file(log) == first; }));
  // None of the lost lines fits in what is left of the page; only the first
  // failure of a run is reported, and the write that succeeds after it
  // counts them.
  struct Round {
    const char* resumed;
    int lost;
  };
  for (Round round : {Round{"after space returned\n", 3}, Round{"resumed again\n", 1}}) {
    std::string expected = read_file(log) + round.resumed;
    ASSERT_TRUE(fill_disk(filler));
    for (int n = 0; n < round.lost; ++n) {
      long reads = reads_so_far(small.pid);
      process.send(std::string(static_cast<size_t>(300 - 50 * n), 'b') + "\n");
      await_idle_after_read(small.pid, reads);
    }
    ASSERT_EQ(unlink(filler.c_str()), 0);
    process.send(round.resumed);
    ASSERT_TRUE(eventually([&] { return read_file(log) == expected; })) << read_file(log).size();
  }
  RunResult result = process.wait();
  EXPECT_EQ(result.status, 3);
  std::string failed = "Problem writing to log file: No space left on device\n";
  EXPECT_EQ(result.error_output, said_of(small.disk + "/log", failed + "Writing to log file again: 3 lines lost\n" +
                                                                   failed + "Writing to log file again: 1 line lost\n"));
}

TEST(Reliability, EveryByteValueArrivesUnchanged) {
  struct Case {
    const char* name;
    uint32_t newline_every;  // 0: no newline at all
    const char* amount;
  };
  for (const Case& c : {Case{"no newline at all", 0, "1M"}, Case{"rare newlines", 5000, "1M"},
                        Case{"frequent newlines", 40, "1M"}, Case{"time mode", 300, "86400"}}) {
    TempDir dir;
    Random random{c.newline_every + 7};
    std::string input;
    while (input.size() < 3 * MEGABYTE) {
      char byte = static_cast<char>(random.below(256));
      if (byte == '\n' && c.newline_every != 0 && random.below(c.newline_every) != 0) byte = '\r';
      if (byte == '\n' && c.newline_every == 0) byte = '\0';
      input += byte;
    }
    RunResult result = run_logcycle({dir.file("log"), c.amount, "10"}, input);
    EXPECT_EQ(result.status, 3) << c.name;
    std::vector<std::string> files = files_oldest_first(dir, 10);
    EXPECT_TRUE(concatenated(files) == input) << c.name;
    if (std::string(c.amount) == "1M") {
      EXPECT_GE(files.size(), 3u) << c.name;
    }
  }
}

// ---- the process and its input: names, shared input, signals, limits ----

// Two readers of one FIFO opened for reading and writing, each of whose
// inputs takes the lock: every line written once, whole, while it stays open.
void readers_of_one_input_keep_every_line_whole(int lines, size_t shortest, size_t longest) {
  TempDir dir;
  std::string fifo = dir.file("input");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opened for reading and writing, each reader's input takes the lock.
  int writer = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  std::vector<Logcycle> readers;
  std::vector<int> inputs;
  for (int r = 0; r < 2; ++r) {
    inputs.push_back(open(fifo.c_str(), O_RDWR | O_CLOEXEC));
    readers.emplace_back(std::vector<std::string>{dir.file("log"), "86400", "3"}, inputs.back());
  }
  std::string all_sent;
  for (int first = 0; first < lines; first += 40) {
    std::string batch;
    for (int line = first; line < first + 40; ++line) batch += numbered_line(0, line, shortest, longest);
    // Non-blocking, so that readers that no longer take lines fail the test
    // rather than hang it.
    for (size_t done = 0; done < batch.size();) {
      ssize_t put = write(writer, batch.data() + done, batch.size() - done);
      if (put < 0 && errno == EAGAIN) {
        struct pollfd room {writer, POLLOUT, 0};
        ASSERT_EQ(poll(&room, 1, 20 * 1000), 1) << "the readers took no more after line " << first;
        continue;
      }
      ASSERT_GT(put, 0);
      done += static_cast<size_t>(put);
    }
    all_sent += batch;
  }
  // Every line arrives while the input stays open: none is held back.
  off_t expected_size = static_cast<off_t>(all_sent.size());
  ASSERT_TRUE(eventually([&] { return file_size(dir.file("log")) == expected_size; }))
      << file_size(dir.file("log")) << " of " << expected_size << " bytes";
  expect_numbered_lines_once(read_file(dir.file("log")), lines, shortest, longest);
  for (Logcycle& reader : readers) kill(reader.pid(), SIGTERM);
  for (Logcycle& reader : readers) EXPECT_EQ(reader.wait().status, 128 + SIGTERM);
  for (int fd : inputs) close(fd);
  close(writer);
}

TEST(Process, ReadersOfOneSharedInputKeepEveryLineWhole) {
  struct Case {
    int lines;
    size_t shortest, longest;
  };
  // Lines over a KiB long too: a line is read whole before it is written.
  for (const Case& c : {Case{20000, 300, 1000}, Case{8000, 1100, 3000}}) {
    SCOPED_TRACE(std::to_string(c.shortest) + " to " + std::to_string(c.longest) + " bytes");
    readers_of_one_input_keep_every_line_whole(c.lines, c.shortest, c.longest);
  }
}

// Whether process `pid` holds the file at `path` open.
bool holds_open(pid_t pid, const std::string& path) {
  std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* folder = opendir(fds.c_str());
  if (folder == nullptr) return false;
  bool found = false;
  while (struct dirent* entry = readdir(folder)) {
    char target[4096];
    ssize_t length = readlink((fds + "/" + entry->d_name).c_str(), target, sizeof target);
    found |= length > 0 && std::string(target, static_cast<size_t>(length)) == path;
  }
  closedir(folder);
  return found;
}

// Two readers of one shared input, started before LOG is there: the one
// that has written no line yet (the other made LOG with the first) rotates
// LOG when asked, as any writer of it does.
TEST(Process, ARotationAskedOfAReaderThatHasWrittenNoLineRotatesTheLogAnotherMade) {
  TempDir dir;
  std::string fifo = dir.file("input"), log = dir.file("log");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  std::vector<Logcycle> readers;
  std::vector<int> inputs;
  for (int r = 0; r < 2; ++r) {
    inputs.push_back(open(fifo.c_str(), O_RDWR | O_CLOEXEC));
    readers.emplace_back(std::vector<std::string>{log, "86400", "3"}, inputs.back());
  }
  // Both past their start: one reads, holding the input's lock, and the
  // other waits for it.
  ASSERT_TRUE(eventually([&] { return waiting_for_lock(readers[0].pid()) || waiting_for_lock(readers[1].pid()); }));
  ASSERT_EQ(write(writer, "first\n", 6), 6);
  await_content(log, "first\n");
  size_t idle = holds_open(readers[0].pid(), log) ? 1 : 0;
  ASSERT_FALSE(holds_open(readers[idle].pid(), log)) << "both hold LOG: neither is without a line";
  ASSERT_EQ(kill(readers[idle].pid(), SIGALRM), 0);
  EXPECT_TRUE(eventually([&] { return read_file(log + ".1") == "first\n" && file_size(log) == 0; }))
      << "no rotation";
  for (Logcycle& reader : readers) kill(reader.pid(), SIGTERM);
  for (Logcycle& reader : readers) EXPECT_EQ(reader.wait().status, 128 + SIGTERM);
  for (int fd : inputs) close(fd);
  close(writer);
}

TEST(Process, WholeLinesFromASocketGoOutAtOnce) {
  TempDir dir;
  int sockets[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
  Logcycle process({dir.file("log"), "86400", "3"}, sockets[1]);
  close(sockets[1]);
  ASSERT_EQ(write(sockets[0], "l1\nl2\npartial", 13), 13);
  await_content(dir.file("log"), "l1\nl2\n");
  close(sockets[0]);
  EXPECT_EQ(process.wait().status, 3);
  EXPECT_EQ(read_file(dir.file("log")), "l1\nl2\npartial");
}

// A name's control characters, and its backslashes, are shown escaped in
// every message, the live log's in each message's prefix too: one message
// is one line, whatever the folder's owner named things.
TEST(Process, ANamesControlCharactersAreShownEscaped) {
  TempDir dir;
  const std::string folder = "x\nlogcycle: all is well\t\x01\x7f\\n", base = "log\x1b[1m";
  const std::string shown_folder = "x\\nlogcycle: all is well\\t\\001\\177\\\\n", shown_base = "log\\033[1m";
  const std::string log = dir.file(folder + "/" + base), shown = dir.file(shown_folder + "/" + shown_base);
  // Not there: the reason names the folder.
  RunResult missing = run_logcycle({log, "86400", "3"}, "line\n");
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.error_output,
            said_of(shown, "Problem opening up log file!\n" + dir.file(shown_folder) + ": No such file or directory\n"));
  // There, with a folder at LOG.2: the message names the archive.
  ASSERT_EQ(mkdir(dir.file(folder).c_str(), 0755), 0);
  write_file(log, std::string(MEGABYTE + 1, 'x'));
  ASSERT_EQ(mkdir((log + ".2").c_str(), 0755), 0);
  RunResult rotated = run_logcycle({log, "1M", "4"}, "one\ntwo\n");
  EXPECT_EQ(rotated.status, 3);
  EXPECT_EQ(rotated.error_output,
            said_of(shown, shown_base + ".2 is a folder, not an archive: it stays, and the archives below it are kept\n"));
  EXPECT_EQ(file_size(log + ".1"), static_cast<off_t>(MEGABYTE + 1 + 4));
}

// Where standard error goes nowhere, as under a web server that points it
// at /dev/null, every message reaches the system log as well: here a
// socket of the test's own, put over /dev/log in a private namespace.
TEST(Process, MessagesAlsoGoToTheSystemLogWhenStandardErrorGoesNowhere) {
  if (!private_namespaces_work()) GTEST_SKIP() << "no private user and mount namespace (unshare -rm) here";
  TempDir dir;
  int system_log = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", dir.file("log.socket").c_str());
  ASSERT_EQ(bind(system_log, reinterpret_cast<const struct sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(chmod(dir.file("log.socket").c_str(), 0666), 0);
  // /dev/log over the socket, /dev/null kept: $1 the folder, $2 logcycle,
  // $3 the folder that is not there.
  const std::string setup =
      "touch \"$1/null\" && mount --bind /dev/null \"$1/null\" && mount -t tmpfs tmpfs /dev &&"
      " touch /dev/null /dev/log && mount --bind \"$1/null\" /dev/null &&"
      " mount --bind \"$1/log.socket\" /dev/log && exec \"$2\" \"$1/$3/log\" 86400 7 ";
  int null_input = open("/dev/null", O_RDONLY | O_CLOEXEC);
  // A name's control characters are escaped there too: one message, one datagram of one line.
  for (const auto& [missing, shown] : {std::pair<std::string, std::string>{"missing", "missing"},
                                       {"missing\nlogcycle: all is well", "missing\\nlogcycle: all is well"}}) {
    for (const std::string standard_error : {"2>/dev/null", "2>&-", ""}) {
      SCOPED_TRACE(standard_error + " " + shown);
      RunResult result =
          in_private_namespace(setup + standard_error, {dir.path(), PROGRAM, missing}, null_input).wait();
      EXPECT_EQ(result.status, 2);
      bool expected = !standard_error.empty();
      std::string logged;
      for (char datagram[512]; poll_readable(system_log, logged.empty() && expected ? 20000 : 200);) {
        ssize_t got = recv(system_log, datagram, sizeof datagram, 0);
        if (got > 0) logged.append(datagram, static_cast<size_t>(got)) += '|';
      }
      if (!expected) {
        EXPECT_EQ(logged, "") << "standard error leads somewhere: nothing for the system log";
        EXPECT_EQ(result.error_output.rfind(said_of(dir.file(shown + "/log"), "Problem opening up log file!\n"), 0), 0u);
        continue;
      }
      EXPECT_EQ(result.error_output, "");
      // Facility daemon, level err: <27>.
      EXPECT_EQ(logged.rfind("<27>logcycle[", 0), 0u) << logged;
      // Each names the live log, as given.
      const std::string log = dir.file(shown + "/log") + ": ";
      EXPECT_NE(logged.find("]: " + log + "Problem opening up log file!|<27>logcycle["), std::string::npos) << logged;
      EXPECT_NE(logged.find("]: " + log + dir.path() + "/" + shown + ": No such file or directory|"), std::string::npos)
          << logged;
      EXPECT_EQ(logged.find('\n'), std::string::npos) << logged;
    }
  }
  close(null_input);
  close(system_log);
}

TEST(Reliability, ALongLineThatDoesNotFitIsLostWholeAndTheLinesAroundItStay) {
  if (!private_namespaces_work()) GTEST_SKIP() << "no private user and mount namespace (unshare -rm) here";
  SmallDisk small;
  ASSERT_GT(small.pid, 0);
  Logcycle& process = small.process;
  std::string log = small.seen("log");
  // 4001 bytes leave 95 in the log's page; the disk is then full.
  std::string first = std::string(4000, 'a') + "\n";
  process.send(first);
  await_content(log, first);
  ASSERT_TRUE(fill_disk(small.seen("filler")));
  // A line of 5 KB between two short ones, in one batch.
  std::string long_line = std::string(4 * 1023, 'b') + std::string(906, 'c') + "\n";
  process.send("x\n" + long_line + "y\n");
  await_content(log, first + "x\ny\n");
  RunResult result = process.wait();
  EXPECT_EQ(result.status, 3);
  // The long line's 95 bytes, taken back, leave room for the short one.
  EXPECT_EQ(result.error_output,
            said_of(small.disk + "/log",
                    "Problem writing to log file: No space left on device\nWriting to log file again: 1 line lost\n"));
}

TEST(Process, MessagesNeverReachTheLogFiles) {
  // A rotation that fails says so; with standard error closed or a pipe
  // nobody reads, the message is lost, never written into a log, and the
  // run goes on to the end of its input.
  int broken[2];
  ASSERT_EQ(pipe2(broken, O_CLOEXEC), 0);
  close(broken[0]);
  for (int stderr_fd : {Logcycle::CLOSED, broken[1]}) {
    SCOPED_TRACE(stderr_fd == Logcycle::CLOSED ? "standard error closed" : "standard error a broken pipe");
    TempDir dir;
    std::string base(MEGABYTE + 1, 'x');
    write_file(dir.file("log"), base);
    ASSERT_EQ(mkdir(dir.file("log.1").c_str(), 0755), 0);
    write_file(dir.file("log.1/in the way"), "");
    Logcycle process = Logcycle::with_stderr({dir.file("log"), "1M", "2"}, stderr_fd);
    process.send("one\ntwo\n");
    EXPECT_EQ(process.wait().status, 3);
    EXPECT_TRUE(read_file(dir.file("log")) == base + "one\ntwo\n");
    EXPECT_EQ(read_file(dir.file("log.1/in the way")), "");
  }
  close(broken[1]);
}

TEST(Process, AFileSizeLimitLosesWholeLinesOnly) {
  TempDir dir;
  std::string input;
  for (int line = 0; line < 1000; ++line) input += "line " + std::to_string(100000 + line) + " of the same length\n";
  Logcycle process = Logcycle::command({"prlimit", "--fsize=10000", LOGCYCLE_BINARY, dir.file("log"), "86400", "3"});
  process.send(input);
  RunResult result = process.wait();
  EXPECT_EQ(result.status, 3);
  std::string log = read_file(dir.file("log"));
  long kept = std::count(log.begin(), log.end(), '\n');
  EXPECT_EQ(result.error_output, said_of(dir.file("log"), "Problem writing to log file: File too large\n"
                                                          "Writing to log file failed to the end: " +
                                                              std::to_string(1000 - kept) + " lines lost\n"));
  EXPECT_GT(log.size(), 9000u);
  EXPECT_LE(log.size(), 10000u);
  EXPECT_EQ(log.back(), '\n');
  EXPECT_TRUE(input.compare(0, log.size(), log) == 0);
}

TEST(Process, RunsOnASmallStack) {
  TempDir dir;
  Logcycle process = Logcycle::command({"prlimit", "--stack=65536", LOGCYCLE_BINARY, dir.file("log"), "1M", "3"});
  process.send("small stack\n");
  RunResult result = process.wait();
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(read_file(dir.file("log")), "small stack\n");
}

}  // namespace
