// When to rotate, decided here and carried out by the writer, which tells
// the outcome back: in time mode at the first line at or after the end of
// the current period (aligned on the epoch, or with -l on the local clock,
// local_time.h), in size mode at the first line that finds the
// live log larger than the threshold; in time mode with -s at whichever of
// the two comes first, a rotation for the size leaving the period's end where
// it is. Rotation is driven by arriving lines only; the pump never checks
// before the first line after start. A failed rotation for the size waits
// before it is tried again, from 1 second doubling to 64, counted from the
// failure on the monotonic clock's milliseconds; a period's rotation is
// tried once a period. SIGALRM
// asks for a rotation now, outside these rules.
//
// L.1's modification time tells the other writers of the live log why it was
// made: a whole second for a period's rotation or one asked for (the second
// that decided it), half a second past the second that decided it for one
// for the size. Its change time, which the kernel sets as the rotation puts
// it in place, is the rotation's real time.
#pragma once

#include <cstdint>

#include "clock.h"
#include "file_ops.h"
#include "local_time.h"
#include "messages.h"
#include "rotation_config.h"

struct RotationTrigger {
  // With -l, reads the local zone.
  explicit RotationTrigger(const RotationConfig& given);

  const RotationConfig& config;
  uint32_t deadline = 0;        // time mode: end of the current period
  int64_t period_number = 0;    // time mode: the current period's
  long long retry_at_ms = 0;    // for the size: no attempt before (monotonic), after a failure
  uint32_t retry_wait = 0;      // for the size: seconds waited after the last failure
  LocalZone zone;               // -l
  FailureReport rotation_report{"Problem rotating log file"};
};

constexpr uint32_t LONGEST_RETRY_WAIT = 64;
// A rotation now is skipped when L.1 was made this long before the request,
// or since: the loggers of one log all signalled, or a burst of signals,
// rotate it once.
constexpr int64_t ROTATE_NOW_BURST_NS = 1000000000;
// The nanoseconds of the stamp of a rotation for the size: whatever a file
// system keeps of a second's parts, it keeps a half.
constexpr long SIZE_STAMP_NS = 500000000;

// The latest multiple of `period` since the epoch that is not after `now`.
uint32_t period_start(uint32_t now, uint32_t period);

// The period that `now` falls in, on the epoch's clock or with -l the local.
LocalPeriod period_at(const RotationTrigger& trigger, uint32_t now);

// Time mode: sets the deadline when the live log is first opened.
void start_period(RotationTrigger& trigger, uint32_t now);

// With -l in time mode, once the live log is open and never with its lock
// held (the zone's file may be slow to read): looks whether the zone's
// file changed (once a second of `now`), and if so moves the period's end
// to the new zone's; one that finds the period over already makes the next
// line's rotation due.
void look_at_local_zone(RotationTrigger& trigger, uint32_t now);

// Whether a line that arrived at `now`, finding the live log at `size`
// bytes, is preceded by a rotation attempt. Reads no file.
bool rotation_due(RotationTrigger& trigger, const Now& now, int64_t size);

// What asked for a rotation: a line that found it due (for the period or
// the size), a request (SIGALRM), or a write that needs room.
enum class RotationCause { line, asked, room };

// A rotation decided on: whether to make it, L.1's stamp, and whether it
// was asked for (its outcome leaves the retry waits as they are).
struct RotationPlan {
  bool go = false;
  bool asked = false;
  struct timespec stamp {};
};

// With the lock held on the live log of `live_size` bytes, whose name inside
// `folder_fd` is `base`, just before a rotation for `cause` at `now`.
// For a line, or room: moves the deadline on when the period is over; a
// period's rotation that another writer of the same live log has made in
// this period already (its stamp is on L.1, or on an archive that rotations
// for the size made in this period have moved up) is not made, unless the
// live log is larger than the size (-s) then; for room, the size's rotation
// whatever the retry wait. Asked for at `requested_ns` (the real time,
// clock.h) and taken at `now`: made at once, not when empty nor when L.1
// was put in place within the burst's second before the request or since,
// the deadline and the retry wait as they are.
RotationPlan plan_rotation(RotationTrigger& trigger, int folder_fd, const char* base, RotationCause cause,
                           const Now& now, int64_t live_size, int64_t requested_ns = 0);

// The planned rotation made at `now` went through (`error` 0) or failed:
// reported once per run of failures; a failure, whatever its reason, puts
// the next one for the size off a little longer, but for one asked for.
void rotation_done(RotationTrigger& trigger, const RotationPlan& plan, int error, const Now& now);
