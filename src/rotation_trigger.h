// When to rotate: in time mode at the first line at or after the end of the
// current epoch-aligned period, in size mode at the first line that finds the
// live log larger than the threshold. Rotation is driven by arriving lines
// only; the pump never checks before the first line after start.
#pragma once

#include <cstdint>

#include "file_ops.h"
#include "rotation_config.h"

// Seconds since the epoch, low 32 bits. Injected so tests need not sleep.
using Clock = uint32_t (*)();
uint32_t system_clock();

struct RotationTrigger {
  RotationTrigger(const RotationConfig& config, Clock clock) : config(config), clock(clock) {}

  const RotationConfig& config;
  Clock clock;
  uint32_t deadline = 0;    // time mode: end of the current period
  int64_t live_size = 0;    // size mode: from the last fstat that worked
  FailureReport rotation_report{"Problem rotating log file"};
};

// The latest multiple of `period` since the epoch that is not after `now`.
uint32_t period_start(uint32_t now, uint32_t period);

// Time mode: sets the deadline from the clock when the live log is opened.
void start_period(RotationTrigger& trigger);

// Tests, with the live log locked, whether to rotate, and rotates.
void check_rotation(RotationTrigger& trigger, int live_fd);
