#include "line_pump.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "file_ops.h"
#include "lock_turn.h"
#include "rotate_now_request.h"
#include "test_support.h"

namespace {

// The seconds stand still; the lock's turn and the stop go by the system's
// milliseconds.
Now at_second(uint32_t seconds) { return Now{seconds, monotonic_ms()}; }
Now fixed_clock() { return at_second(1800000000); }

// Lines of 1 to 3000 bytes.
std::string mixed_lines(size_t total) {
  std::string input;
  uint64_t state = 7;
  for (int line = 0; input.size() < total; ++line) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    size_t length = 1 + (state >> 33) % (line % 7 == 0 ? 3000 : 200);
    input += std::string(length - 1, static_cast<char>('a' + line % 26)) + "\n";
  }
  return input;
}

enum class Feed { one_large_write, many_small_writes };

// Runs the pump on `input`, fed from a file in reads as large as the buffer, or through a
// pipe in writes of 1 to 300 bytes, over a folder laid out as `start`.
Files pumped(RotationConfig config, const Files& start, const std::string& input, Feed feed) {
  TempDir dir;
  for (const auto& [name, content] : start) write_file(dir.file(name), content);
  std::string log = dir.file("L");
  config.log_path = log.c_str();
  int input_fd = -1;
  std::thread writer;
  if (feed == Feed::one_large_write) {
    write_file(dir.file("input"), input);
    input_fd = open(dir.file("input").c_str(), O_RDONLY | O_CLOEXEC);
  } else {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
    input_fd = pipe_fds[0];
    writer = std::thread([&input, out = pipe_fds[1]] {
      uint64_t state = 11;
      for (size_t at = 0; at < input.size();) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        size_t chunk = std::min<size_t>(1 + (state >> 33) % 300, input.size() - at);
        if (write(out, input.data() + at, chunk) != static_cast<ssize_t>(chunk)) break;
        at += chunk;
      }
      close(out);
    });
  }
  EXPECT_EQ(pump_lines(config, input_fd, fixed_clock), EXIT_INPUT_DONE);
  if (writer.joinable()) writer.join();
  close(input_fd);
  unlink(dir.file("input").c_str());
  return files_in(dir.path());
}

Files line_by_line(RotationConfig config, const Files& start, const std::string& input) {
  TempDir dir;
  for (const auto& [name, content] : start) write_file(dir.file(name), content);
  std::string log = dir.file("L");
  config.log_path = log.c_str();
  {
    LineByLinePump reference(config);
    reference.lines(fixed_clock().seconds, input);
  }
  return files_in(dir.path());
}

struct RotationPointCase {
  const char* name;
  int32_t threshold;
  int32_t keep_count;
  Files start;
  int32_t period_seconds = 0;  // time mode with -s: a period the clock never ends
};

TEST(LinePump, BatchesRotateWhereLineByLineWritingWould) {
  std::string input = mixed_lines(300 * 1024);
  std::string over(12000, 'o');
  for (const RotationPointCase& c : {
           RotationPointCase{"threshold 1000", 1000, 400, {}},
           RotationPointCase{"threshold 4096", 4096, 200, {}},
           RotationPointCase{"threshold 10000, archives there", 10000, 50, {{"L.1", "old 1"}, {"L.2", "old 2"}}},
           RotationPointCase{"over the threshold at start", 10000, 50, {{"L", over}}},
           RotationPointCase{"count 3: archives fall off", 4096, 3, {}},
           RotationPointCase{"count 1 never rotates", 1000, 1, {{"L", over}}},
           RotationPointCase{"time mode with -s, over it at start", 4096, 200, {{"L", over}}, 86400},
       }) {
    RotationConfig config{nullptr, c.period_seconds, c.threshold, c.keep_count};
    Files expected = line_by_line(config, c.start, input);
    EXPECT_GE(expected.size(), c.keep_count == 1 ? 1u : 3u) << c.name;
    for (Feed feed : {Feed::one_large_write, Feed::many_small_writes}) {
      EXPECT_TRUE(pumped(config, c.start, input, feed) == expected)
          << c.name << (feed == Feed::one_large_write ? ", one large write" : ", many small writes");
    }
  }
}

TEST(LinePump, TimeModeRotatesBeforeTheBatchOfANewPeriod) {
  TempDir dir;
  std::string log = dir.file("L");
  write_file(log, "from an earlier period\n");
  RotationConfig config{log.c_str(), 60, 0, 3};
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  static std::atomic<uint32_t> now;  // read by the pump's thread
  now = 1800000000 / 60 * 60;
  std::thread pump([&] { EXPECT_EQ(pump_lines(config, pipe_fds[0], [] { return at_second(now.load()); }), EXIT_INPUT_DONE); });
  ASSERT_EQ(write(pipe_fds[1], "one\ntwo\n", 8), 8);
  ASSERT_TRUE(eventually([&] { return read_file(log).size() == 31; }));
  now += 60;
  ASSERT_EQ(write(pipe_fds[1], "three\nfour\n", 11), 11);
  close(pipe_fds[1]);
  pump.join();
  close(pipe_fds[0]);
  EXPECT_EQ(read_file(log + ".1"), "from an earlier period\none\ntwo\n");
  EXPECT_EQ(read_file(log), "three\nfour\n");
}

// How often thread `tid` of this process has gone to sleep.
long sleeps_of(pid_t tid) {
  std::string status = read_file("/proc/self/task/" + std::to_string(tid) + "/status");
  size_t at = status.find("voluntary_ctxt_switches:");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + std::strlen("voluntary_ctxt_switches:"));
}

// The lock's turn goes by the clock the pump is given: while its
// milliseconds stand still the lock is kept from line to line, however often
// the turn's timer breaks a read off (each wakes the pump's thread once);
// the first decision LOCK_TURN_MS after the take, a tick's here, lets it go.
TEST(LinePump, TheLocksTurnGoesByThePumpsClock) {
  TempDir dir;
  std::string log = dir.file("L");
  RotationConfig config{log.c_str(), 86400, 0, 3};
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  static std::atomic<long long> now_ms;  // read by the pump's thread
  now_ms = 50000;
  std::atomic<pid_t> pump_tid{0};
  std::thread pump([&] {
    pump_tid = gettid();
    EXPECT_EQ(pump_lines(config, pipe_fds[0], [] { return Now{1800000000, now_ms.load()}; }),
              EXIT_INPUT_DONE);
  });
  // Watched by its size alone: a descriptor of the log closed here would
  // drop the pump's lock.
  ASSERT_EQ(write(pipe_fds[1], "one\n", 4), 4);
  ASSERT_TRUE(eventually([&] { return file_size(log) == 4; }));
  long sleeps = sleeps_of(pump_tid);
  ASSERT_GE(sleeps, 0);
  // Five sleeps: the timer has ticked more than once, had the turn ended.
  ASSERT_TRUE(eventually([&] { return sleeps_of(pump_tid) >= sleeps + 5 || !holding_lock(getpid(), log); }, 60));
  EXPECT_TRUE(holding_lock(getpid(), log)) << "kept while the clock stands still";
  now_ms += LOCK_TURN_MS - 1;
  sleeps = sleeps_of(pump_tid);
  ASSERT_EQ(write(pipe_fds[1], "two\n", 4), 4);
  // Asleep after the line, and woken once more since.
  ASSERT_TRUE(eventually([&] { return file_size(log) == 8 && sleeps_of(pump_tid) >= sleeps + 2; }, 60));
  EXPECT_TRUE(holding_lock(getpid(), log)) << "kept within the turn";
  now_ms += 1;
  EXPECT_TRUE(eventually([&] { return !holding_lock(getpid(), log); }, 60)) << "let go at the turn's end";
  ASSERT_EQ(write(pipe_fds[1], "three\n", 6), 6);
  close(pipe_fds[1]);
  pump.join();
  close(pipe_fds[0]);
  EXPECT_EQ(read_file(log), "one\ntwo\nthree\n");
}

// A rotation asked for whose lock is waited for across a boundary is
// stamped with the second it is made in, in the new period: so it stands
// for the new period's rotation, and the new period's first line makes no
// second one.
TEST(LinePump, ARotationAskedForIsStampedWhenMadeNotWhenAsked) {
  TempDir dir;
  std::string log = dir.file("L");
  RotationConfig config{log.c_str(), 60, 0, 5};
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  constexpr uint32_t PERIOD_START = 1800000000 / 60 * 60;
  static std::atomic<uint32_t> now;  // read by the pump's thread
  now = PERIOD_START + 10;
  std::thread pump([&] { EXPECT_EQ(pump_lines(config, pipe_fds[0], [] { return at_second(now.load()); }), EXIT_INPUT_DONE); });
  ASSERT_EQ(write(pipe_fds[1], "old\n", 4), 4);
  ASSERT_TRUE(eventually([&] { return file_size(log) == 4; }));
  OtherWriter other(log);
  ASSERT_TRUE(other.has_it()) << "the pump let the lock go at its turn's end";
  note_rotate_now_request(real_time_ns());
  // Its read broken off, as by SIGALRM; again until it waits, as a wake
  // that comes before the read has begun breaks nothing off.
  ASSERT_TRUE(eventually([&] {
    (void)pthread_kill(pump.native_handle(), SIGRTMIN);  // a thread that lives: cannot fail
    return waiting_for_lock(getpid());
  }));
  now = PERIOD_START + 60 + 5;
  other.let_go();
  ASSERT_TRUE(eventually([&] { return file_size(log + ".1") == 4; }));
  EXPECT_EQ(first_archive_mtime_of(log), PERIOD_START + 60 + 5);
  ASSERT_EQ(write(pipe_fds[1], "new\n", 4), 4);
  close(pipe_fds[1]);
  pump.join();
  close(pipe_fds[0]);
  EXPECT_EQ(files_in(dir.path()), (Files{{"L", "new\n"}, {"L.1", "old\n"}}));
}

// Whether a thread of this process sleeps in the system call `number`
// (7: poll), as /proc shows it.
bool a_thread_asleep_in(long number) {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return false;
  bool found = false;
  while (struct dirent* entry = readdir(tasks)) {
    if (found || entry->d_name[0] == '.') continue;
    std::string task = std::string("/proc/self/task/") + entry->d_name;
    std::string stat = read_file(task + "/stat");
    size_t name_end = stat.rfind(')');
    bool asleep = name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] == 'S';
    found = asleep && std::atol(read_file(task + "/syscall").c_str()) == number;
  }
  closedir(tasks);
  return found;
}

// Sends `bytes` and waits until they have been read and noted: the pipe is
// empty and the thread that reads ahead is back in its poll.
void send_and_await_read(int pipe_write, int pipe_read, const std::string& bytes) {
  ASSERT_EQ(write(pipe_write, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ASSERT_TRUE(eventually([&] {
    int unread = -1;
    return ioctl(pipe_read, FIONREAD, &unread) == 0 && unread == 0 && a_thread_asleep_in(7);
  }));
}

// Another process holds the lock across a boundary: the lines read before
// it go into the archive of the period that ended, those read after it
// into the new one, whenever the pump gets to write them.
TEST(LinePump, LinesReadBeforeABoundaryGoBeforeItsRotationHoweverLongTheLockIsWaitedFor) {
  TempDir dir;
  std::string log = dir.file("L");
  RotationConfig config{log.c_str(), 60, 0, 5};
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  constexpr uint32_t PERIOD_START = 1800000000 / 60 * 60;
  static std::atomic<uint32_t> now;  // read by the pump's thread and the one that reads ahead
  now = PERIOD_START + 10;
  std::thread pump([&] { EXPECT_EQ(pump_lines(config, pipe_fds[0], [] { return at_second(now.load()); }), EXIT_INPUT_DONE); });
  ASSERT_EQ(write(pipe_fds[1], "old\n", 4), 4);
  ASSERT_TRUE(eventually([&] { return file_size(log) == 4; }));
  OtherWriter other(log);
  ASSERT_TRUE(other.has_it()) << "the pump let the lock go at its turn's end";
  now = PERIOD_START + 50;
  ASSERT_EQ(write(pipe_fds[1], "waiting\n", 8), 8);
  ASSERT_TRUE(eventually([&] { return waiting_for_lock(getpid()); }));
  send_and_await_read(pipe_fds[1], pipe_fds[0], "before\n");
  now = PERIOD_START + 60 + 5;
  send_and_await_read(pipe_fds[1], pipe_fds[0], "after\n");
  other.let_go();
  close(pipe_fds[1]);
  pump.join();
  close(pipe_fds[0]);
  EXPECT_EQ(files_in(dir.path()), (Files{{"L", "after\n"}, {"L.1", "old\nwaiting\nbefore\n"}}));
}

}  // namespace

namespace {

// Every path that asks for a rotation carries out all of its steps: the
// archives are compressed while the pump runs (with -z), and the size is
// read again, so that the next line, which the size a rotation left
// behind would have found past the size, rotates nothing more.
struct RotationPathCase {
  const char* name;
  int32_t period_seconds;
  int32_t size_threshold;  // with SIGALRM, below the one line it archives
  bool asked;              // SIGALRM
  bool compress;
};

void PrintTo(const RotationPathCase& c, std::ostream* out) { *out << c.name << (c.compress ? ", -z" : ""); }

class RotationPaths : public ::testing::TestWithParam<RotationPathCase> {};

// The milliseconds stand still: the lock is kept from batch to batch, and
// with it any size the pump counts.
std::atomic<uint32_t> path_now{0};  // read by the pump's thread
Now path_clock() { return Now{path_now.load(), 50000}; }

// Asks for a rotation now, as SIGALRM does, at `asked_ns`, and breaks the
// pump's wait off until `done` holds.
template <typename Done>
bool ask_rotation(std::thread& pump, long long asked_ns, Done done) {
  note_rotate_now_request(asked_ns);
  return eventually([&] {
    (void)pthread_kill(pump.native_handle(), SIGRTMIN);  // a thread that lives: cannot fail
    return done();
  });
}

TEST_P(RotationPaths, CarryOutEveryStep) {
  const RotationPathCase& c = GetParam();
  TempDir dir;
  std::string log = dir.file("L");
  write_file(log + ".1", "old 1\n");
  RotationConfig config{log.c_str(), c.period_seconds, c.size_threshold, 5, c.compress};
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  constexpr uint32_t PERIOD_START = 1800000000 / 60 * 60;
  path_now = PERIOD_START + 10;
  std::thread pump([&] { EXPECT_EQ(pump_lines(config, pipe_fds[0], path_clock), EXIT_INPUT_DONE); });
  std::string line(599, 'a');
  line += '\n';
  ASSERT_EQ(write(pipe_fds[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ASSERT_TRUE(eventually([&] { return file_size(log) == 600; }));
  std::string archived = line;
  if (c.asked) {
    // Past the burst's second after L.1 was put in place, as by the test.
    ASSERT_TRUE(ask_rotation(pump, real_time_ns() + 2 * ROTATE_NOW_BURST_NS, [&] { return file_size(log) == 0; }));
  } else {
    if (c.period_seconds == 60) {
      path_now += 60;  // the next line is the new period's
    } else {
      // 1200 bytes: the next line finds the live log past its size.
      ASSERT_EQ(write(pipe_fds[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
      ASSERT_TRUE(eventually([&] { return file_size(log) == 1200; }));
      archived += line;
    }
    // One batch: the rotation comes before its first line, and the size
    // that its last line finds is the one read again.
    std::string batch = line + "tail\n";
    ASSERT_EQ(write(pipe_fds[1], batch.data(), batch.size()), static_cast<ssize_t>(batch.size()));
  }
  ASSERT_TRUE(eventually([&] { return read_file(log + ".1") == archived; }));
  std::string second = c.compress ? log + ".2.gz" : log + ".2";
  EXPECT_TRUE(eventually([&] { return file_exists(second); }))
      << "L.2 " << (c.compress ? "compressed while running" : "plain");
  if (c.compress) {
    EXPECT_TRUE(eventually([&] { return !file_exists(log + ".2"); }));
  }
  if (c.asked) {
    ASSERT_EQ(write(pipe_fds[1], "tail\n", 5), 5);
  }
  close(pipe_fds[1]);
  pump.join();
  close(pipe_fds[0]);
  EXPECT_EQ(read_file(log + ".1"), archived) << "rotated again: the size was not read again";
  std::string live = c.asked ? "tail\n" : line + "tail\n";
  EXPECT_EQ(read_file(log), live);
  std::string kept_first = c.compress ? gunzip(read_file(second)) : read_file(second);
  EXPECT_EQ(kept_first, "old 1\n");
}

INSTANTIATE_TEST_SUITE_P(Paths, RotationPaths,
                         ::testing::Values(RotationPathCase{"size", 0, 1000, false, false},
                                           RotationPathCase{"size", 0, 1000, false, true},
                                           RotationPathCase{"period", 60, 0, false, false},
                                           RotationPathCase{"period", 60, 0, false, true},
                                           RotationPathCase{"-s size", 86400, 1000, false, false},
                                           RotationPathCase{"-s size", 86400, 1000, false, true},
                                           RotationPathCase{"SIGALRM, -s", 86400, 599, true, false},
                                           RotationPathCase{"SIGALRM, -s", 86400, 599, true, true}));

}  // namespace
