#include "rotation_trigger.h"

#include <ctime>

#include <sys/stat.h>

#include "folder_survey.h"

RotationTrigger::RotationTrigger(const RotationConfig& given) : config(given) {
  if (config.local_time) load_local_zone(zone);
}

uint32_t period_start(uint32_t now, uint32_t period) { return now / period * period; }

namespace {

constexpr int64_t SECOND_NS = 1000000000;

uint32_t in_clock_range(int64_t seconds) {
  return seconds < 0 ? 0 : seconds > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(seconds);
}

// Moves the deadline to the end of the period `now` falls in.
void enter_period(RotationTrigger& trigger, const LocalPeriod& period) {
  trigger.deadline = in_clock_range(period.end);
  trigger.period_number = period.number;
}

// Whether the size alone asks for a rotation at `now`, past the retry wait.
bool size_due(const RotationTrigger& trigger, const Now& now, int64_t size) {
  const RotationConfig& config = trigger.config;
  if (config.size_threshold == 0) return false;
  if (trigger.retry_wait != 0 && now.ms < trigger.retry_at_ms) return false;
  return size > 0 && size > config.size_threshold;
}

}  // namespace

LocalPeriod period_at(const RotationTrigger& trigger, uint32_t now) {
  uint32_t period = static_cast<uint32_t>(trigger.config.period_seconds);
  if (trigger.config.local_time) return local_period(trigger.zone, now, period);
  uint32_t start = period_start(now, period);
  return LocalPeriod{start, static_cast<int64_t>(start) + period, now / period};
}

void start_period(RotationTrigger& trigger, uint32_t now) { enter_period(trigger, period_at(trigger, now)); }

void look_at_local_zone(RotationTrigger& trigger, uint32_t now) {
  const RotationConfig& config = trigger.config;
  if (config.period_seconds == 0 || !config.local_time || !local_zone_changed(trigger.zone, now)) return;
  LocalPeriod period = period_at(trigger, now);
  if (period.number == trigger.period_number) {
    enter_period(trigger, period);
  } else {
    trigger.deadline = now;  // the new zone's clock has passed an end since the period began
  }
}

bool rotation_due(RotationTrigger& trigger, const Now& now, int64_t size) {
  const RotationConfig& config = trigger.config;
  // A count of 1 never rotates: no attempt, so nothing splits a batch.
  if (config.keep_count <= 1) return false;
  if (config.period_seconds != 0 && now.seconds >= trigger.deadline) return true;
  return size_due(trigger, now, size);
}

namespace {

// Whether a period's rotation, or one asked for, has been made in `period`
// (its seconds on the epoch's clock, however long the local clock made
// it): the archives made since it began are walked from L.1 on, past those
// made for the size, to the first with a whole second's stamp. One dated
// outside the period (a restored backup, a clock set back) ends the walk.
bool rotated_in_period(const RotationTrigger& trigger, int folder_fd, const char* base, const LocalPeriod& period) {
  int64_t start = period.start;
  int64_t end = period.end;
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

RotationPlan go_with(struct timespec stamp) { return RotationPlan{true, false, stamp}; }

RotationPlan on_size(const Now& now) { return go_with({static_cast<time_t>(now.seconds), SIZE_STAMP_NS}); }

RotationPlan on_time(RotationTrigger& trigger, int folder_fd, const char* base, const Now& now, int64_t live_size) {
  LocalPeriod period = period_at(trigger, now.seconds);
  enter_period(trigger, period);
  if (!rotated_in_period(trigger, folder_fd, base, period)) return go_with({static_cast<time_t>(now.seconds), 0});
  // Another writer rotated for the period; the size is this line's own check.
  return size_due(trigger, now, live_size) ? on_size(now) : RotationPlan{};
}

RotationPlan asked_for(RotationTrigger& trigger, int folder_fd, const char* base, int64_t live_size,
                       int64_t requested_ns, uint32_t now) {
  if (trigger.config.keep_count <= 1 || live_size <= 0) return RotationPlan{};
  // Another writer of this live log, or this one, rotated for this request
  // or a burst it belongs to: judged by when L.1 was put in place, as its
  // stamp may be up to a second older.
  struct stat first {};
  if (archive_there(folder_fd, base, 1, false, &first)) {
    int64_t put_in_place_ns = first.st_ctim.tv_sec * SECOND_NS + first.st_ctim.tv_nsec;
    if (put_in_place_ns >= requested_ns - ROTATE_NOW_BURST_NS) return RotationPlan{};
  }
  // A whole second, as a period's rotation is stamped: one asked for after a
  // boundary stands for the period's, as the live log holds no line of the
  // new period yet.
  return RotationPlan{true, true, {static_cast<time_t>(now), 0}};
}

}  // namespace

RotationPlan plan_rotation(RotationTrigger& trigger, int folder_fd, const char* base, RotationCause cause,
                           const Now& now, int64_t live_size, int64_t requested_ns) {
  if (cause == RotationCause::asked) return asked_for(trigger, folder_fd, base, live_size, requested_ns, now.seconds);
  if (trigger.config.keep_count <= 1) return RotationPlan{};
  if (trigger.config.period_seconds != 0 && now.seconds >= trigger.deadline) {
    return on_time(trigger, folder_fd, base, now, live_size);
  }
  return on_size(now);
}

void rotation_done(RotationTrigger& trigger, const RotationPlan& plan, int error, const Now& now) {
  if (error == 0) {
    trigger.rotation_report.succeeded();
  } else {
    trigger.rotation_report.failed(error);
  }
  if (plan.asked) return;
  if (error == 0) {
    trigger.retry_wait = 0;
    return;
  }
  uint32_t wait = trigger.retry_wait * 2;
  trigger.retry_wait = wait == 0 ? 1 : wait < LONGEST_RETRY_WAIT ? wait : LONGEST_RETRY_WAIT;
  // From the failure on, wherever in a second it fell.
  trigger.retry_at_ms = now.ms + trigger.retry_wait * 1000LL;
}
