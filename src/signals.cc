#include "signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "clock.h"
#include "rotate_now_request.h"

namespace {

// Written by the handlers, read by either thread: lock-free atomics.
std::atomic<int> first_stop{0};
std::atomic<int> stops{0};
std::atomic<long long> first_stop_ms{0};
std::atomic<unsigned> name_look_ups_asked{0};
static_assert(std::atomic<long long>::is_always_lock_free, "set in a signal handler");
int signal_event = -1;  // eventfd, made once before any handler may write it

// Made before any stop handler is set, on the thread that catches them.
WakeTimer stop_ticks;

constexpr int STOP_SIGNALS[] = {SIGTERM, SIGINT};

int wake_signal() { return SIGRTMIN; }

void tell_other_threads() {
  uint64_t one = 1;
  // Fails only when the counter is full, which leaves it readable anyway.
  if (signal_event >= 0) (void)!write(signal_event, &one, sizeof one);
}

void note_stop_signal(int signal_number) {
  int saved_errno = errno;
  if (first_stop == 0) {
    first_stop_ms = monotonic_ms();
    first_stop = signal_number;
  }
  ++stops;
  tell_other_threads();
  arm_wake_timer(stop_ticks, STOP_TICK_MS);  // timer_settime: safe in a handler
  errno = saved_errno;
}

void note_rotation_request(int) {
  int saved_errno = errno;
  note_rotate_now_request(real_time_ns());
  tell_other_threads();
  errno = saved_errno;
}

// SIGHUP, by habit "reopen your logs": LOG is looked up at the next check,
// as when the name watch tells of a change.
void note_name_look_up(int) { name_look_ups_asked.fetch_add(1); }

// It only has to come: the call it breaks off returns EINTR.
void break_off(int) {}

void catch_signal(int signal_number, void (*handler)(int), int flags) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = flags;
  sigemptyset(&action.sa_mask);
  for (int stop : STOP_SIGNALS) sigaddset(&action.sa_mask, stop);
  (void)sigaction(signal_number, &action, nullptr);  // a valid signal and handler: cannot fail
}

}  // namespace

StopState current_stop() {
  StopState stop;
  stop.count = stops;
  stop.signal = first_stop;
  stop.first_at_ms = first_stop_ms;
  return stop;
}

bool catch_wake_ups() {
  static const bool caught = [] {
    signal_event = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // No SA_RESTART: a read or a wait that the wake signal breaks off
    // returns, so that its caller sees the signal.
    catch_signal(wake_signal(), break_off, 0);
    return signal_event >= 0;
  }();
  // What the parent blocked is blocked here too: unblocked, or no timer
  // would break a read off, no stop come.
  sigset_t relied_on;
  sigemptyset(&relied_on);
  for (int signal_number : {wake_signal(), SIGTERM, SIGINT, SIGHUP, SIGALRM}) sigaddset(&relied_on, signal_number);
  (void)pthread_sigmask(SIG_UNBLOCK, &relied_on, nullptr);  // a valid set: cannot fail
  return caught;
}

void catch_signals() {
  // A message that cannot be written is dropped, and a write past the file
  // size limit fails with EFBIG, like any other failed write.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGUSR1, SIG_IGN);
  std::signal(SIGUSR2, SIG_IGN);
  catch_signal(SIGALRM, note_rotation_request, 0);  // no SA_RESTART: a blocked read returns
  if (catch_wake_ups()) (void)make_wake_timer(stop_ticks);  // if not, no ticks: a stop waits for input
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction before {};
    if (sigaction(signal_number, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    if (signal_number == SIGHUP) {
      catch_signal(signal_number, note_name_look_up, SA_RESTART);  // the next batch checks: nothing to break off
    } else {
      catch_signal(signal_number, note_stop_signal, 0);  // no SA_RESTART: a blocked read returns
    }
  }
}

bool take_name_look_up_request(unsigned& seen) {
  unsigned asked = name_look_ups_asked;
  if (asked == seen) return false;
  seen = asked;
  return true;
}

void wake_pump(pthread_t pump) {
  (void)pthread_kill(pump, wake_signal());  // a thread that lives: cannot fail
  tell_other_threads();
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

int signal_event_fd() { return signal_event; }

void drain_signal_event() {
  uint64_t count = 0;
  (void)!read(signal_event, &count, sizeof count);  // EAGAIN when already empty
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
