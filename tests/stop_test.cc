// The stop: the reading rules after a stop signal, and what the real
// binary writes when stopped.
#include "stop.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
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

// Sends `count` stop signals, each once the one before has been taken.
void send_stops(pid_t pid, int count) {
  for (int sent = 0; sent < count; ++sent) {
    kill(pid, SIGTERM);
    ASSERT_TRUE(eventually([&] { return !signal_pending(pid, SIGTERM); }));
  }
}

int thread_count(pid_t pid) {
  std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("Threads:");
  return at == std::string::npos ? 0 : std::stoi(status.substr(at + 8));
}

// The milliseconds of a pump's clock, in a file it maps: the test moves them.
class DrivenClock {
 public:
  explicit DrivenClock(const std::string& path) : path_(path) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ftruncate(fd, sizeof(long long)) != 0) return;
    void* mapped = mmap(nullptr, sizeof(long long), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (mapped != MAP_FAILED) ms_ = static_cast<std::atomic<long long>*>(mapped);
  }
  ~DrivenClock() {
    if (ms_ != nullptr) munmap(ms_, sizeof(long long));
  }
  const std::string& path() const { return path_; }
  bool made() const { return ms_ != nullptr; }
  void set(long long ms) { ms_->store(ms); }

 private:
  std::string path_;
  std::atomic<long long>* ms_ = nullptr;
};

constexpr long long SIGNAL_AT_MS = 50000;  // the driven clock when the stop comes

// How often the threads of `pid` have gone to sleep, all together.
long sleeps_of(pid_t pid) {
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* listing = opendir(tasks.c_str());
  if (listing == nullptr) return -1;
  long sleeps = 0;
  while (struct dirent* entry = readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    std::string status = read_file(tasks + "/" + entry->d_name + "/status");
    size_t at = status.find("voluntary_ctxt_switches:");
    if (at != std::string::npos) sleeps += std::atol(status.c_str() + at + std::strlen("voluntary_ctxt_switches:"));
  }
  closedir(listing);
  return sleeps;
}

// Waits until `pid` has been woken a few times since now: each stop tick
// has it decide again, on the clock as it stands.
void await_ticks(pid_t pid) {
  long sleeps = sleeps_of(pid);
  ASSERT_TRUE(eventually([&] { return sleeps_of(pid) >= sleeps + 4 || has_ended(pid); }, 60));
}

// Sends `bytes` and waits until the pump has read them and sits idle again,
// so that they came at the clock's time as it stands.
void send_read(Logcycle& pump, const std::string& bytes) {
  long reads = reads_so_far(pump.pid());
  ASSERT_TRUE(pump.send(bytes));
  await_idle_after_read(pump.pid(), reads);
}

// The stop's rule as the pump keeps it, on a clock the test drives, from a
// signal at SIGNAL_AT_MS: it reads on while input comes, until the input has
// been quiet for a second or ten seconds have passed, and a second signal
// ends it at once; a line still arriving then is left out.
TEST(Stop, TheQuietSecondAndTheTenSecondsGoByThePumpsClock) {
  struct Case {
    const char* what;
    std::string before;                                      // sent before the signal
    int signals;
    std::vector<std::pair<long long, std::string>> after;  // ms after the signal, bytes
    long long running_until_ms;                              // -1: ends at once
    std::string log;
  };
  std::vector<std::pair<long long, std::string>> dribble;
  for (long long ms = 500; ms < STOP_LIMIT_MS; ms += 500) dribble.push_back({ms, "x"});
  const Case cases[] = {
      {"a quiet second after the signal", "whole\nunfinished", 1, {}, STOP_QUIET_MS - 1, "whole\n"},
      {"the quiet second counts from the last byte", "", 1, {{400, "late\n"}}, 400 + STOP_QUIET_MS - 1, "late\n"},
      {"a dribbled line holds it ten seconds at most", "whole\nunfin", 1, dribble, STOP_LIMIT_MS - 1, "whole\n"},
      {"a second signal ends it at once", "whole\nunfin", 2, {}, -1, "whole\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    DrivenClock clock(dir.file("clock"));
    ASSERT_TRUE(clock.made());
    clock.set(SIGNAL_AT_MS);
    Logcycle pump = Logcycle::command({DRIVEN_PUMP_BINARY, clock.path(), dir.file("log"), "86400", "3"});
    if (c.before.empty()) {
      await_waiting_for_input(pump.pid());
    } else {
      send_read(pump, c.before);
    }
    send_stops(pump.pid(), c.signals);
    await_ticks(pump.pid());  // the stop seen, on the clock as it stands
    for (const auto& [ms, bytes] : c.after) {
      clock.set(SIGNAL_AT_MS + ms);
      send_read(pump, bytes);
    }
    if (c.running_until_ms >= 0) {
      clock.set(SIGNAL_AT_MS + c.running_until_ms);
      await_ticks(pump.pid());
      EXPECT_FALSE(has_ended(pump.pid())) << "ended before " << c.running_until_ms + 1 << " ms";
      clock.set(SIGNAL_AT_MS + c.running_until_ms + 1);
    }
    ASSERT_TRUE(eventually([&] { return has_ended(pump.pid()); }, 60)) << "still reading";
    EXPECT_EQ(pump.wait().status, 128 + SIGTERM);
    EXPECT_EQ(read_file(dir.file("log")), c.log);
  }
}

// Another process holds the lock through the stop: the thread reads on for
// the pump by the stop's rule, on the pump's clock, so the ten seconds count
// from the signal and nothing sent after them is read; past them the pump
// says who holds the lock, once, and waits for it as long as that takes,
// and then writes every line it read.
TEST(Stop, WhileAnotherProcessHoldsTheLockTheTenSecondsCountFromTheSignalAndItSaysWhoHoldsIt) {
  TempDir dir;
  DrivenClock clock(dir.file("clock"));
  ASSERT_TRUE(clock.made());
  clock.set(SIGNAL_AT_MS);
  Logcycle pump = Logcycle::command({DRIVEN_PUMP_BINARY, clock.path(), dir.file("log"), "86400", "3"});
  await_waiting_for_input(pump.pid());
  int threads_reading = thread_count(pump.pid());
  LockedFile held(dir.file("log"));
  ASSERT_TRUE(held.locked());
  ASSERT_TRUE(pump.send("held up\n"));
  ASSERT_TRUE(eventually([&] { return waiting_for_lock(pump.pid()); }));
  send_stops(pump.pid(), 1);
  await_ticks(pump.pid());  // the stop seen, on the clock as it stands
  std::string read;
  for (long long ms = 500; ms < STOP_LIMIT_MS; ms += 500) {
    clock.set(SIGNAL_AT_MS + ms);
    std::string line = "at " + std::to_string(ms) + "\n";
    ASSERT_TRUE(pump.send(line));
    // Read while the pump waits: what a read took goes out, whenever the
    // clock moves on.
    ASSERT_TRUE(eventually([&] {
      int unread = -1;
      return ioctl(pump.input_fd(), FIONREAD, &unread) == 0 && unread == 0;
    }));
    read += line;
  }
  EXPECT_GE(thread_count(pump.pid()), threads_reading) << "reading ended early";
  clock.set(SIGNAL_AT_MS + STOP_LIMIT_MS);
  ASSERT_TRUE(eventually([&] { return thread_count(pump.pid()) < threads_reading; }, 60)) << "still reading";
  ASSERT_TRUE(pump.send("too late\n"));
  await_ticks(pump.pid());
  held.release();
  ASSERT_TRUE(eventually([&] { return has_ended(pump.pid()); }, 60));
  RunResult result = pump.wait();
  EXPECT_EQ(result.status, 128 + SIGTERM);
  EXPECT_EQ(read_file(dir.file("log")), "held up\n" + read);
  std::string said = "Waiting to stop: process " + std::to_string(getpid()) + " holds the lock on " + dir.file("log");
  size_t at = result.error_output.find(said);
  EXPECT_NE(at, std::string::npos) << result.error_output;
  EXPECT_EQ(result.error_output.find(said, at + 1), std::string::npos) << "said more than once";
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

// Anyone who may read the live log may take a read lock on it, which no
// writer takes: the wait for it names its holder at once, and a second stop
// ends it while the lock is still held, telling the lines not written.
TEST(Stop, AReadLockIsNamedAtOnceAndASecondStopEndsTheWaitForIt) {
  TempDir dir;
  std::string said = dir.file("stderr");
  int stderr_fd = open(said.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  Logcycle process = Logcycle::with_stderr({dir.file("log"), "86400", "3"}, stderr_fd);
  close(stderr_fd);
  await_waiting_for_input(process.pid());
  write_file(dir.file("log"), "");
  int reader = open(dir.file("log").c_str(), O_RDONLY | O_CLOEXEC);
  struct flock read_lock {};
  read_lock.l_type = F_RDLCK;
  read_lock.l_whence = SEEK_SET;
  ASSERT_EQ(fcntl(reader, F_SETLK, &read_lock), 0);
  process.send("held up\nand this\n");
  std::string named = "Waiting for the lock on " + dir.file("log") + ": process " + std::to_string(getpid()) +
                      " holds a read lock\n";
  ASSERT_TRUE(eventually([&] { return read_file(said).find(named) != std::string::npos; })) << read_file(said);
  // Named before the wait begins: the wait, then the stops.
  ASSERT_TRUE(eventually([&] { return waiting_for_lock(process.pid()); }));
  kill(process.pid(), SIGTERM);
  ASSERT_TRUE(eventually([&] { return !signal_pending(process.pid(), SIGTERM); }));
  kill(process.pid(), SIGTERM);
  EXPECT_TRUE(eventually([&] { return has_ended(process.pid()); })) << "still waiting for the read lock";
  EXPECT_TRUE(holding_lock(getpid(), dir.file("log"))) << "the read lock was let go meanwhile";
  close(reader);
  EXPECT_EQ(process.wait().status, 128 + SIGTERM);
  std::string output = read_file(said);
  EXPECT_EQ(output.find(named), output.rfind(named)) << "said more than once: " << output;
  EXPECT_NE(output.find("Stopped waiting for the lock on " + dir.file("log") + ": 2 lines not written\n"),
            std::string::npos)
      << output;
  EXPECT_EQ(read_file(dir.file("log")), "");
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
