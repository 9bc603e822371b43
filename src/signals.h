// The signals logcycle acts on, caught; the wake signal and its timer; the
// event descriptor that tells threads blocking signals of them; and
// threads started without signals.
//
// SIGTERM and SIGINT are the stop signals: their handler notes the first,
// its time and the count (stop.h holds what a stop allows). SIGHUP, which
// daemons and svlogd take as "reopen your logs", makes the next check of
// the live log look its name up, so that a new file put at LOG is opened, as
// when the name watch sees a rename. SIGALRM asks for a rotation now
// (rotate_now_request.h). SIGUSR1 and SIGUSR2, which other programs take as
// "reopen your logs", are ignored: logcycle reopens its live log by itself.
//
// The wake signal (SIGRTMIN) only breaks off a blocked call: it comes from a
// WakeTimer, which the kernel fires at the thread that armed it. While a
// stop goes on, one ticks every STOP_TICK_MS on the pump's thread, so that a
// read or a lock's wait begun just before the signal sees it.
// Signals are caught and unblocked on the pump's thread, whatever the parent
// blocked; every other thread blocks them all and learns of them from
// signal_event_fd.
#pragma once

#include <pthread.h>

#include <csignal>
#include <cstddef>
#include <ctime>

#include "stop.h"

constexpr long STOP_TICK_MS = 100;

// As the handlers have noted it: the first stop's time on monotonic_ms
// (clock.h).
StopState current_stop();

// For the binary, at start: the stop signals and SIGHUP caught (one
// ignored at start, by nohup or a shell, stays ignored) and SIGALRM;
// SIGUSR1 and SIGUSR2 ignored, and SIGPIPE and SIGXFSZ, so that a failed
// write reports EPIPE or EFBIG.
void catch_signals();

// Whether a SIGHUP has come since the count `seen`, which it moves on.
bool take_name_look_up_request(unsigned& seen);

// On the pump's thread, before anything may arm a timer or watch a name:
// the wake signal caught, and with it and the others relied on unblocked in
// this thread. False when they cannot be (then no timer may be armed).
bool catch_wake_ups();

// Starts a thread of the pump's with every signal blocked in it, as they
// are the pump's; `stack_bytes` 0 for the default stack. False when no
// thread can be had.
bool start_thread_without_signals(pthread_t& thread, size_t stack_bytes, void* (*body)(void*), void* argument);

// From another thread: breaks off the pump's blocked read, and a
// read-ahead thread's wait, so that the pump sees what else there is to do.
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
// 0 disarms it.
void arm_wake_timer(WakeTimer& timer, long ms);
