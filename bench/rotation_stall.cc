// How long a rotation holds the live log: with LOG already over the size
// threshold, sends logcycle two lines; the second one rotates LOG and is
// written only after the rotation has let go of the lock. Prints the seconds
// from sending that line to seeing it alone in the live log. COUNT, 2 by
// default, is the count of files logcycle keeps; PROGRAM, when given, is
// handed each archive (-p).
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

double now() {
  struct timespec clock {};
  clock_gettime(CLOCK_MONOTONIC, &clock);
  return static_cast<double>(clock.tv_sec) + static_cast<double>(clock.tv_nsec) / 1e9;
}

off_t size_of(const char* path) {
  struct stat status {};
  return stat(path, &status) == 0 ? status.st_size : -1;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 3 || argc > 5) {
    std::fprintf(stderr, "usage: %s LOGCYCLE LOG [COUNT [PROGRAM]]\n", argv[0]);
    return 1;
  }
  const char* count = argc >= 4 ? argv[3] : "2";
  const char* program = argc == 5 ? argv[4] : nullptr;
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return 1;
  pid_t child = fork();
  if (child == 0) {
    dup2(pipe_fds[0], 0);
    close(pipe_fds[1]);
    if (program != nullptr) {
      execl(argv[1], argv[1], "-p", program, argv[2], "1M", count, static_cast<char*>(nullptr));
    } else {
      execl(argv[1], argv[1], argv[2], "1M", count, static_cast<char*>(nullptr));
    }
    _exit(127);
  }
  close(pipe_fds[0]);
  const char first[] = "first line, never checked\n";
  const char second[] = "second line, after the rotation\n";
  off_t before = size_of(argv[2]);
  if (write(pipe_fds[1], first, sizeof first - 1) < 0) return 1;
  while (size_of(argv[2]) != before + static_cast<off_t>(sizeof first - 1)) usleep(100);

  double start = now();
  if (write(pipe_fds[1], second, sizeof second - 1) < 0) return 1;
  while (size_of(argv[2]) != static_cast<off_t>(sizeof second - 1)) {
    struct timespec step {0, 20 * 1000};
    nanosleep(&step, nullptr);
  }
  double stall = now() - start;
  close(pipe_fds[1]);
  waitpid(child, nullptr, 0);
  std::printf("%.4f\n", stall);
  return 0;
}
