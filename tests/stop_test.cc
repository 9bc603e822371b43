// The stop: the reading rules after a stop signal, and what the real
// binary writes when stopped.
#include "stop.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "input_queue.h"
#include "read_ahead.h"
#include "signals.h"
#include "test_support.h"

namespace {

constexpr size_t MEGABYTE = 1 << 20;

void sleep_ms(long ms) {
  struct timespec pause {ms / 1000, ms % 1000 * 1000000};
  nanosleep(&pause, nullptr);
}

// The rule on a clock the test drives: the signal came at 5 s.
TEST(StopRule, QuietSecondFromTheLastByteOrTheSignalTenSecondsAtMostASecondSignalAtOnceWaitingInputNotQuiet) {
  struct Case {
    const char* what;
    int signals;
    long long last_byte_ms;
    long long now_ms;
    long wait_ms;
    bool no_read;
    bool over_with_input_waiting;
    bool over_when_quiet;
  };
  const Case cases[] = {
      {"no stop: no limit", 0, 0, 5000, -1, false, false, false},
      {"at the signal, a quiet second", 1, 0, 5000, 1000, false, false, false},
      {"being woken does not start it over", 1, 0, 5400, 600, false, false, false},
      {"a byte before the signal counts from the signal", 1, 4900, 5400, 600, false, false, false},
      {"a byte counts from its time", 1, 5600, 5600, 1000, false, false, false},
      {"quiet one ms before the second ends", 1, 5600, 6599, 1, false, false, false},
      {"quiet for a second", 1, 5600, 6600, 0, false, false, true},
      {"the limit comes before the quiet second", 1, 14800, 14800, 200, false, false, false},
      {"ten seconds after the signal", 1, 14999, 15000, 0, true, true, true},
      {"one ms before ten seconds", 1, 14999, 14999, 1, false, false, false},
      {"a second signal", 2, 5100, 5100, 0, true, true, true},
  };
  for (const Case& c : cases) {
    StopState stop;
    stop.count = c.signals;
    stop.signal = c.signals > 0 ? SIGTERM : 0;
    stop.first_at_ms = c.signals > 0 ? 5000 : 0;
    EXPECT_EQ(stop_wait_ms(stop, c.last_byte_ms, c.now_ms), c.wait_ms) << c.what;
    EXPECT_EQ(stop_allows_no_read(stop, c.now_ms), c.no_read) << c.what;
    EXPECT_EQ(reading_over(stop, c.last_byte_ms, c.now_ms, true), c.over_with_input_waiting) << c.what;
    EXPECT_EQ(reading_over(stop, c.last_byte_ms, c.now_ms, false), c.over_when_quiet) << c.what;
  }
}

TEST(Stop, WritesEverythingTheWriterHandedOverWhileTheLockIsHeld) {
  TempDir dir;
  LockedFile held(dir.file("log"));
  ASSERT_TRUE(held.locked());
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  Logcycle process({dir.file("log"), "1024M", "3"}, pipe_fds[0]);
  close(pipe_fds[0]);
  // More than the pipe holds: some waits in the pipe, some in memory.
  std::string sent;
  for (int line = 0; sent.size() < 4 * MEGABYTE; ++line) sent += numbered_line(0, line);
  ASSERT_EQ(write(pipe_fds[1], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
  kill(process.pid(), SIGTERM);
  held.release();
  EXPECT_EQ(process.wait().status, 128 + SIGTERM);  // the input stays open: it ends when quiet
  close(pipe_fds[1]);
  EXPECT_TRUE(read_file(dir.file("log")) == sent) << file_size(dir.file("log")) << " of " << sent.size();
}

TEST(Stop, LinesAfterTheSignalAreWrittenUntilTheInputEnds) {
  TempDir dir;
  Logcycle process({dir.file("log"), "86400", "3"});
  process.send("before\n");
  await_content(dir.file("log"), "before\n");
  kill(process.pid(), SIGTERM);
  process.send("last words\n");
  process.send("and the very last\n");
  EXPECT_EQ(process.wait().status, 128 + SIGTERM);
  EXPECT_EQ(read_file(dir.file("log")), "before\nlast words\nand the very last\n");
}

// Quiet after the signal with a line unfinished: it ends without the
// input's end, and leaves the unfinished line out.
TEST(Stop, AQuietInputEndsItAndAnUnfinishedLineIsLeftOut) {
  for (int stop : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(stop));
    TempDir dir;
    Logcycle process({dir.file("log"), "86400", "3"});
    process.send("whole\nunfinished");
    await_content(dir.file("log"), "whole\n");
    long reads = reads_so_far(process.pid());
    await_idle_after_read(process.pid(), reads - 1);
    kill(process.pid(), stop);
    ASSERT_TRUE(eventually([&] { return has_ended(process.pid()); }));
    EXPECT_EQ(process.wait().status, 128 + stop);
    EXPECT_EQ(read_file(dir.file("log")), "whole\n");
  }
}

// Sends `count` stop signals, each once the one before has been taken.
void send_stops(pid_t pid, int count) {
  for (int sent = 0; sent < count; ++sent) {
    kill(pid, SIGTERM);
    ASSERT_TRUE(eventually([&] { return !signal_pending(pid, SIGTERM); }));
  }
}

// A writer that never pauses long, of long lines that it writes in parts:
// logcycle keeps reading until ten seconds after the signal, or a second
// signal; the line arriving then is left out, and the log ends with whole
// lines only.
TEST(Stop, AWriterThatNeverPausesKeepsItAliveTenSecondsAtMostOrUntilASecondSignalAndNoLineIsSplit) {
  struct Case {
    int signals;
    size_t line_length;
  };
  constexpr int MOST_LINES = 1 << 20;
  for (const Case& c : {Case{1, 10000}, Case{2, 70000}}) {
    SCOPED_TRACE(std::to_string(c.signals) + " signals, lines of " + std::to_string(c.line_length));
    TempDir dir;
    Logcycle process({dir.file("log"), "1024M", "3"});
    std::atomic<bool> gone{false};
    std::thread writer([&] {
      for (int line = 0; line < MOST_LINES; ++line) {
        std::string text = numbered_line(0, line, c.line_length, c.line_length + 1);
        for (size_t at = 0; at < text.size(); at += 1000) {
          if (!process.send(text.substr(at, 1000))) {
            gone = true;
            return;
          }
          struct timespec pause {0, 100 * 1000};
          nanosleep(&pause, nullptr);
        }
      }
    });
    ASSERT_TRUE(eventually([&] { return file_size(dir.file("log")) > static_cast<off_t>(MEGABYTE); }));
    long long start = monotonic_ms();
    send_stops(process.pid(), c.signals);
    ASSERT_TRUE(eventually([&] { return gone.load(); }, 60));
    long long took = monotonic_ms() - start;
    writer.join();
    EXPECT_EQ(process.wait().status, 128 + SIGTERM);
    if (c.signals == 1) {
      EXPECT_GE(took, STOP_LIMIT_MS) << "it kept reading for ten seconds";
    }
    std::string log = read_file(dir.file("log"));
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), '\n') << "the last line split";
    expect_numbered_lines_once(log, MOST_LINES, c.line_length, c.line_length + 1);
  }
}

// A writer that dribbles an unfinished line, a byte at a time, never quiet
// for a second: it cannot hold the stop open. Reading ends at the limit, or
// at once at a second signal, and the unfinished line is left out.
TEST(Stop, AWriterThatDribblesALineCannotHoldTheStopOpen) {
  for (int signals : {1, 2}) {
    SCOPED_TRACE(std::to_string(signals) + " signals");
    TempDir dir;
    Logcycle process({dir.file("log"), "86400", "3"});
    process.send("whole\nunfin");
    await_content(dir.file("log"), "whole\n");
    send_stops(process.pid(), signals);
    // Thirty seconds of bytes, each 0.2 s after the last.
    for (int byte = 0; byte < 150 && !has_ended(process.pid()); ++byte) {
      if (!process.send("x")) break;
      sleep_ms(200);
    }
    ASSERT_TRUE(has_ended(process.pid())) << "the dribbling writer held the stop open";
    EXPECT_EQ(process.wait().status, 128 + SIGTERM);
    EXPECT_EQ(read_file(dir.file("log")), "whole\n");
  }
}

// Lines that wait in the input are not quiet: a line that its writer
// finished within the quiet second, while the pump was held up by another
// writer's lock, is written once the lock is free, however long that took.
TEST(Stop, WhatWaitsInTheInputIsNotQuiet) {
  TempDir dir;
  std::string fifo = dir.file("input");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  int input = open(fifo.c_str(), O_RDWR | O_CLOEXEC);  // shared: read by the pump alone, never ahead
  LockedFile held(dir.file("log"));
  ASSERT_TRUE(held.locked());
  Logcycle process({dir.file("log"), "86400", "3"}, input);
  close(input);
  ASSERT_EQ(write(writer, "first\nsecond, be", 16), 16);
  ASSERT_TRUE(eventually([&] { return waiting_for_lock(process.pid()); }));
  kill(process.pid(), SIGTERM);
  ASSERT_EQ(write(writer, "gun before\n", 11), 11);
  sleep_ms(STOP_QUIET_MS + 500);  // at least the quiet second: a slower machine only waits longer
  held.release();
  ASSERT_TRUE(eventually([&] { return has_ended(process.pid()); }));
  EXPECT_EQ(process.wait().status, 128 + SIGTERM);
  EXPECT_EQ(read_file(dir.file("log")), "first\nsecond, begun before\n");
  close(writer);
}

int thread_count(pid_t pid) {
  std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("Threads:");
  return at == std::string::npos ? 0 : std::stoi(status.substr(at + 8));
}

// The ten seconds after a stop count from the signal: with the pump held
// past them, no read comes after it is free, and all that was read goes
// out, in whole lines.
TEST(Stop, TheTenSecondsCountFromTheSignal) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer runs a handler only when the thread next enters its runtime, not while "
                  "it waits for a lock: the signal's time would be taken when the lock is free";
#endif
  TempDir dir;
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  Logcycle process({dir.file("log"), "1024M", "3"}, fds[0]);
  close(fds[0]);
  await_waiting_for_input(process.pid());
  int threads_reading = thread_count(process.pid());
  // Held from before the first line: the writer cannot be done before the
  // lock is, whichever goes faster.
  LockedFile held(dir.file("log"));
  ASSERT_TRUE(held.locked());
  std::string lines;
  for (int line = 0; lines.size() < 80 * MEGABYTE; ++line) lines += numbered_line(0, line, 100, 140);
  std::atomic<size_t> sent{0};
  std::thread writer([&] {  // never stops, while logcycle reads, in writes that split lines
    for (size_t at = 0; at < lines.size();) {
      ssize_t put = write(fds[1], lines.data() + at, std::min<size_t>(65521, lines.size() - at));
      if (put <= 0) return;
      at += static_cast<size_t>(put);
      sent = at;
    }
  });
  ASSERT_TRUE(eventually([&] { return waiting_for_lock(process.pid()); }));
  kill(process.pid(), SIGTERM);
  // Reading over, the read-ahead thread ends.
  ASSERT_TRUE(eventually([&] { return thread_count(process.pid()) < threads_reading; }, 60));
  size_t sent_at_release = sent;
  held.release();
  ASSERT_TRUE(eventually([&] { return has_ended(process.pid()); }, 120));
  writer.join();  // its next write failed: the reader has gone
  close(fds[1]);
  EXPECT_EQ(process.wait().status, 128 + SIGTERM);
  std::string log = read_file(dir.file("log"));
  EXPECT_LE(log.size(), sent_at_release) << "read after the ten seconds";
  EXPECT_GT(log.size(), MEGABYTE);
  EXPECT_TRUE(lines.compare(0, log.size(), log) == 0) << "not what was sent";
  EXPECT_EQ(log.back(), '\n') << "the last line split";
}

// A stop that waits for a lock another process holds, past the ten
// seconds, says who holds it, once; it still writes every line it read.
TEST(Stop, AStopThatWaitsForAnotherProcesssLockSaysWhoHoldsIt) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer runs a handler only when the thread next enters its runtime, not while "
                  "it waits for a lock: the signal's time would be taken when the lock is free";
#endif
  TempDir dir;
  std::string said = dir.file("stderr");
  int stderr_fd = open(said.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  Logcycle process = Logcycle::with_stderr({dir.file("log"), "86400", "3"}, stderr_fd);
  close(stderr_fd);
  await_waiting_for_input(process.pid());
  LockedFile held(dir.file("log"));
  ASSERT_TRUE(held.locked());
  process.send("held up\n");
  ASSERT_TRUE(eventually([&] { return waiting_for_lock(process.pid()); }));
  kill(process.pid(), SIGTERM);
  std::string expected = said_of(dir.file("log"), "Waiting to stop: process " + std::to_string(getpid()) +
                                                      " holds the lock on " + dir.file("log") + "\n");
  EXPECT_TRUE(eventually([&] { return read_file(said) == expected; }, 60)) << read_file(said);
  held.release();
  EXPECT_EQ(process.wait().status, 128 + SIGTERM);
  EXPECT_EQ(read_file(said), expected) << "said once";
  EXPECT_EQ(read_file(dir.file("log")), "held up\n");
}

// Signals that the parent blocked stay blocked in a process it starts: a
// stop signal must still come, and break off the read of a quiet input
// while the reader thread reads for a pump held up.
TEST(Stop, SignalsBlockedByTheParentStillStopAQuietInput) {
  TempDir dir;
  sigset_t blocked, before;
  sigemptyset(&blocked);
  for (int signal_number : {SIGALRM, SIGTERM, SIGIO}) sigaddset(&blocked, signal_number);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &before), 0);
  Logcycle process({dir.file("log"), "86400", "3"});
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &before, nullptr), 0);
  await_waiting_for_input(process.pid());
  {
    LockedFile held(dir.file("log"));
    ASSERT_TRUE(held.locked());
    process.send("held up\n");
    ASSERT_TRUE(eventually([&] { return waiting_for_lock(process.pid()); }));
    kill(process.pid(), SIGTERM);
  }
  // The input stays open and quiet: it ends all the same.
  ASSERT_TRUE(eventually([&] { return has_ended(process.pid()); }));
  EXPECT_EQ(process.wait().status, 128 + SIGTERM);
  EXPECT_EQ(read_file(dir.file("log")), "held up\n");
}

TEST(Stop, ASignalIgnoredAtStartStaysIgnored) {
  for (const char* name : {"HUP", "INT"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    std::string script = std::string("trap '' ") + name + "; exec \"$0\" \"$1\" 86400 3";
    Logcycle process = Logcycle::command({"sh", "-c", script, LOGCYCLE_BINARY, dir.file("log")});
    process.send("one\n");
    await_content(dir.file("log"), "one\n");
    kill(process.pid(), std::strcmp(name, "HUP") == 0 ? SIGHUP : SIGINT);
    EXPECT_TRUE(process.send("two\n"));
    await_content(dir.file("log"), "one\ntwo\n");
    RunResult result = process.wait();
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(read_file(dir.file("log")), "one\ntwo\n");
  }
}

// A reader of shared input that waits for its turn at the input, which
// another reader holds, waits as a read does: SIGALRM rotates meanwhile, a
// quiet input ends it by the stop's rule, and with input waiting a second
// signal does. What waits in the input stays there for the other readers.
TEST(Stop, AReaderWaitingForItsTurnAtSharedInputRotatesOnSigalrmAndStopsByTheRule) {
  for (int signals : {1, 2}) {
    SCOPED_TRACE(signals == 1 ? "one signal, the input quiet" : "two signals, input waiting");
    TempDir dir;
    std::string fifo = dir.file("input");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    LockedFile other_reader(fifo);  // holds the input's lock, as a reader blocked in its read does
    ASSERT_TRUE(other_reader.locked());
    write_file(dir.file("log"), "before\n");
    int input = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    Logcycle process({dir.file("log"), "86400", "3"}, input);
    // Kept open: closing any descriptor of the FIFO lets the test's lock go.
    ASSERT_TRUE(eventually([&] { return waiting_for_lock(process.pid()); }));
    ASSERT_EQ(kill(process.pid(), SIGALRM), 0);
    ASSERT_TRUE(eventually([&] { return read_file(dir.file("log.1")) == "before\n" && file_size(dir.file("log")) == 0; }))
        << "no rotation";
    std::string waiting = signals == 2 ? "for the other readers\n" : "";
    ASSERT_EQ(write(writer, waiting.data(), waiting.size()), static_cast<ssize_t>(waiting.size()));
    send_stops(process.pid(), signals);
    ASSERT_TRUE(eventually([&] { return has_ended(process.pid()); })) << "the wait for the input ignored the stop";
    EXPECT_EQ(process.wait().status, 128 + SIGTERM);
    int unread = 0;
    ASSERT_EQ(ioctl(writer, FIONREAD, &unread), 0);
    EXPECT_EQ(static_cast<size_t>(unread), waiting.size());
    close(input);
    close(writer);
  }
}

// Two readers of one FIFO opened for reading and writing, held up by the
// live log's lock: neither reads ahead, so what they have not written stays
// in the FIFO for any reader; once the lock is free, every line comes once.
TEST(Stop, SharedInputIsNotReadAheadWhileTheReadersAreHeldUp) {
  TempDir dir;
  std::string fifo = dir.file("input");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fcntl(writer, F_SETPIPE_SZ, 1 << 20), 1 << 20);
  LockedFile held(dir.file("log"));
  ASSERT_TRUE(held.locked());
  std::vector<Logcycle> readers;
  std::vector<int> inputs;
  for (int r = 0; r < 2; ++r) {
    inputs.push_back(open(fifo.c_str(), O_RDWR | O_CLOEXEC));
    readers.emplace_back(std::vector<std::string>{dir.file("log"), "86400", "3"}, inputs.back());
  }
  constexpr int LINES = 1200;  // about 780 KB: the FIFO holds it all
  std::string sent;
  for (int line = 0; line < LINES; ++line) sent += numbered_line(0, line, 300, 1000);
  ASSERT_EQ(write(writer, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
  // One waits for the live log's lock with a read taken, the other for the
  // input's: neither reads on.
  ASSERT_TRUE(eventually([&] { return waiting_for_lock(readers[0].pid()) && waiting_for_lock(readers[1].pid()); }));
  int unread = 0;
  ASSERT_EQ(ioctl(writer, FIONREAD, &unread), 0);
  EXPECT_GE(static_cast<size_t>(unread), sent.size() - 2 * SHARED_READ);
  held.release();
  ASSERT_TRUE(eventually([&] { return file_size(dir.file("log")) == static_cast<off_t>(sent.size()); }));
  expect_numbered_lines_once(read_file(dir.file("log")), LINES, 300, 1000);
  for (Logcycle& reader : readers) kill(reader.pid(), SIGTERM);
  for (Logcycle& reader : readers) EXPECT_EQ(reader.wait().status, 128 + SIGTERM);
  for (int fd : inputs) close(fd);
  close(writer);
}

}  // namespace
