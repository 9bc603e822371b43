// Runs a command with a file fed to it through a pipe; prints the wall time
// in seconds and the command's maximum resident memory in KiB.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

int main(int argc, char* argv[]) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s INPUT COMMAND [ARG...]\n", argv[0]);
    return 1;
  }
  int input = open(argv[1], O_RDONLY | O_CLOEXEC);
  int pipe_fds[2];
  if (input < 0 || pipe2(pipe_fds, O_CLOEXEC) != 0) return 1;
  struct timespec start {};
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t child = fork();
  if (child == 0) {
    dup2(pipe_fds[0], 0);
    execvp(argv[2], argv + 2);
    _exit(127);
  }
  close(pipe_fds[0]);
  static char block[64 * 1024];
  for (ssize_t got; (got = read(input, block, sizeof block)) > 0;) {
    for (ssize_t done = 0; done < got;) {
      ssize_t put = write(pipe_fds[1], block + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return 1;
      done += put;
    }
  }
  close(pipe_fds[1]);
  int status = 0;
  struct rusage usage {};
  wait4(child, &status, 0, &usage);
  struct timespec end {};
  clock_gettime(CLOCK_MONOTONIC, &end);
  double seconds = static_cast<double>(end.tv_sec - start.tv_sec) + static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
  std::printf("%.4f %ld\n", seconds, usage.ru_maxrss);
  return 0;
}
