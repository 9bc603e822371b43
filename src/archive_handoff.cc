#include "archive_handoff.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "messages.h"
#include "wake_ups.h"

extern char** environ;

namespace {

constexpr char ARCHIVE_VARIABLE[] = "LOGCYCLE_ARCHIVE=";
constexpr char LOG_VARIABLE[] = "LOGCYCLE_LOG=";

bool starts_with(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// This process's environment with the two variables set, in place of any
// that came with it: built once, at start.
char** environment_with(const std::string& archive_variable, const std::string& log_variable) {
  size_t count = 0;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) ++count;
  char** built = static_cast<char**>(std::malloc((count + 3) * sizeof *built));
  if (built == nullptr) return nullptr;
  size_t kept = 0;
  for (size_t i = 0; i < count; ++i) {
    if (!starts_with(environ[i], ARCHIVE_VARIABLE) && !starts_with(environ[i], LOG_VARIABLE)) built[kept++] = environ[i];
  }
  built[kept++] = const_cast<char*>(archive_variable.c_str());
  built[kept++] = const_cast<char*>(log_variable.c_str());
  built[kept] = nullptr;
  return built;
}

void say_failure(ArchiveHandoff& handoff, const char* how, int number) {
  if (handoff.failure_said) return;
  handoff.failure_said = true;
  say("Processing %s failed: %s %d", handoff.archive_path.c_str(), how, number);
}

// Starts the program on `archive_fd`; its process id, or -1 with errno's reason in `error`.
pid_t start_program(ArchiveHandoff& handoff, int archive_fd, int& error) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if ((error = posix_spawn_file_actions_init(&actions)) != 0) return -1;
  if ((error = posix_spawnattr_init(&attributes)) != 0) {
    (void)posix_spawn_file_actions_destroy(&actions);
    return -1;
  }
  // Every signal, the C library's own too: sigfillset leaves those out, and
  // the spawn would leave them ignored in the program.
  sigset_t every, none;
  std::memset(&every, 0xff, sizeof every);
  sigdelset(&every, SIGKILL);
  sigdelset(&every, SIGSTOP);
  sigemptyset(&none);
  // Standard output goes where our messages go; nothing of ours beyond the three.
  if (error == 0) error = posix_spawn_file_actions_adddup2(&actions, archive_fd, 0);
  if (error == 0) error = posix_spawn_file_actions_adddup2(&actions, 2, 1);
  if (error == 0) error = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (error == 0) {
    error = posix_spawnattr_setflags(&attributes,
                                     POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  }
  if (error == 0) error = posix_spawnattr_setsigdefault(&attributes, &every);
  if (error == 0) error = posix_spawnattr_setsigmask(&attributes, &none);
  if (error == 0) error = posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  if (error == 0) {
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(handoff.program), nullptr};
    error = posix_spawn(&pid, "/bin/sh", &actions, &attributes, argv, handoff.environment);
  }
  (void)posix_spawnattr_destroy(&attributes);  // initialized: cannot fail
  (void)posix_spawn_file_actions_destroy(&actions);
  return error == 0 ? pid : -1;
}

// Without pidfds (before Linux 5.3) a program's end is looked for this often.
constexpr long LOOK_FOR_END_MS = 100;

// pidfd_open(2) through syscall(2): glibc 2.36's <sys/pidfd.h> declares it
// without C linkage in some point releases, so a C++ build would not link.
int open_pidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// Waits for the program `pid` to end, or for the quit; false for the quit,
// which leaves the program running.
bool await_program(ArchiveHandoff& handoff, pid_t pid, int& status) {
  // Without pidfds (before Linux 5.3) the end is looked for every tick.
  UniqueFd ended(open_pidfd(pid));
  struct pollfd watched[2] = {{handoff.quit_event.get(), POLLIN, 0}, {ended.get(), POLLIN, 0}};
  for (;;) {
    pid_t reaped = waitpid(pid, &status, WNOHANG);
    if (reaped == pid) return true;
    if (reaped < 0 && errno != EINTR) {
      status = 0;  // not ours to wait for after all: nothing to say of it
      return true;
    }
    // The thread blocks every signal: poll is not broken off, and fails
    // only without memory, when the tick looks again.
    (void)poll(watched, ended.valid() ? 2 : 1, ended.valid() ? -1 : static_cast<int>(LOOK_FOR_END_MS));
    if ((watched[0].revents & POLLIN) != 0) return false;
  }
}

// Runs the program on the archive, which it closes; false when quit meanwhile.
bool run_program(ArchiveHandoff& handoff, int archive_fd) {
  int error = 0;
  pid_t pid = start_program(handoff, archive_fd, error);
  (void)close(archive_fd);  // the program has its own, or none is coming
  if (pid < 0) {
    if (!handoff.failure_said) say("Processing %s failed: %s", handoff.archive_path.c_str(), std::strerror(error));
    handoff.failure_said = true;
    return true;
  }
  int status = 0;
  if (!await_program(handoff, pid, status)) return false;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    handoff.failure_said = false;
  } else if (WIFEXITED(status)) {
    say_failure(handoff, "exit status", WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    say_failure(handoff, "killed by signal", WTERMSIG(status));
  }
  return true;
}

void* handoff_body(void* argument) {
  ArchiveHandoff& handoff = *static_cast<ArchiveHandoff*>(argument);
  for (;;) {
    int archive_fd = -1;
    uint32_t made_at = 0;
    {
      std::unique_lock lock(handoff.mutex);
      // Taken under the mutex, which hand_on_archive adds under too: no
      // archive comes unseen, and the pump never finds us idle between the
      // take and `busy`.
      handoff.wake.wait(lock, [&] { return handoff.quit || take_oldest_waiting(*handoff.held, archive_fd, made_at); });
      if (handoff.quit) break;
      handoff.busy = true;
    }
    bool going = run_program(handoff, archive_fd);
    end_running(*handoff.held);
    {
      std::lock_guard lock(handoff.mutex);
      handoff.busy = false;
    }
    handoff.pump_wake.notify_all();
    if (!going) break;
  }
  return nullptr;
}

}  // namespace

bool start_handoff(ArchiveHandoff& handoff, const char* program, const char* log_path, int32_t keep_count,
                   HeldArchives& held) {
  handoff.program = program;
  handoff.archive_path = std::string(log_path) + ".1";
  handoff.archive_variable = ARCHIVE_VARIABLE + handoff.archive_path;
  handoff.log_variable = std::string(LOG_VARIABLE) + log_path;
  handoff.most_waiting = keep_count > 1 ? static_cast<size_t>(keep_count - 1) : 1;
  handoff.held = &held;
  handoff.environment = environment_with(handoff.archive_variable, handoff.log_variable);
  handoff.quit_event.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  handoff.running = handoff.environment != nullptr && handoff.quit_event.valid() &&
                    start_thread_without_signals(handoff.thread, 0, handoff_body, &handoff);
  if (!handoff.running) say("Archives will not be processed: no thread to run the program");
  return handoff.running;
}

void hand_on_archive(ArchiveHandoff& handoff, UniqueFd& archive, int open_error, uint32_t made_at) {
  if (!handoff.running) return;
  if (!archive.valid()) {
    say("Processing %s failed: %s", handoff.archive_path.c_str(), std::strerror(open_error));
    return;
  }
  {
    std::lock_guard lock(handoff.mutex);
    (void)add_waiting(*handoff.held, archive.release(), made_at, handoff.most_waiting);  // if not, said
  }
  handoff.wake.notify_one();
}

bool await_handoff_idle(ArchiveHandoff& handoff, long most_ms) {
  if (!handoff.running) return true;
  std::unique_lock lock(handoff.mutex);
  return handoff.pump_wake.wait_for(lock, std::chrono::milliseconds(most_ms),
                                    [&] { return waiting_count(*handoff.held) == 0 && !handoff.busy; });
}

void end_handoff(ArchiveHandoff& handoff) {
  if (!handoff.running) return;
  {
    std::lock_guard lock(handoff.mutex);
    handoff.quit = true;
  }
  uint64_t one = 1;
  (void)!write(handoff.quit_event.get(), &one, sizeof one);  // an eventfd of ours, far from full
  handoff.wake.notify_one();
  (void)pthread_join(handoff.thread, nullptr);  // a joinable thread of ours: cannot fail
  handoff.running = false;
  size_t left = drop_all_waiting(*handoff.held);
  if (left > 0) say("Not processed: %zu archives", left);
}

ArchiveHandoff::~ArchiveHandoff() {
  end_handoff(*this);
  std::free(environment);
}
