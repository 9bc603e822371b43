#include "rotation_trigger.h"

#include <ctime>

#include "numbered_rotation.h"

uint32_t system_clock() {
  // Not time(): it reads a coarse clock that lags by up to a tick, and a
  // line read just after a boundary would go into the period before.
  struct timespec now {};
  (void)clock_gettime(CLOCK_REALTIME, &now);  // cannot fail for this clock
  return static_cast<uint32_t>(now.tv_sec);
}

uint32_t period_start(uint32_t now, uint32_t period) { return now / period * period; }

void start_period(RotationTrigger& trigger, uint32_t now) {
  uint32_t period = static_cast<uint32_t>(trigger.config.period_seconds);
  trigger.deadline = period_start(now, period) + period;
}

bool rotation_due(const RotationTrigger& trigger, uint32_t now, int64_t size) {
  const RotationConfig& config = trigger.config;
  // A count of 1 never rotates: no attempt, so nothing splits a batch.
  if (config.keep_count <= 1) return false;
  if (config.period_seconds != 0) return now >= trigger.deadline;
  if (trigger.retry_wait != 0 && now < trigger.retry_at) return false;
  return size > 0 && size > config.size_threshold;
}

namespace {

// Reports a failure once per run of them; true when the rotation went through.
bool report(RotationTrigger& trigger, int error) {
  if (error == 0) {
    trigger.rotation_report.succeeded();
  } else {
    trigger.rotation_report.failed(error);
  }
  return error == 0;
}

void rotate_on_time(RotationTrigger& trigger, int folder_fd, const char* base, int live_fd, uint32_t now) {
  const RotationConfig& config = trigger.config;
  uint32_t period = static_cast<uint32_t>(config.period_seconds);
  int64_t start = period_start(now, period);
  int64_t stamped_ns = first_archive_mtime(folder_fd, base);
  int64_t mtime = stamped_ns < 0 ? -1 : stamped_ns / 1000000000;
  // Another writer of this live log stamped L.1 with the time that decided
  // its rotation; one from outside this period (a restored backup, a clock
  // set back) does not count.
  if (mtime < start || mtime >= start + period) {
    struct timespec stamp {static_cast<time_t>(now), 0};
    report(trigger, rotate_logs(folder_fd, base, config.keep_count, live_fd, &stamp));
  }
  trigger.deadline = static_cast<uint32_t>(start) + period;
}

void rotate_on_size(RotationTrigger& trigger, int folder_fd, const char* base, int live_fd, uint32_t now) {
  const RotationConfig& config = trigger.config;
  if (report(trigger, rotate_logs(folder_fd, base, config.keep_count, live_fd))) {
    trigger.retry_wait = 0;
    return;
  }
  uint32_t wait = trigger.retry_wait * 2;
  trigger.retry_wait = wait == 0 ? 1 : wait < LONGEST_RETRY_WAIT ? wait : LONGEST_RETRY_WAIT;
  // Counted in the clock's whole seconds, as the manual says.
  trigger.retry_at = now + trigger.retry_wait;
}

}  // namespace

void rotate(RotationTrigger& trigger, int folder_fd, const char* base, int live_fd, uint32_t now) {
  if (trigger.config.period_seconds != 0) {
    rotate_on_time(trigger, folder_fd, base, live_fd, now);
  } else {
    rotate_on_size(trigger, folder_fd, base, live_fd, now);
  }
}

bool rotate_now(RotationTrigger& trigger, int folder_fd, const char* base, int live_fd, int64_t live_size,
                int64_t requested_ns) {
  if (trigger.config.keep_count <= 1 || live_size <= 0) return false;
  // Another writer of this live log, or this one, rotated for this request
  // or a burst it belongs to.
  int64_t stamped_ns = first_archive_mtime(folder_fd, base);
  if (stamped_ns >= 0 && stamped_ns >= requested_ns - ROTATE_NOW_BURST_NS) return false;
  struct timespec stamp {};
  (void)clock_gettime(CLOCK_REALTIME, &stamp);  // cannot fail for this clock
  return report(trigger, rotate_logs(folder_fd, base, trigger.config.keep_count, live_fd, &stamp));
}
