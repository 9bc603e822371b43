// The main loop, the reading side: batches of whole lines taken from the
// input (read by the pump itself, or by the read-ahead thread while the
// writer may be held up), the shared input's lock, and the signals' requests,
// all handed to the writer (log_writer.h), which appends each batch in one
// lock section, as appending line by line would.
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

// pump_lines on standard input with the system clock, the signals caught
// (catch_signals, by main) and the stop's ticks started; ends the process,
// by the stop signal itself when one came.
[[noreturn]] void run_pump(const RotationConfig& config);
