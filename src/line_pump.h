// The main loop: read, batch, check, append. Each read of standard input
// brings a batch of whole pieces (lines, and the 1023-byte pieces of longer
// ones), which goes into the live log in one lock section, with as few
// writes as the rotation points inside it allow: one in the common case.
// The files are those that appending piece by piece would give.
#pragma once

#include <csignal>

#include "rotation_config.h"
#include "rotation_trigger.h"

constexpr int EXIT_OPEN_FAILED = 2;
constexpr int EXIT_INPUT_DONE = 3;

// The signal that asked the pump to stop (SIGTERM, SIGINT or SIGHUP), or 0.
// The pump then reads no further, appends what it has taken and returns.
extern volatile sig_atomic_t stop_signal;

// Runs the pump on `input_fd` and returns the exit status: 3 at the end of
// input or when reading fails, 2 when the live log cannot be opened; or,
// once stop_signal is set, the negated signal.
int pump_lines(const RotationConfig& config, int input_fd, Clock clock);

// pump_lines on standard input with the system clock, with the stop signals
// caught and SIGPIPE and SIGXFSZ ignored; ends the process, by the stop
// signal itself when one came.
[[noreturn]] void run_pump(const RotationConfig& config);
