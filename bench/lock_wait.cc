// Runs WRITERS copies of a command on one live log, each fed LINES lines of
// INPUT as fast as it takes them, and meanwhile takes the live log's lock
// itself again and again, as another writer would; prints the longest it
// waited for the lock, in seconds. Run with a threshold that the live log
// does not reach, so that no rotation's copy holds the lock.
#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

double now_seconds() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

bool set_lock(int fd, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  return fcntl(fd, F_SETLKW, &lock) == 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s WRITERS INPUT LOG COMMAND [ARG...]\n", argv[0]);
    return 1;
  }
  int writers = std::atoi(argv[1]);
  std::string input;
  {
    FILE* file = std::fopen(argv[2], "r");
    if (file == nullptr) return 1;
    char block[65536];
    for (size_t got; (got = std::fread(block, 1, sizeof block, file)) > 0;) input.append(block, got);
    std::fclose(file);
  }
  std::vector<pid_t> children;
  std::vector<std::thread> feeders;
  std::atomic<int> feeding{0};
  for (int w = 0; w < writers; ++w) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return 1;
    pid_t child = fork();
    if (child == 0) {
      dup2(pipe_fds[0], 0);
      close(pipe_fds[0]);
      close(pipe_fds[1]);
      execvp(argv[4], argv + 4);
      _exit(127);
    }
    close(pipe_fds[0]);
    children.push_back(child);
    ++feeding;
    feeders.emplace_back([&input, &feeding, out = pipe_fds[1]] {
      for (int pass = 0; pass < 2; ++pass) {
        for (size_t at = 0; at < input.size();) {
          ssize_t put = write(out, input.data() + at, input.size() - at);
          if (put <= 0) break;
          at += static_cast<size_t>(put);
        }
      }
      close(out);
      --feeding;
    });
  }
  // Waits for the live log, then takes its lock in turn with the writers.
  int log = -1;
  while ((log = open(argv[3], O_RDWR | O_CLOEXEC)) < 0) usleep(1000);
  double longest = 0;
  int turns = 0;
  while (feeding > 0) {
    double asked = now_seconds();
    if (!set_lock(log, F_WRLCK)) break;
    double waited = now_seconds() - asked;
    if (waited > longest) longest = waited;
    ++turns;
    set_lock(log, F_UNLCK);
    usleep(5000);
  }
  for (std::thread& feeder : feeders) feeder.join();
  for (pid_t child : children) waitpid(child, nullptr, 0);
  std::printf("%.3f %d\n", longest, turns);
  return 0;
}
