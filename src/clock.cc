#include "clock.h"

#include <ctime>

long long monotonic_ms() {
  struct timespec now {};
  (void)clock_gettime(CLOCK_MONOTONIC, &now);  // cannot fail for this clock
  return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

int64_t real_time_ns() {
  struct timespec now {};
  (void)clock_gettime(CLOCK_REALTIME, &now);  // cannot fail for this clock
  return now.tv_sec * 1000000000LL + now.tv_nsec;
}

Now system_now() { return Now{static_cast<uint32_t>(real_time_ns() / 1000000000), monotonic_ms()}; }
