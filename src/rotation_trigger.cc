#include "rotation_trigger.h"

#include <ctime>
#include <sys/stat.h>

#include "numbered_rotation.h"

uint32_t system_clock() { return static_cast<uint32_t>(time(nullptr)); }

uint32_t period_start(uint32_t now, uint32_t period) { return now / period * period; }

void start_period(RotationTrigger& trigger) {
  uint32_t period = static_cast<uint32_t>(trigger.config.period_seconds);
  trigger.deadline = period_start(trigger.clock(), period) + period;
}

namespace {

void report(RotationTrigger& trigger, int error) {
  if (error == 0) {
    trigger.rotation_report.succeeded();
  } else {
    trigger.rotation_report.failed(error);
  }
}

void check_time(RotationTrigger& trigger, int live_fd) {
  const RotationConfig& config = trigger.config;
  uint32_t period = static_cast<uint32_t>(config.period_seconds);
  // Read before the lock: a wait for the lock across a boundary does not
  // move this line into the next period.
  uint32_t now = trigger.clock();
  set_file_lock(live_fd, LockMode::exclusive);
  if (now >= trigger.deadline) {
    uint32_t start = period_start(now, period);
    // Another process sharing the live log may have rotated it for this
    // period already; it stamped L.1 with the time that decided.
    if (first_archive_mtime(config.log_path) < static_cast<int64_t>(start)) {
      time_t stamp = now;
      report(trigger, rotate_logs(config.log_path, config.keep_count, live_fd, &stamp));
    }
    trigger.deadline = start + period;
  }
  set_file_lock(live_fd, LockMode::unlock);
}

void check_size(RotationTrigger& trigger, int live_fd) {
  const RotationConfig& config = trigger.config;
  set_file_lock(live_fd, LockMode::exclusive);
  struct stat live {};
  if (fstat(live_fd, &live) == 0) trigger.live_size = live.st_size;
  if (trigger.live_size > 0 && trigger.live_size > config.size_threshold) {
    report(trigger, rotate_logs(config.log_path, config.keep_count, live_fd));
  }
  set_file_lock(live_fd, LockMode::unlock);
}

}  // namespace

void check_rotation(RotationTrigger& trigger, int live_fd) {
  if (trigger.config.period_seconds != 0) {
    check_time(trigger, live_fd);
  } else {
    check_size(trigger, live_fd);
  }
}
