// The stop: the reading rules after a stop signal, in a child process of
// its own, and what the real binary writes when stopped.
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

#include "input_queue.h"
#include "read_ahead.h"
#include "test_support.h"

namespace {

constexpr size_t MEGABYTE = 1 << 20;

void sleep_ms(long ms) {
  struct timespec pause {ms / 1000, ms % 1000 * 1000000};
  nanosleep(&pause, nullptr);
}

// Waits until the monotonic clock has moved on by `ms`.
void let_time_pass(long ms) {
  for (long long until = monotonic_ms() + ms; monotonic_ms() < until;) sleep_ms(1);
}

// In a child process, which a stop signal may not leave behind in this one;
// it fails with the number of the first check that did not hold.
TEST(StopRules, TheQuietTimeCountsFromTheLastByteOrTheSignal) {
  EXPECT_EQ(in_child([] {
              catch_stop_signals();
              if (read_wait_ms(0) != -1) return 1;  // no stop: no limit
              raise(SIGTERM);
              long first = read_wait_ms(0);
              if (first <= 0 || first > STOP_QUIET_MS) return 2;
              // Being woken does not start the quiet time over.
              let_time_pass(200);
              long later = read_wait_ms(0);
              if (later > first - 200 || later <= 0) return 3;
              // A byte that came counts from its time.
              if (read_wait_ms(monotonic_ms()) < later + 150) return 4;
              let_time_pass(later + 10);
              if (read_wait_ms(0) != 0) return 5;  // quiet since the signal
              if (finish_wait_ms(0) != 0) return 6;
              return 0;  // the ten seconds: Stop.AWriterThatNeverStops...
            }),
            0);
  EXPECT_EQ(in_child([] {
              catch_stop_signals();
              raise(SIGINT);
              raise(SIGHUP);  // a second stop: at once
              if (stop_signal() != SIGINT || stop_count() != 2) return 1;
              return read_wait_ms(monotonic_ms()) == 0 ? 0 : 2;
            }),
            0);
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
  for (int stop : {SIGTERM, SIGINT, SIGHUP}) {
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

// A writer that never pauses long, of long lines that it writes in parts:
// logcycle keeps reading until ten seconds after the signal, or a second
// signal; the line arriving then is read to its end, and the log ends with
// whole lines only.
TEST(Stop, AWriterThatNeverStopsKeepsItAliveTenSecondsAtMostOrUntilASecondSignalAndNoLineIsCut) {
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
    for (int sent = 0; sent < c.signals; ++sent) kill(process.pid(), SIGTERM);
    ASSERT_TRUE(eventually([&] { return gone.load(); }, 60));
    long long took = monotonic_ms() - start;
    writer.join();
    EXPECT_EQ(process.wait().status, 128 + SIGTERM);
    if (c.signals == 1) {
      EXPECT_GE(took, STOP_LONGEST_MS) << "it kept reading for ten seconds";
    }
    std::string log = read_file(dir.file("log"));
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), '\n') << "the last line cut";
    expect_numbered_lines_once(log, MOST_LINES, c.line_length, c.line_length + 1);
  }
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
  std::thread writer([&] {  // never stops, while logcycle reads, in writes that cut lines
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
  EXPECT_EQ(log.back(), '\n') << "the last line cut";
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
