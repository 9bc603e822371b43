// Feeds several commands the same lines at the same moments: at RATE lines
// a second for SECONDS, each line of INPUT is written to every command's
// pipe in turn, the order turning with every line so that none is always
// woken first. Each command runs in a folder of its own below DIR. Prints,
// one line a command, the CPU it took in microseconds a line: the kernel's
// exact count (/proc/PID/task/*/schedstat) from the first paced line to the
// last, start-up and exit left out.
//   side_by_side RATE SECONDS INPUT DIR -- COMMAND [ARG...] -- COMMAND ...
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "paced_feed.h"


int main(int argc, char* argv[]) {
  if (argc < 7 || std::strcmp(argv[5], "--") != 0) {
    std::fprintf(stderr, "usage: %s RATE SECONDS INPUT DIR -- COMMAND [ARG...] [-- COMMAND ...]\n", argv[0]);
    return 1;
  }
  double rate = std::atof(argv[1]), seconds = std::atof(argv[2]);
  std::vector<std::string> lines = read_lines(argv[3]);
  if (rate <= 0 || seconds <= 0 || lines.empty()) return 1;
  // The commands: each begins after a "--".
  std::vector<char**> commands;
  for (int at = 5; at < argc; ++at) {
    if (std::strcmp(argv[at], "--") != 0) continue;
    argv[at] = nullptr;  // ends the command before it
    if (at + 1 < argc) commands.push_back(argv + at + 1);
  }
  std::vector<int> inputs;
  std::vector<pid_t> children;
  for (size_t c = 0; c < commands.size(); ++c) {
    pid_t child = -1;
    int input = start_fed(std::string(argv[4]) + "/c" + std::to_string(c), commands[c], inputs, child);
    if (input < 0) return 1;
    inputs.push_back(input);
    children.push_back(child);
  }
  // Started, and the first line taken: the count begins.
  for (int fd : inputs) {
    if (write(fd, lines[0].data(), lines[0].size()) != static_cast<ssize_t>(lines[0].size())) return 1;
  }
  struct timespec settle {0, 300 * 1000 * 1000};
  nanosleep(&settle, nullptr);
  std::vector<double> before;
  for (pid_t child : children) before.push_back(cpu_ns(child));
  long step = static_cast<long>(1e9 / rate);
  long total = static_cast<long>(rate * seconds);
  struct timespec at {};
  clock_gettime(CLOCK_MONOTONIC, &at);
  for (long n = 0; n < total; ++n) {
    advance(at, step);
    sleep_until(at);
    const std::string& line = lines[static_cast<size_t>(n + 1) % lines.size()];
    for (size_t k = 0; k < inputs.size(); ++k) {
      int fd = inputs[(static_cast<size_t>(n) + k) % inputs.size()];
      if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
    }
  }
  // The last line handled, the count ends before the input does.
  advance(at, step);
  sleep_until(at);
  for (size_t c = 0; c < children.size(); ++c) {
    std::printf("%.2f\n", (cpu_ns(children[c]) - before[c]) / 1000 / static_cast<double>(total));
  }
  for (int fd : inputs) close(fd);
  for (pid_t child : children) {
    int status = 0;
    waitpid(child, &status, 0);
  }
  return 0;
}
