// Feeds a command one line at a time, as a quiet writer does: each line of
// INPUT is sent only once the one before has reached LOG, so that every read
// the command makes brings one line.
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

off_t size_of(const char* path) {
  struct stat status {};
  return stat(path, &status) == 0 ? status.st_size : 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s INPUT LOG COMMAND [ARG...]\n", argv[0]);
    return 1;
  }
  FILE* input = std::fopen(argv[1], "r");
  int pipe_fds[2];
  if (input == nullptr || pipe(pipe_fds) != 0) return 1;
  pid_t child = fork();
  if (child == 0) {
    dup2(pipe_fds[0], 0);
    close(pipe_fds[1]);
    execvp(argv[3], argv + 3);
    _exit(127);
  }
  close(pipe_fds[0]);
  static char line[64 * 1024];
  off_t expected = size_of(argv[2]);
  while (std::fgets(line, sizeof line, input) != nullptr) {
    size_t length = std::strlen(line);
    if (write(pipe_fds[1], line, length) != static_cast<ssize_t>(length)) return 1;
    expected += static_cast<off_t>(length);
    while (size_of(argv[2]) < expected) {
      struct timespec step {0, 20 * 1000};
      nanosleep(&step, nullptr);
    }
  }
  close(pipe_fds[1]);
  waitpid(child, nullptr, 0);
  return 0;
}
