// The stop and the signals the pump's thread relies on. A stop signal
// (SIGTERM, SIGINT, SIGHUP) ends reading gently: it goes on until the input
// ends, is quiet for STOP_QUIET_MS (counted from the last byte, or from the
// signal when none came after it), or STOP_LONGEST_MS have passed since the
// signal; a second stop signal ends it at once. SIGALRM only breaks off a
// blocked call: it comes from a WakeTimer, which the kernel fires at the
// thread that armed it. SIGIO counts changes of the live log's names, which
// the name watch reports. Signals are caught and unblocked on the pump's
// thread, whatever the parent blocked; every other thread blocks them all.
#pragma once

#include <csignal>
#include <ctime>

constexpr long STOP_QUIET_MS = 1000;
constexpr long STOP_LONGEST_MS = 10000;

// The monotonic clock, in ms.
long long monotonic_ms();

// For the binary, at start: the stop signals caught (one ignored at start,
// by nohup or a shell, stays ignored), SIGPIPE and SIGXFSZ ignored, so that
// a failed write reports EPIPE or EFBIG.
void catch_stop_signals();

// On the pump's thread, before anything may arm a timer or watch a name:
// SIGALRM and SIGIO caught, and with the stop signals unblocked in this
// thread. Returns false when they cannot be (then no timer may be armed).
bool catch_wake_ups();

// Blocks every signal in the calling thread, and returns the mask before.
sigset_t block_all_signals();
void restore_signals(const sigset_t& before);

// The first stop signal, 0 while none has come, and how many have come.
int stop_signal();
int stop_count();

// A descriptor that becomes readable at every stop signal: a thread that
// blocks the signals polls it beside its input. Read it empty with
// drain_stop_event. -1 before catch_wake_ups.
int stop_event_fd();
void drain_stop_event();

// How long a read may wait for input now, given when the last byte came
// (monotonic ms, 0 for none yet): -1 without limit (no stop), 0 when reading
// is over, else ms.
long read_wait_ms(long long last_byte_ms);

// After reading is over with a line still arriving: how long a read may
// wait for its end; only the quiet time counts.
long finish_wait_ms(long long last_byte_ms);

// How many SIGIO have come.
unsigned name_change_signals();

// A one-shot timer that sends SIGALRM to the thread that made it, to break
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
