// The signals logcycle acts on, and the stop's rule.
//
// A stop signal (SIGTERM, SIGINT) ends reading gently. Reading goes
// on until the input ends; until it has been quiet for STOP_QUIET_MS,
// counted from the last byte, or from the signal when none came after it,
// and nothing waits in it; or until STOP_LIMIT_MS have passed since the
// signal. A second stop signal ends it at once. Whatever ends reading, a
// line still arriving then is left out: no writer, however slowly it
// finishes its line, holds a stop past the limit. The rule is decided on the
// clock its callers pass, so that tests drive it.
//
// SIGHUP, which daemons and svlogd take as "reopen your logs", is no stop:
// it makes the next look at the live log look its name up, so that a new
// file put at LOG is opened, as when the name watch sees a rename.
//
// SIGALRM asks for a rotation now; the pump takes the request when it can
// (its read broken off), and signals that come before it does are one
// request. SIGUSR1 and SIGUSR2, which other programs take as "reopen your
// logs", are ignored: logcycle reopens its live log by itself.
//
// The wake signal (SIGRTMIN) only breaks off a blocked call: it comes from a
// WakeTimer, which the kernel fires at the thread that armed it. While a
// stop goes on, one ticks every STOP_TICK_MS on the pump's thread, so that a
// read or a lock's wait begun just before the signal looks at it again.
// Signals are caught and unblocked on the pump's thread, whatever the parent
// blocked; every other thread blocks them all and learns of them from
// signal_event_fd.
#pragma once

#include <pthread.h>

#include <csignal>
#include <cstddef>
#include <ctime>

constexpr long long STOP_QUIET_MS = 1000;
constexpr long long STOP_LIMIT_MS = 10000;
constexpr long STOP_TICK_MS = 100;

// The monotonic clock, in ms.
long long monotonic_ms();

// The stop signals that have come: the first, when, and how many.
struct StopState {
  int signal = 0;  // 0: none
  int count = 0;
  long long first_at_ms = 0;
};

// How long a read may wait for input at `now_ms`, given when its last byte
// came after the signal (0 for none): -1 without limit (no stop), 0 when the
// stop allows no more waiting, else ms.
long stop_wait_ms(const StopState& stop, long long last_byte_ms, long long now_ms);

// Whether reading must end at `now_ms` even with input waiting: a second
// signal, or the limit passed.
bool stop_allows_no_read(const StopState& stop, long long now_ms);

// As the handlers have noted it.
StopState current_stop();

// For the binary, at start: the stop signals and SIGHUP caught (one
// ignored at start, by nohup or a shell, stays ignored) and SIGALRM; SIGUSR1 and SIGUSR2
// ignored, and SIGPIPE and SIGXFSZ, so that a failed write reports EPIPE or
// EFBIG.
void catch_signals();

// Whether a SIGHUP has come since the count `seen`, which it moves on.
bool take_name_look_up_request(unsigned& seen);

// The time (CLOCK_REALTIME, ns) of the last SIGALRM not yet taken, 0 for
// none; taking it clears it.
bool rotation_requested();
long long take_rotation_request();

// On the pump's thread, before anything may arm a timer or watch a name:
// the wake signal caught, and with it and the others relied on unblocked in
// this thread. False when they cannot be (then no timer may be armed).
bool catch_wake_ups();

// Starts a thread of the pump's with every signal blocked in it, as they
// are the pump's; `stack_bytes` 0 for the default stack. False when no
// thread can be had.
bool start_thread_without_signals(pthread_t& thread, size_t stack_bytes, void* (*body)(void*), void* argument);

// From another thread: breaks off the pump's blocked read, and a
// read-ahead thread's wait, so that the pump looks around.
void wake_pump(pthread_t pump);

// A descriptor that becomes readable at every signal the pump acts on: a
// thread that blocks the signals polls it beside its input. Read it empty
// with drain_signal_event. -1 before catch_wake_ups.
int signal_event_fd();
void drain_signal_event();

// A timer that sends the wake signal to the thread that made it, to break
// off a blocked read or wait there. Only after catch_wake_ups.
struct WakeTimer {
  WakeTimer() = default;
  ~WakeTimer();
  WakeTimer(const WakeTimer&) = delete;
  WakeTimer& operator=(const WakeTimer&) = delete;

  bool made = false;
  timer_t id{};
};

// Makes it on the calling thread; false when it cannot be had.
bool make_wake_timer(WakeTimer& timer);
// Fires it `ms` from now and then every `ms`, replacing a time set before;
// 0 stops it.
void arm_wake_timer(WakeTimer& timer, long ms);
