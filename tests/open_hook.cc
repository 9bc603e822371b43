/*
 * Lets a test step in at the moment the code under test opens a file. The openat at the end loads
 * the current hook and calls it, then either fails with the errno it returned or makes the open by
 * a raw system call. One such hook renames a FIFO over a name, sharing that name and a done flag,
 * under a mutex, with the guard object that sets them.
 */
#include "open_hook.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <thread>

#include "test_support.h"

namespace {

std::atomic<OpenHook> current_hook{nullptr};

}  // namespace

ScopedOpenHook::ScopedOpenHook(OpenHook hook) { current_hook = hook; }
ScopedOpenHook::~ScopedOpenHook() { current_hook = nullptr; }

namespace {

std::mutex swap_mutex;
std::string swap_fifo, swap_name;  // under the mutex
bool fifo_swapped = false;

int swap_fifo_in(int folder_fd, const char* name, int flags) {
  std::lock_guard lock(swap_mutex);
  if (fifo_swapped || (flags & O_CREAT) != 0 || swap_name != name) return 0;
  // A failed rename leaves the flag false, so the next matching open tries again.
  fifo_swapped = syscall(SYS_renameat, folder_fd, swap_fifo.c_str(), folder_fd, name) == 0;
  return 0;
}

}  // namespace

FifoSwappedIn::FifoSwappedIn(const std::string& fifo, const std::string& name) : hook_(swap_fifo_in) {
  std::lock_guard lock(swap_mutex);
  swap_fifo = fifo;
  swap_name = name;
  fifo_swapped = false;
}

FifoSwappedIn::~FifoSwappedIn() {
  std::lock_guard lock(swap_mutex);
  swap_name.clear();
}

bool FifoSwappedIn::swapped() const {
  std::lock_guard lock(swap_mutex);
  return fifo_swapped;
}

bool ends_without_blocking(const std::function<void()>& operation, const std::string& fifo_path) {
  std::atomic<bool> done{false};
  std::thread worker([&] {
    operation();
    done = true;
  });
  bool ended = eventually([&] { return done.load(); });
  if (!ended) {
    // With O_NONBLOCK this open fails at once when no reader has the FIFO open, instead of
    // blocking here too.
    int writer = open(fifo_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) close(writer);
  }
  worker.join();
  return ended;
}

// The code under test is linked into this program, so its calls come here;
// the C library's own opens do not.
extern "C" int openat(int folder_fd, const char* name, int flags, ...) {
  mode_t mode = 0;
  // O_TMPFILE includes the O_DIRECTORY bit, so a plain non-zero test would also read a mode for
  // directory opens, which pass none.
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list arguments;
    va_start(arguments, flags);
    mode = static_cast<mode_t>(va_arg(arguments, int));
    va_end(arguments);
  }
  if (OpenHook hook = current_hook.load()) {
    if (int error = hook(folder_fd, name, flags)) {
      errno = error;
      return -1;
    }
  }
  // Calling openat here would come back into this function without end.
  return static_cast<int>(syscall(SYS_openat, folder_fd, name, flags, mode));
}
