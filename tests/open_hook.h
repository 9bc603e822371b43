// An openat of the tests' own, in place of the C library's for the code
// under test in this process: a hook set here runs just before each open,
// and may change the folder (put a FIFO in a name's place) or fail it.
#pragma once

#include <functional>
#include <string>

// Called with the open's folder, name and flags; returns 0 to let the open
// go on, or the errno it fails with.
using OpenHook = int (*)(int folder_fd, const char* name, int flags);

// Set until the returned guard goes: one hook at a time.
class ScopedOpenHook {
 public:
  explicit ScopedOpenHook(OpenHook hook);
  ~ScopedOpenHook();
  ScopedOpenHook(const ScopedOpenHook&) = delete;
  ScopedOpenHook& operator=(const ScopedOpenHook&) = delete;
};

// Until it goes: the next open of `name` in any folder, just before it is
// made, finds a FIFO there, moved from `fifo` (in the same folder), once:
// as a FIFO swapped in between a check and the open would be.
class FifoSwappedIn {
 public:
  FifoSwappedIn(const std::string& fifo, const std::string& name);
  ~FifoSwappedIn();
  FifoSwappedIn(const FifoSwappedIn&) = delete;
  FifoSwappedIn& operator=(const FifoSwappedIn&) = delete;

  bool swapped() const;

 private:
  ScopedOpenHook hook_;
};

// Runs `operation` on a thread of its own, and tells whether it ended
// without blocking; if not, it is let go by opening the FIFO at `fifo_path`
// for writing, as the writer it waits for.
bool ends_without_blocking(const std::function<void()>& operation, const std::string& fifo_path);
