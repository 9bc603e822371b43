// The signals logcycle acts on: every disposition is set here, and each
// handler only notes that its signal came.
//
// SIGTERM and SIGINT are the stop signals: their handler notes the first and
// the count; the stop's first moment is stamped by the first reader that
// sees it, on the pump's clock, so that the stop's rule (stop.h) runs on one
// clock, whichever drives it. SIGHUP, which
// daemons and svlogd take as "reopen your logs", makes the next check of
// the live log look its name up, so that a new file put at LOG is opened, as
// when the name watch sees a rename. SIGALRM asks for a rotation now
// (rotate_now_request.h). SIGIO tells that the live log's names may have
// changed (name_watch.h). SIGUSR1 and SIGUSR2, which other programs take as
// "reopen your logs", are ignored: logcycle reopens its live log by itself.
//
// The wake signal (wake_ups.h) only breaks off a blocked call. While a stop
// goes on, a timer sends it every STOP_TICK_MS on the pump's thread, so that
// a read or a lock's wait begun just before the signal sees it. Signals are
// caught and unblocked on the pump's thread, whatever the parent blocked;
// every other thread blocks them all and learns of them from
// signal_event_fd (wake_ups.h).
#pragma once

#include "clock.h"
#include "stop.h"

constexpr long STOP_TICK_MS = 100;

// As the handlers have noted it, the first stop's moment as stamped so far
// (0 before): for whether a stop came, and which.
StopState stop_so_far();

// The same, the first stop's moment stamped on `clock` if it is not yet:
// for the stop's rule.
StopState observe_stop(Clock clock);

// For the binary, as the first thing main does, so that no signal the
// manual calls safe can end a start once the program runs: the stop signals
// and SIGHUP caught (one ignored at start, by nohup or a shell, stays
// ignored) and SIGALRM, the wake signal and SIGIO; SIGUSR1 and SIGUSR2
// ignored, and SIGPIPE and SIGXFSZ, so that a failed write reports EPIPE
// or EFBIG. Only dispositions: no descriptor is opened, as the standard
// ones may still be closed.
void catch_signals();

// On the pump's thread, once the standard descriptors are taken: the wake
// signal caught and the stop's ticks made (catch_wake_ups), and started at
// once when a stop came before.
void start_stop_ticks();

// Whether a SIGHUP has come since the count `seen`, which it moves on.
bool take_name_look_up_request(unsigned& seen);

// On the pump's thread, before anything may arm a timer or watch a name:
// the wake signal caught, and with it and the others relied on unblocked in
// this thread. False when they cannot be (then no timer may be armed).
bool catch_wake_ups();

// On the pump's thread, before a name watch is made: SIGIO counted (a stray
// one from outside only makes the next batch check) and unblocked here.
// False when it cannot be caught.
bool catch_name_change_signal();

// How many SIGIOs have come.
unsigned name_change_signals();

// Before programs are started and waited for (-p): an ignored SIGCHLD,
// inherited from the parent, would take their statuses away.
void wait_for_children();

// Ends the process as `signal_number` would, so that the parent sees why.
[[noreturn]] void end_by_signal(int signal_number);
