// The main loop: take a batch of whole lines from the input, check, append.
// A batch goes into the live log in one lock section, with as few writes as
// the rotation points inside it allow: one in the common case. The files
// are those that appending line by line would give.
#pragma once

#include "clock.h"
#include "rotation_config.h"

constexpr int EXIT_OPEN_FAILED = 2;
constexpr int EXIT_INPUT_DONE = 3;

// Runs the pump on `input_fd` and returns the exit status: 3 at the end of
// input or when reading fails, 2 when the live log cannot be opened; or,
// once a stop signal has come, the negated signal. The rotation's rules,
// the lock's turn and the stop's rule are decided on `clock`, read once a
// batch and again where the pump waits; the signals' own times are noted
// by their handlers on the system's clocks (clock.h).
int pump_lines(const RotationConfig& config, int input_fd, Clock clock);

// pump_lines on standard input with the system clock, with the stop signals
// caught (catch_signals); ends the process, by the stop signal itself
// when one came.
[[noreturn]] void run_pump(const RotationConfig& config);
