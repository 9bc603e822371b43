// Feeds PROCESSES copies of a command, each in a folder of its own below
// DIR, the lines of INPUT at RATE lines a second each, one line a write, for
// SECONDS; prints the CPU the copies took in microseconds a line and in
// percent of one CPU. A logger at a web server's pace, where the cost of
// waking up for each line is what counts. The CPU is the kernel's exact
// count (/proc/PID/task/*/schedstat), from the first paced line to the
// last: start-up and exit are left out.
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
  if (argc < 7) {
    std::fprintf(stderr, "usage: %s RATE SECONDS PROCESSES INPUT DIR COMMAND [ARG...]\n", argv[0]);
    return 1;
  }
  double rate = std::atof(argv[1]), seconds = std::atof(argv[2]);
  int processes = std::atoi(argv[3]);
  std::vector<std::string> lines = read_lines(argv[4]);
  if (rate <= 0 || seconds <= 0 || processes <= 0 || lines.empty()) return 1;
  std::vector<int> inputs;
  std::vector<pid_t> children;
  for (int p = 0; p < processes; ++p) {
    pid_t child = -1;
    int input = start_fed(std::string(argv[5]) + "/p" + std::to_string(p), argv + 6, inputs, child);
    if (input < 0) return 1;
    inputs.push_back(input);
    children.push_back(child);
  }
  // Started, and its first line taken: the count begins.
  for (size_t p = 0; p < inputs.size(); ++p) {
    const std::string& line = lines[0];
    if (write(inputs[p], line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
  }
  struct timespec settle {0, 300 * 1000 * 1000};
  nanosleep(&settle, nullptr);
  double before = 0;
  for (pid_t child : children) before += cpu_ns(child);
  // The writes of all copies spread evenly over each period.
  long step = static_cast<long>(1e9 / (rate * processes));
  long total = static_cast<long>(rate * seconds);
  struct timespec at {};
  clock_gettime(CLOCK_MONOTONIC, &at);
  size_t next = 1;
  for (long n = 0; n < total; ++n) {
    for (int fd : inputs) {
      advance(at, step);
      sleep_until(at);
      const std::string& line = lines[next++ % lines.size()];
      if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
    }
  }
  // The last line handled, the count ends before the input does.
  advance(at, step * processes);
  sleep_until(at);
  double after = 0;
  for (pid_t child : children) after += cpu_ns(child);
  for (int fd : inputs) close(fd);
  for (pid_t child : children) {
    int status = 0;
    waitpid(child, &status, 0);
  }
  double cpu_us = (after - before) / 1000;
  std::printf("%.2f %.2f\n", cpu_us / (static_cast<double>(total) * processes), cpu_us / (seconds * 1e6) * 100);
  return 0;
}
