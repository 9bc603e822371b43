#include "rotation_trigger.h"

#include <ctime>

#include <sys/stat.h>

#include "archive_names.h"
#include "numbered_rotation.h"

uint32_t period_start(uint32_t now, uint32_t period) { return now / period * period; }

void start_period(RotationTrigger& trigger, uint32_t now) {
  uint32_t period = static_cast<uint32_t>(trigger.config.period_seconds);
  trigger.deadline = period_start(now, period) + period;
}

bool rotation_due(const RotationTrigger& trigger, uint32_t now, int64_t size) {
  const RotationConfig& config = trigger.config;
  // A count of 1 never rotates: no attempt, so nothing splits a batch.
  if (config.keep_count <= 1) return false;
  if (config.period_seconds != 0 && now >= trigger.deadline) return true;
  if (config.size_threshold == 0) return false;
  if (trigger.retry_wait != 0 && now < trigger.retry_at) return false;
  return size > 0 && size > config.size_threshold;
}

namespace {

constexpr int64_t SECOND_NS = 1000000000;

// Reports a failure once per run of them; true when the rotation went through.
bool report(RotationTrigger& trigger, int error) {
  if (error == 0) {
    trigger.rotation_report.succeeded();
  } else {
    trigger.rotation_report.failed(error);
  }
  return error == 0;
}

// Whether a period's rotation, or one asked for, has been made since
// `start`: the archives made since then are walked from L.1 on, past those
// made for the size, to the first with a whole second's stamp. One dated
// outside the period (a restored backup, a clock set back) ends the walk.
bool rotated_in_period(const RotationTrigger& trigger, int folder_fd, const char* base, int64_t start) {
  int64_t end = start + trigger.config.period_seconds;
  for (int32_t number = 1; number < trigger.config.keep_count; ++number) {
    struct stat archive {};
    if (!archive_there(folder_fd, base, number, false, &archive) &&
        (number == 1 || !archive_there(folder_fd, base, number, true, &archive))) {
      return false;
    }
    if (archive.st_mtim.tv_sec < start || archive.st_mtim.tv_sec >= end) return false;
    if (archive.st_mtim.tv_nsec == 0) return true;
  }
  return false;
}

// A rotation made at `now` with `stamp`; a failure, whatever its reason,
// puts the next one for the size off a little longer.
bool rotate_stamped(RotationTrigger& trigger, int folder_fd, const char* base, int live_fd, uint32_t now,
                    const struct timespec& stamp) {
  if (report(trigger, rotate_logs(folder_fd, base, trigger.config.keep_count, live_fd, &stamp))) {
    trigger.retry_wait = 0;
    return true;
  }
  uint32_t wait = trigger.retry_wait * 2;
  trigger.retry_wait = wait == 0 ? 1 : wait < LONGEST_RETRY_WAIT ? wait : LONGEST_RETRY_WAIT;
  // Counted in the clock's whole seconds, as the manual says.
  trigger.retry_at = now + trigger.retry_wait;
  return false;
}

bool rotate_on_size(RotationTrigger& trigger, int folder_fd, const char* base, int live_fd, uint32_t now) {
  return rotate_stamped(trigger, folder_fd, base, live_fd, now, {static_cast<time_t>(now), SIZE_STAMP_NS});
}

bool rotate_on_time(RotationTrigger& trigger, int folder_fd, const char* base, int live_fd, uint32_t now) {
  uint32_t period = static_cast<uint32_t>(trigger.config.period_seconds);
  uint32_t start = period_start(now, period);
  trigger.deadline = start + period;
  if (!rotated_in_period(trigger, folder_fd, base, start)) {
    return rotate_stamped(trigger, folder_fd, base, live_fd, now, {static_cast<time_t>(now), 0});
  }
  // Another writer rotated for the period; the size is this line's own check.
  struct stat live {};
  return fstat(live_fd, &live) == 0 && rotation_due(trigger, now, live.st_size) &&
         rotate_on_size(trigger, folder_fd, base, live_fd, now);
}

}  // namespace

bool rotate(RotationTrigger& trigger, int folder_fd, const char* base, int live_fd, uint32_t now) {
  if (trigger.config.period_seconds != 0 && now >= trigger.deadline) {
    return rotate_on_time(trigger, folder_fd, base, live_fd, now);
  }
  return rotate_on_size(trigger, folder_fd, base, live_fd, now);
}

bool rotate_now(RotationTrigger& trigger, int folder_fd, const char* base, int live_fd, int64_t live_size,
                int64_t requested_ns, uint32_t now) {
  if (trigger.config.keep_count <= 1 || live_size <= 0) return false;
  // Another writer of this live log, or this one, rotated for this request
  // or a burst it belongs to: judged by when L.1 was put in place, as its
  // stamp may be up to a second older.
  struct stat first {};
  if (archive_there(folder_fd, base, 1, false, &first)) {
    int64_t put_in_place_ns = first.st_ctim.tv_sec * SECOND_NS + first.st_ctim.tv_nsec;
    if (put_in_place_ns >= requested_ns - ROTATE_NOW_BURST_NS) return false;
  }
  // A whole second, as a period's rotation is stamped: one asked for after a
  // boundary stands for the period's, as the live log holds no line of the
  // new period yet.
  struct timespec stamp {static_cast<time_t>(now), 0};
  return report(trigger, rotate_logs(folder_fd, base, trigger.config.keep_count, live_fd, &stamp));
}
