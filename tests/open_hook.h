// An openat of the tests' own, in place of the C library's for the code
// under test in this process: a hook set here runs just before each open,
// and may change the folder (put a FIFO in a name's place) or fail it.
#pragma once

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
