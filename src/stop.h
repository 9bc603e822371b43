// The stop's rule: after a stop signal (signals.h), reading goes on until
// the input ends; until it has been quiet for STOP_QUIET_MS, counted from
// the last byte, or from the signal when none came after it, and nothing
// waits in it; or until STOP_LIMIT_MS have passed since the signal. A
// second stop signal ends it at once. Whatever ends reading, a line still
// arriving then is left out: no writer, however slowly it finishes its
// line, holds a stop past the limit. The rule is decided on the clock its
// callers pass, so that tests drive it.
#pragma once

#include "clock.h"

constexpr long long STOP_QUIET_MS = 1000;
constexpr long long STOP_LIMIT_MS = 10000;

// The stop signals that have come: the first, when, and how many.
struct StopState {
  int signal = 0;  // 0: none
  int count = 0;
  long long first_at_ms = 0;
};

// Where a room that waits reads the stop from, its first moment stamped on
// `clock` if not yet: the signals' notes (signals.h), which the pump hands
// in, or a test's own. Null: no stop ever comes.
using StopSource = StopState (*)(Clock clock);

// The stop as `source` tells it (none without one).
inline StopState stop_from(StopSource source, Clock clock) { return source != nullptr ? source(clock) : StopState{}; }

// How long a read may wait for input at `now_ms`, given when its last byte
// came after the signal (0 for none): -1 without limit (no stop), 0 when the
// stop allows no more waiting, else ms.
long stop_wait_ms(const StopState& stop, long long last_byte_ms, long long now_ms);

// Whether reading must end at `now_ms` even with input waiting: a second
// signal, or the limit passed.
bool stop_allows_no_read(const StopState& stop, long long now_ms);

// Whether reading ends at `now_ms`: no more waiting is allowed, and either
// no read is, or no input waits (input that waits unread is not quiet).
bool reading_over(const StopState& stop, long long last_byte_ms, long long now_ms, bool input_waiting);
