// Helpers of the paced feeders: the lines of a file, the CPU a process has
// had (the kernel's exact count), and sleeping to a moment on the
// monotonic clock.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

inline std::vector<std::string> read_lines(const char* path) {
  std::vector<std::string> lines;
  FILE* input = std::fopen(path, "r");
  if (input == nullptr) return lines;
  static char line[64 * 1024];
  while (std::fgets(line, sizeof line, input) != nullptr) lines.emplace_back(line);
  std::fclose(input);
  return lines;
}

// The CPU all threads of `pid` have had so far, in ns.
inline double cpu_ns(pid_t pid) {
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

inline void advance(struct timespec& at, long nanoseconds) {
  at.tv_nsec += nanoseconds;
  at.tv_sec += at.tv_nsec / 1000000000;
  at.tv_nsec %= 1000000000;
}

inline void sleep_until(const struct timespec& at) {
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {
  }
}

// Starts `argv` in `folder` (made when missing) with a new pipe as its
// standard input, which no other child shares (`others` are closed in it);
// returns the pipe's writing end, -1 when it cannot be had.
inline int start_fed(const std::string& folder, char* const* argv, const std::vector<int>& others, pid_t& child) {
  mkdir(folder.c_str(), 0755);
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return -1;
  child = fork();
  if (child == 0) {
    dup2(pipe_fds[0], 0);
    for (int fd : others) close(fd);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    if (chdir(folder.c_str()) != 0) _exit(126);
    execvp(argv[0], argv);
    _exit(127);
  }
  close(pipe_fds[0]);
  return pipe_fds[1];
}
