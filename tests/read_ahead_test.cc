// Runs the real binary while its pump is held up (the live log's lock held
// elsewhere, a long rotation): the input keeps being read.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "read_ahead.h"
#include "test_support.h"

namespace {

constexpr size_t MEGABYTE = 1 << 20;

void sleep_ms(long ms) {
  struct timespec pause {ms / 1000, ms % 1000 * 1000000};
  nanosleep(&pause, nullptr);
}

// A writer that must not block, as a web server's logger: it writes whole
// lines without blocking, and where the input is full it waits until the
// logger has taken some (a web server would drop them). What it could hand
// over while the pump was held up shows what was read ahead.
struct NonBlockingWriter {
  explicit NonBlockingWriter(int writer_fd) : fd(writer_fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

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
      ASSERT_TRUE(writer.hand_over(8 * PIPE_AT_MOST))
          << "the pipe stayed full while another process held the lock: nothing was read ahead ("
          << writer.sent.size() << " bytes handed over)";
      // Reading ahead begins before the pump's wait for the lock does.
      EXPECT_TRUE(eventually([&] { return waiting_for_lock(process.pid()); }));
    }
    close(fds[1]);
    EXPECT_EQ(process.wait().status, 3);
    std::string log = read_file(dir.file("log"));
    EXPECT_TRUE(log == writer.sent) << log.size() << " of " << writer.sent.size();
  }
}

bool on_path(const char* tool) {
  std::string command = std::string("command -v ") + tool + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// Whether the child of `parent` holds a file of `dir` that has no name yet:
// the copy that a rotation makes before it names it LOG.1.
bool copy_begun(pid_t parent, const TempDir& dir) {
  std::string children = read_file("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
  std::string fds = "/proc/" + std::to_string(std::atoi(children.c_str())) + "/fd";
  DIR* listing = opendir(fds.c_str());
  if (listing == nullptr) return false;
  bool found = false;
  while (struct dirent* entry = readdir(listing)) {
    char target[PATH_MAX] = "";
    ssize_t length = readlink((fds + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    if (length > 0) found |= std::string(target, static_cast<size_t>(length)).rfind(dir.path() + "/#", 0) == 0;
  }
  closedir(listing);
  return found;
}

// A rotation whose copy the kernel is slow to make (strace holds the first
// copy_file_range back until the test lets it go): meanwhile the writer
// hands over megabytes, and every line is kept in order.
TEST(ReadAhead, WhileARotationCopiesTheWriterHandsOverMegabytes) {
  if (!on_path("strace")) GTEST_SKIP() << "strace is not installed";
  TempDir dir;
  std::string before(17 * MEGABYTE, 'x');  // over the threshold, which what follows stays under
  before += '\n';
  write_file(dir.file("log"), before);
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  Logcycle traced = Logcycle::command({"strace", "-f", "-qq", "-o", "/dev/null", "--seccomp-bpf", "-e",
                                       "trace=copy_file_range", "-e",
                                       "inject=copy_file_range:delay_enter=600000000:when=1", LOGCYCLE_BINARY,
                                       dir.file("log"), "16M", "2"},
                                      fds[0]);
  close(fds[0]);
  ASSERT_EQ(write(fds[1], "first\n", 6), 6);
  await_content(dir.file("log"), before + "first\n");
  ASSERT_EQ(write(fds[1], "second\n", 7), 7);  // over the threshold: the copy begins, and waits
  ASSERT_TRUE(eventually([&] { return copy_begun(traced.pid(), dir); }));
  NonBlockingWriter writer(fds[1]);
  bool handed_over = writer.hand_over(8 * PIPE_AT_MOST);
  bool copy_over = file_exists(dir.file("log.1"));
  kill(traced.pid(), SIGKILL);  // strace ends, the kernel lets logcycle go, and the copy goes on
  close(fds[1]);
  (void)traced.wait();  // until logcycle, which shares its standard error, has ended too
  ASSERT_TRUE(handed_over) << "the pipe stayed full while the rotation copied: nothing was read ahead ("
                           << writer.sent.size() << " bytes handed over)";
  EXPECT_FALSE(copy_over) << "the copy was over too soon to tell";
  EXPECT_TRUE(read_file(dir.file("log.1")) == before + "first\n");
  std::string log = read_file(dir.file("log"));
  EXPECT_TRUE(log == "second\n" + writer.sent) << log.size() << " of " << 7 + writer.sent.size();
}

// A compressed archive named while the disk is slow to remove the plain one
// (strace holds the first unlinkat back until the test lets it go): the
// writer hands over megabytes meanwhile, and every line is kept in order.
TEST(ReadAhead, WhileACompressedArchiveIsNamedTheWriterHandsOverMegabytes) {
  if (!on_path("strace")) GTEST_SKIP() << "strace is not installed";
  TempDir dir;
  std::string archive;
  for (int line = 0; archive.size() < MEGABYTE; ++line) archive += numbered_line(1, line, 100, 140);
  write_file(dir.file("log"), "");
  write_file(dir.file("log.2"), archive);
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  Logcycle traced = Logcycle::command({"strace", "-f", "-qq", "-o", "/dev/null", "--seccomp-bpf", "-e",
                                       "trace=unlinkat", "-e", "inject=unlinkat:delay_enter=600000000:when=1",
                                       LOGCYCLE_BINARY, "-z", dir.file("log"), "86400", "5"},
                                      fds[0]);
  close(fds[0]);
  // Named: the removal of the plain one comes next, and waits.
  ASSERT_TRUE(eventually([&] { return file_exists(dir.file("log.2.gz")); }, 60));
  NonBlockingWriter writer(fds[1]);
  bool handed_over = writer.hand_over(8 * PIPE_AT_MOST);
  bool removed = !file_exists(dir.file("log.2"));
  kill(traced.pid(), SIGKILL);  // strace ends, and the kernel lets logcycle go
  close(fds[1]);
  (void)traced.wait();  // until logcycle, which shares its standard error, has ended too
  ASSERT_TRUE(handed_over) << "the pipe stayed full while the plain archive was removed: nothing was read ahead ("
                           << writer.sent.size() << " bytes handed over)";
  EXPECT_FALSE(removed) << "the removal was over too soon to tell";
  EXPECT_TRUE(gunzip(read_file(dir.file("log.2.gz"))) == archive);
  std::string log = read_file(dir.file("log"));
  EXPECT_TRUE(log == writer.sent) << log.size() << " of " << writer.sent.size();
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
  // The writer is held up once the memory and the pipe are full.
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

// The thread's wait for input fails (its poll is refused: the process may
// open fewer descriptors than it polls): reading is over as when a read
// fails, said, and what came is written; no wait that fails is taken up
// again for ever.
TEST(ReadAhead, AWaitForInputThatFailsEndsReadingAsAFailedReadDoes) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "LeakSanitizer opens files of its own as the process ends, which the limit on descriptors "
                  "refuses: the run would fail for that";
#endif
  TempDir dir;
  std::string log = dir.file("log");
  Logcycle logcycle({log, "86400", "5"});
  ASSERT_TRUE(logcycle.send("one\n"));
  await_content(log, "one\n");
  // Two descriptors at most, from now on: the thread's poll watches three.
  struct rlimit two {2, 2};
  ASSERT_EQ(prlimit(logcycle.pid(), RLIMIT_NOFILE, &two, nullptr), 0) << std::strerror(errno);
  // A rotation hands reading over to the thread.
  ASSERT_EQ(kill(logcycle.pid(), SIGALRM), 0);
  bool ended = eventually([&] { return has_ended(logcycle.pid()); }, 60);
  if (!ended) (void)kill(logcycle.pid(), SIGKILL);
  ASSERT_TRUE(ended) << "still waiting for input";
  RunResult result = logcycle.wait();
  EXPECT_EQ(result.status, 3);
  EXPECT_NE(result.error_output.find("Problem reading piped input: Invalid argument"), std::string::npos)
      << result.error_output;
  EXPECT_EQ(read_file(log), "one\n");
}

}  // namespace
