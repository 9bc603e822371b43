#include "signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <pthread.h>

#include "clock.h"
#include "rotate_now_request.h"
#include "wake_ups.h"

namespace {

// Written by the handlers, read by either thread: lock-free atomics. The
// first stop's moment is stamped by the readers (observe_stop).
std::atomic<int> first_stop{0};
std::atomic<int> stops{0};
std::atomic<long long> first_stop_ms{0};
std::atomic<unsigned> name_look_ups_asked{0};
std::atomic<unsigned> sigio_count{0};
static_assert(std::atomic<long long>::is_always_lock_free, "set in a signal handler");

// Made on the pump's thread once the handlers are set: until it is
// ready, a stop's handler leaves it be, and its maker starts it for a stop
// that came before.
WakeTimer stop_ticks;
std::atomic<bool> stop_ticks_ready{false};

constexpr int STOP_SIGNALS[] = {SIGTERM, SIGINT};

void note_stop_signal(int signal_number) {
  int saved_errno = errno;
  if (first_stop == 0) first_stop = signal_number;
  ++stops;
  tell_other_threads();
  if (stop_ticks_ready) arm_wake_timer(stop_ticks, STOP_TICK_MS);  // timer_settime: safe in a handler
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

void note_name_change(int) { sigio_count.fetch_add(1); }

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

void unblock_here(sigset_t& signals) {
  (void)pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);  // a valid set: cannot fail
}

}  // namespace

StopState stop_so_far() {
  StopState stop;
  stop.count = stops;
  stop.signal = first_stop;
  stop.first_at_ms = first_stop_ms;
  return stop;
}

StopState observe_stop(Clock clock) {
  StopState stop = stop_so_far();
  if (stop.count == 0 || stop.first_at_ms != 0) return stop;
  long long unstamped = 0;
  // Another thread may stamp it first: then its moment holds.
  (void)first_stop_ms.compare_exchange_strong(unstamped, clock().ms);
  stop.first_at_ms = first_stop_ms;
  return stop;
}

bool catch_wake_ups() {
  static const bool caught = [] {
    bool opened = open_signal_event();
    // No SA_RESTART: a read or a wait that the wake signal breaks off
    // returns, so that its caller sees the signal.
    catch_signal(wake_signal(), break_off, 0);
    return opened;
  }();
  // What the parent blocked is blocked here too: unblocked, or no timer
  // would break a read off, no stop come.
  sigset_t relied_on;
  sigemptyset(&relied_on);
  for (int signal_number : {wake_signal(), SIGTERM, SIGINT, SIGHUP, SIGALRM}) sigaddset(&relied_on, signal_number);
  unblock_here(relied_on);
  return caught;
}

bool catch_name_change_signal() {
  static const bool caught = [] {
    struct sigaction action {};
    action.sa_handler = note_name_change;
    action.sa_flags = SA_RESTART;  // the next batch checks: nothing to break off
    sigemptyset(&action.sa_mask);
    return sigaction(SIGIO, &action, nullptr) == 0;
  }();
  // What the parent blocked is blocked here too.
  sigset_t sigio;
  sigemptyset(&sigio);
  sigaddset(&sigio, SIGIO);
  unblock_here(sigio);
  return caught;
}

unsigned name_change_signals() { return sigio_count; }

void catch_signals() {
  // A message that cannot be written is dropped, and a write past the file
  // size limit fails with EFBIG, like any other failed write.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGUSR1, SIG_IGN);
  std::signal(SIGUSR2, SIG_IGN);
  catch_signal(SIGALRM, note_rotation_request, 0);  // no SA_RESTART: a blocked read returns
  // The two used by logcycle itself, harmless from outside from the start
  // on: caught again, the same way, where they are first relied on.
  catch_signal(wake_signal(), break_off, 0);
  catch_signal(SIGIO, note_name_change, SA_RESTART);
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

void start_stop_ticks() {
  // If not, no ticks: a stop waits for input.
  if (!catch_wake_ups() || !make_wake_timer(stop_ticks)) return;
  stop_ticks_ready = true;
  if (stops > 0) arm_wake_timer(stop_ticks, STOP_TICK_MS);  // a handler may have armed it too: the same ticks
}

bool take_name_look_up_request(unsigned& seen) {
  unsigned asked = name_look_ups_asked;
  if (asked == seen) return false;
  seen = asked;
  return true;
}

void wait_for_children() {
  struct sigaction child {};
  if (sigaction(SIGCHLD, nullptr, &child) == 0 && (child.sa_handler == SIG_IGN || (child.sa_flags & SA_NOCLDWAIT))) {
    (void)std::signal(SIGCHLD, SIG_DFL);
  }
}

void end_by_signal(int signal_number) {
  std::signal(signal_number, SIG_DFL);
  sigset_t unblocked;
  sigemptyset(&unblocked);
  sigaddset(&unblocked, signal_number);
  (void)sigprocmask(SIG_UNBLOCK, &unblocked, nullptr);
  (void)raise(signal_number);
  std::_Exit(128 + signal_number);  // not reached: the signal ends the process
}
