// Runs the real binary while its pump is held up (the live log's lock held
// elsewhere, a long rotation): the input keeps being read. And what a stop
// signal writes.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/statvfs.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "input.h"
#include "test_support.h"

namespace {

constexpr size_t MEGABYTE = 1 << 20;

double seconds_since(const struct timespec& start) {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec - start.tv_sec) + static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

struct timespec monotonic_now() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

void sleep_ms(long ms) {
  struct timespec pause {ms / 1000, ms % 1000 * 1000000};
  nanosleep(&pause, nullptr);
}

// A writer that must not block, as a web server's logger: it writes whole
// lines without blocking, and where the input is full it waits until the
// logger has taken some (a web server would drop them). What it could hand
// over while the pump was held up shows what was read ahead.
struct NonBlockingWriter {
  explicit NonBlockingWriter(int fd) : fd(fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

  // Hands over `total` bytes; false when the logger took nothing for a minute.
  bool hand_over(size_t total) {
    for (int sequence = 0; sent.size() < total;) {
      std::string chunk;
      while (chunk.size() < 3900) chunk += numbered_line(0, sequence++, 100, 140);
      while (write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
        if (errno != EAGAIN) return false;
        struct pollfd room {fd, POLLOUT, 0};
        if (poll(&room, 1, 60000) != 1) return false;
      }
      sent += chunk;
    }
    return true;
  }

  int fd;
  std::string sent;
};

// What a pipe holds at most, widened: more than this handed over means the
// rest was read ahead.
constexpr size_t PIPE_AT_MOST = MEGABYTE;

enum class Channel { pipe, socket };

// Standard input for logcycle and the writer's end: a pipe or a socketpair.
bool open_channel(Channel channel, int (&fds)[2]) {
  if (channel == Channel::pipe) return pipe2(fds, O_CLOEXEC) == 0;
  return socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0;
}

// The live log's lock held elsewhere: megabytes are handed over meanwhile,
// through a pipe and through a socket alike, and the log is then exactly
// what was sent.
TEST(ReadAhead, WhileTheLockIsHeldElsewhereTheWriterHandsOverMegabytes) {
  for (Channel channel : {Channel::pipe, Channel::socket}) {
    SCOPED_TRACE(channel == Channel::pipe ? "a pipe" : "a socket");
    TempDir dir;
    int fds[2];
    ASSERT_TRUE(open_channel(channel, fds));
    Logcycle process({dir.file("log"), "1024M", "3"}, fds[0]);
    close(fds[0]);
    await_waiting_for_input(process.pid());
    NonBlockingWriter writer(fds[1]);
    {
      LockedFile held(dir.file("log"));
      ASSERT_TRUE(held.locked());
      ASSERT_TRUE(writer.hand_over(8 * PIPE_AT_MOST)) << writer.sent.size() << " bytes handed over";
      EXPECT_TRUE(waiting_for_lock(process.pid()));
    }
    close(fds[1]);
    EXPECT_EQ(process.wait().status, 3);
    std::string log = read_file(dir.file("log"));
    EXPECT_TRUE(log == writer.sent) << log.size() << " of " << writer.sent.size();
  }
}

// A live log of 300 MB, over the threshold: the second batch rotates it,
// and the copy takes a while on a file system that does not share blocks.
bool large_live_log(const TempDir& dir, std::string& reason) {
  struct statvfs disk {};
  if (statvfs(dir.path().c_str(), &disk) != 0 || disk.f_bavail * disk.f_frsize < 1500 * MEGABYTE) {
    reason = "less than 1.5 GB free for a 300 MB live log and its copy";
    return false;
  }
  std::string block(MEGABYTE, 'x');
  block.back() = '\n';
  int fd = open(dir.file("log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  for (int mb = 0; mb < 300; ++mb) {
    if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) break;
  }
  close(fd);
  return file_size(dir.file("log")) == static_cast<off_t>(300 * MEGABYTE);
}

TEST(ReadAhead, ALongRotationKeepsEveryLineInOrder) {
  TempDir dir;
  std::string reason;
  if (!large_live_log(dir, reason)) GTEST_SKIP() << reason;
  std::string before = read_file(dir.file("log"));
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  Logcycle process({dir.file("log"), "100M", "2"}, fds[0]);
  close(fds[0]);
  await_waiting_for_input(process.pid());
  NonBlockingWriter writer(fds[1]);
  ASSERT_TRUE(writer.hand_over(8 * PIPE_AT_MOST));
  close(fds[1]);
  EXPECT_EQ(process.wait().status, 3);
  std::string kept = read_file(dir.file("log.1")) + read_file(dir.file("log"));
  EXPECT_TRUE(kept == before + writer.sent) << kept.size() << " of " << before.size() + writer.sent.size();
}

TEST(ReadAhead, AWriterThatBlocksFillsMemoryOnlyToTheLimit) {
  TempDir dir;
  LockedFile held(dir.file("log"));
  ASSERT_TRUE(held.locked());
  std::string line(1000, 'q');
  line += '\n';
  constexpr size_t TOTAL = 100 * MEGABYTE;
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  Logcycle process({dir.file("log"), "1024M", "2"}, pipe_fds[0]);
  close(pipe_fds[0]);
  std::atomic<size_t> sent{0};
  size_t total = TOTAL / line.size() * line.size();
  std::thread writer([&] {
    for (size_t done = 0; done < total; done += line.size()) {
      if (write(pipe_fds[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) return;
      sent = done + line.size();
    }
    close(pipe_fds[1]);
  });
  // The writer stops once the memory and the pipe are full.
  size_t last = 0;
  for (int check = 0; check < 600; ++check) {
    sleep_ms(200);
    size_t now = sent;
    if (now == last && now > 48 * MEGABYTE) break;
    last = now;
  }
  EXPECT_LT(sent.load(), total);
  long peak = peak_resident_kib(process.pid());
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(peak, 72 * 1024) << "KiB";  // a sanitizer's own memory comes on top
#endif
  RecordProperty("peak_resident_kib_at_the_limit", static_cast<int>(peak));
  held.release();
  writer.join();
  EXPECT_EQ(process.wait().status, 3);
  std::string log = read_file(dir.file("log"));
  ASSERT_EQ(log.size(), total);
  for (size_t at = 0; at < total; at += line.size()) {
    ASSERT_EQ(log.compare(at, line.size(), line), 0) << "at " << at;
  }
}

// ---- stop signals ----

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
  sleep_ms(300);
  process.send("and the very last\n");
  EXPECT_EQ(process.wait().status, 128 + SIGTERM);
  EXPECT_EQ(read_file(dir.file("log")), "before\nlast words\nand the very last\n");
}

TEST(Stop, StopSignalsWhileWaitingForInputKeepAnUnfinishedLine) {
  for (int stop : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(stop));
    TempDir dir;
    Logcycle process({dir.file("log"), "86400", "3"});
    process.send("whole\nunfinished");
    await_content(dir.file("log"), "whole\n");
    long reads = reads_so_far(process.pid());
    await_idle_after_read(process.pid(), reads - 1);
    kill(process.pid(), stop);
    // Quiet from here on: it ends without the input's end.
    ASSERT_TRUE(eventually([&] { return read_file(dir.file("log")) == "whole\nunfinished"; }));
    EXPECT_EQ(process.wait().status, 128 + stop);
  }
}

// A writer that keeps writing, a line every 50 ms, until logcycle is gone.
TEST(Stop, AWriterThatNeverStopsKeepsItAliveTenSecondsAtMostOrUntilASecondSignal) {
  for (int signals : {1, 2}) {
    SCOPED_TRACE(signals);
    TempDir dir;
    Logcycle process({dir.file("log"), "86400", "3"});
    std::atomic<bool> gone{false};
    std::thread writer([&] {
      for (int line = 0; process.send("line " + std::to_string(line) + "\n"); ++line) sleep_ms(50);
      gone = true;
    });
    ASSERT_TRUE(eventually([&] { return file_size(dir.file("log")) > 0; }));
    struct timespec start = monotonic_now();
    for (int sent = 0; sent < signals; ++sent) {
      kill(process.pid(), SIGTERM);
      sleep_ms(100);
    }
    ASSERT_TRUE(eventually([&] { return gone.load(); }, 30));
    double took = seconds_since(start);
    writer.join();
    EXPECT_EQ(process.wait().status, 128 + SIGTERM);
    if (signals == 1) {
      EXPECT_GT(took, 5.0) << "it kept reading for a while";
      EXPECT_LT(took, 15.0);
    } else {
      EXPECT_LT(took, 5.0) << "the second signal ends it at once";
    }
    std::string log = read_file(dir.file("log"));
    EXPECT_EQ(log.back(), '\n');
  }
}

// The ten seconds after a stop count from the signal: with the pump held
// past them, no read comes after it is free, and all that was read goes
// out, a line cut by the stop too.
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
  // Held from before the first line: the writer cannot be done before the
  // lock is, whichever goes faster.
  LockedFile held(dir.file("log"));
  ASSERT_TRUE(held.locked());
  std::string lines;
  for (int line = 0; lines.size() < 80 * MEGABYTE; ++line) lines += numbered_line(0, line, 100, 140);
  std::atomic<size_t> sent{0};
  std::thread writer([&] {  // never stops, while logcycle reads
    for (size_t at = 0; at < lines.size();) {
      ssize_t put = write(fds[1], lines.data() + at, std::min<size_t>(65536, lines.size() - at));
      if (put <= 0) return;
      at += static_cast<size_t>(put);
      sent = at;
    }
  });
  ASSERT_TRUE(eventually([&] { return waiting_for_lock(process.pid()); }));
  kill(process.pid(), SIGTERM);
  sleep_ms(12000);
  size_t sent_at_release = sent;
  held.release();
  ASSERT_TRUE(eventually([&] { return has_ended(process.pid()); }, 120));
  writer.join();  // its next write failed: the reader has gone
  close(fds[1]);
  EXPECT_EQ(process.wait().status, 128 + SIGTERM);
  std::string log = read_file(dir.file("log"));
  EXPECT_LE(log.size(), sent_at_release) << "read after the ten seconds";
  EXPECT_GT(log.size(), MEGABYTE);
  EXPECT_TRUE(lines.compare(0, log.size(), log) == 0) << "not what was sent";  // its last line unfinished
}

// Signals that the parent blocked stay blocked in a process it starts: a
// stop signal must still come, and break off the read of a quiet input
// while the reader thread reads for a pump held up.
TEST(Stop, SignalsBlockedByTheParentStillStopAQuietInput) {
  TempDir dir;
  sigset_t blocked, before;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGALRM);
  sigaddset(&blocked, SIGTERM);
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
  // Each reader takes one read at most, then waits for the lock.
  ASSERT_TRUE(eventually([&] { return waiting_for_lock(readers[0].pid()) || waiting_for_lock(readers[1].pid()); }));
  sleep_ms(200);
  int unread = 0;
  ASSERT_EQ(ioctl(writer, FIONREAD, &unread), 0);
  EXPECT_GE(static_cast<size_t>(unread), sent.size() - 2 * (LONGEST_WHOLE_LINE + MIN_READ));
  held.release();
  ASSERT_TRUE(eventually([&] { return file_size(dir.file("log")) == static_cast<off_t>(sent.size()); }));
  expect_numbered_lines_once(read_file(dir.file("log")), LINES, 300, 1000);
  for (Logcycle& reader : readers) kill(reader.pid(), SIGTERM);
  for (Logcycle& reader : readers) EXPECT_EQ(reader.wait().status, 128 + SIGTERM);
  for (int fd : inputs) close(fd);
  close(writer);
}

}  // namespace
