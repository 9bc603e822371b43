#include "wake_ups.h"

#include <csignal>
#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

int signal_event = -1;  // eventfd, made once before any handler may write it

}  // namespace

int wake_signal() { return SIGRTMIN; }

bool open_signal_event() {
  static const bool opened = [] {
    signal_event = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return signal_event >= 0;
  }();
  return opened;
}

int signal_event_fd() { return signal_event; }

void drain_signal_event() {
  uint64_t count = 0;
  (void)!read(signal_event, &count, sizeof count);  // EAGAIN when already empty
}

void tell_other_threads() {
  uint64_t one = 1;
  // Fails only when the counter is full, which leaves it readable anyway.
  if (signal_event >= 0) (void)!write(signal_event, &one, sizeof one);
}

bool start_thread_without_signals(pthread_t& thread, size_t stack_bytes, void* (*body)(void*), void* argument) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  if (stack_bytes != 0) (void)pthread_attr_setstacksize(&attributes, stack_bytes);  // else the default
  // The new thread takes the mask it is started with.
  sigset_t all, before;
  sigfillset(&all);
  (void)pthread_sigmask(SIG_BLOCK, &all, &before);  // a valid set: cannot fail
  bool started = pthread_create(&thread, &attributes, body, argument) == 0;
  (void)pthread_sigmask(SIG_SETMASK, &before, nullptr);
  (void)pthread_attr_destroy(&attributes);  // cannot fail on Linux
  return started;
}

void wake_pump(pthread_t pump) {
  (void)pthread_kill(pump, wake_signal());  // a thread that lives: cannot fail
  tell_other_threads();
}

WakeTimer::~WakeTimer() {
  if (made) (void)timer_delete(id);  // a made timer: cannot fail
}

bool make_wake_timer(WakeTimer& timer) {
  if (timer.made) return true;
  struct sigevent event {};
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = wake_signal();
  event._sigev_un._tid = gettid();  // glibc 2.36 names it only so
  timer.made = timer_create(CLOCK_MONOTONIC, &event, &timer.id) == 0;
  return timer.made;
}

void arm_wake_timer(WakeTimer& timer, long ms) {
  if (!timer.made) return;
  struct timespec every {ms / 1000, ms % 1000 * 1000000};
  struct itimerspec times {every, every};
  (void)timer_settime(timer.id, 0, &times, nullptr);  // a made timer and a valid time: cannot fail
}
