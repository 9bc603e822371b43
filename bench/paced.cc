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

namespace {

std::vector<std::string> read_lines(const char* path) {
  std::vector<std::string> lines;
  FILE* input = std::fopen(path, "r");
  if (input == nullptr) return lines;
  static char line[64 * 1024];
  while (std::fgets(line, sizeof line, input) != nullptr) lines.emplace_back(line);
  std::fclose(input);
  return lines;
}

// The CPU all threads of `pid` have had so far, in ns.
double cpu_ns(pid_t pid) {
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* listing = opendir(tasks.c_str());
  if (listing == nullptr) return 0;
  double total = 0;
  while (struct dirent* entry = readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    FILE* stat = std::fopen((tasks + "/" + entry->d_name + "/schedstat").c_str(), "r");
    if (stat == nullptr) continue;
    double ns = 0;
    if (std::fscanf(stat, "%lf", &ns) == 1) total += ns;
    std::fclose(stat);
  }
  closedir(listing);
  return total;
}

void advance(struct timespec& at, long nanoseconds) {
  at.tv_nsec += nanoseconds;
  at.tv_sec += at.tv_nsec / 1000000000;
  at.tv_nsec %= 1000000000;
}

}  // namespace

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
    std::string folder = std::string(argv[5]) + "/p" + std::to_string(p);
    mkdir(folder.c_str(), 0755);
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return 1;
    pid_t child = fork();
    if (child == 0) {
      dup2(pipe_fds[0], 0);
      for (int fd : inputs) close(fd);
      close(pipe_fds[0]);
      close(pipe_fds[1]);
      if (chdir(folder.c_str()) != 0) _exit(126);
      execvp(argv[6], argv + 6);
      _exit(127);
    }
    close(pipe_fds[0]);
    inputs.push_back(pipe_fds[1]);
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
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {
      }
      const std::string& line = lines[next++ % lines.size()];
      if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
    }
  }
  // The last line handled, the count ends before the input does.
  advance(at, step * processes);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {
  }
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
