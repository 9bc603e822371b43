// Wake-ups between logcycle's threads: the wake signal, which only breaks
// off a blocked call on the thread it is sent to, the timer that sends it,
// the event descriptor that tells threads blocking every signal that the
// pump has one to act on, and the start of such threads. What each signal
// means, and every disposition, is the signals' room (signals.h).
#pragma once

#include <pthread.h>

#include <cstddef>
#include <ctime>

// The wake signal (SIGRTMIN): caught by catch_wake_ups (signals.h).
int wake_signal();

// Opens the event descriptor, once; false when it cannot be had.
bool open_signal_event();

// A descriptor that becomes readable at every signal the pump acts on: a
// thread that blocks the signals polls it beside its input. Read it empty
// with drain_signal_event. -1 before open_signal_event.
int signal_event_fd();
void drain_signal_event();

// Makes it readable; safe in a signal handler.
void tell_other_threads();

// Starts a thread of the pump's with every signal blocked in it, as they
// are the pump's; `stack_bytes` 0 for the default stack. False when no
// thread can be had.
bool start_thread_without_signals(pthread_t& thread, size_t stack_bytes, void* (*body)(void*), void* argument);

// From another thread: breaks off the pump's blocked read, and a
// read-ahead thread's wait, so that the pump sees what else there is to do.
void wake_pump(pthread_t pump);

// A timer that sends the wake signal to the thread that made it, to break
// off a blocked read or wait there. Only once the wake signal is caught.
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
// 0 disarms it. Safe in a signal handler.
void arm_wake_timer(WakeTimer& timer, long ms);
