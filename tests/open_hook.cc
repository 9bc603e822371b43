#include "open_hook.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>

namespace {

std::atomic<OpenHook> current_hook{nullptr};

}  // namespace

ScopedOpenHook::ScopedOpenHook(OpenHook hook) { current_hook = hook; }
ScopedOpenHook::~ScopedOpenHook() { current_hook = nullptr; }

// The code under test is linked into this program, so its calls come here;
// the C library's own opens do not.
extern "C" int openat(int folder_fd, const char* name, int flags, ...) {
  mode_t mode = 0;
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
  return static_cast<int>(syscall(SYS_openat, folder_fd, name, flags, mode));
}
