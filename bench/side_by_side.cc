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

void sleep_until(const struct timespec& at) {
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {
  }
}

}  // namespace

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
    std::string folder = std::string(argv[4]) + "/c" + std::to_string(c);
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
      execvp(commands[c][0], commands[c]);
      _exit(127);
    }
    close(pipe_fds[0]);
    inputs.push_back(pipe_fds[1]);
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
