// The clock that logcycle's rules about time are decided on, read in one
// call: the real time's whole seconds (periods, the archives' stamps, the
// name's and the zone's look-up once a second) and the monotonic
// milliseconds (the waits after a failed rotation, the stop's rule, the
// lock's turn). The pump reads it for each batch and
// passes what it read on; what waits reads it again through the same call.
// Tests drive it in place of the system's.
#pragma once

#include <cstdint>

struct Now {
  uint32_t seconds = 0;  // since the epoch, low 32 bits
  long long ms = 0;      // monotonic
};

using Clock = Now (*)();

// The system's clocks. Not time() for the seconds: it reads a coarse clock
// that lags by up to a tick, and a line read just after a boundary would go
// into the period before.
Now system_now();

// Each of the system's clocks alone, safe in a signal handler: what the
// handlers note the time of a signal on.
long long monotonic_ms();
int64_t real_time_ns();
