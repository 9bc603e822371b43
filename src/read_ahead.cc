#include "read_ahead.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/eventfd.h>

#include "stop.h"

namespace {

constexpr size_t THREAD_STACK_SIZE = 256 * 1024;

// The mutex, held for a scope. A default mutex that its owner locks and
// unlocks in turn cannot fail, nor can the condition calls on it.
struct Locked {
  explicit Locked(pthread_mutex_t& mutex) : mutex(mutex) { (void)pthread_mutex_lock(&mutex); }
  ~Locked() { (void)pthread_mutex_unlock(&mutex); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  pthread_mutex_t& mutex;
};

void wake(pthread_cond_t& condition) { (void)pthread_cond_signal(&condition); }

// `ms` from now on the monotonic clock, for the timed waits.
struct timespec in_ms(long ms) {
  struct timespec at {};
  (void)clock_gettime(CLOCK_MONOTONIC, &at);  // cannot fail for this clock
  at.tv_nsec += ms % 1000 * 1000000;
  at.tv_sec += ms / 1000 + at.tv_nsec / 1000000000;
  at.tv_nsec %= 1000000000;
  return at;
}

bool is_thread(Reader reader) { return reader == Reader::thread_reads || reader == Reader::thread_gives_back; }

// What a wait for input found.
enum class Waited { readable, timed_out, quit, interrupted };

// Waits until the input is readable, `timeout_ms` (-1: no limit) has
// passed, or, on the thread, the pump quits or a stop signal comes.
Waited wait_for_input(const ReadAhead& ahead, bool on_thread, long timeout_ms) {
  struct pollfd watched[3] = {{ahead.fd, POLLIN, 0}, {ahead.quit_fd, POLLIN, 0}, {stop_event_fd(), POLLIN, 0}};
  nfds_t count = on_thread ? (stop_event_fd() >= 0 ? 3 : 2) : 1;
  int ready = poll(watched, count, static_cast<int>(timeout_ms));
  if (ready == 0) return Waited::timed_out;
  if (ready < 0) return Waited::interrupted;  // EINTR; a failed poll leaves it to the read
  if (on_thread && watched[1].revents != 0) return Waited::quit;
  if (on_thread && watched[2].revents != 0) {
    drain_stop_event();
    if (watched[0].revents == 0) return Waited::interrupted;  // look at the stop again
  }
  return Waited::readable;
}

// One read into `room`, by the rules of the side that reads. Returns
// `reading` with `got` bytes, possibly none (the pump's read broken off by a
// signal, so that it may look around), or why reading is over: `stopped`
// once the stop allows no more, `failed` with `error`.
InputState read_once(ReadAhead& ahead, const ReadRoom& room, bool on_thread, size_t& got, int& error) {
  got = 0;
  for (;;) {
    long wait = read_wait_ms(ahead.last_byte_ms);
    if (wait == 0) return InputState::stopped;
    if (on_thread || wait > 0) {
      Waited waited = wait_for_input(ahead, on_thread, wait);
      if (waited == Waited::quit) return InputState::stopped;
      if (waited != Waited::readable) {
        if (on_thread) continue;
        return InputState::reading;
      }
    }
    ssize_t result = ahead.read(ahead.fd, room.at, room.size);
    if (result > 0) {
      got = static_cast<size_t>(result);
      if (stop_count() > 0) ahead.last_byte_ms = monotonic_ms();
      return InputState::reading;
    }
    if (result == 0) return InputState::ended;
    if (errno == EAGAIN) {  // an input left non-blocking by its opener
      (void)wait_for_input(ahead, on_thread, -1);  // whatever it says, the next read tells
      continue;
    }
    if (errno != EINTR) {
      error = errno;
      return InputState::failed;
    }
    if (!on_thread) return InputState::reading;
  }
}

// Reading is over by the stop with a line still arriving: reads on until it
// ends, at most LONGEST_WHOLE_LINE more, waiting no longer than the quiet
// time; the line goes out whole or not at all. Called with the mutex held,
// which is let go around each wait and read.
InputState finish_arriving_line(ReadAhead& ahead, bool on_thread) {
  size_t allowance = LONGEST_WHOLE_LINE;
  while (allowance > 0 && arriving_length(ahead.queue) > 0) {
    ReadRoom room = room_for_read(ahead.queue, allowance < MIN_READ ? allowance : MIN_READ);
    if (room.at == nullptr) break;
    (void)pthread_mutex_unlock(&ahead.mutex);
    long wait = finish_wait_ms(ahead.last_byte_ms);
    ssize_t result = -1;
    if (wait > 0 && wait_for_input(ahead, on_thread, wait) == Waited::readable) {
      result = ahead.read(ahead.fd, room.at, room.size);
    }
    if (result > 0) ahead.last_byte_ms = monotonic_ms();
    (void)pthread_mutex_lock(&ahead.mutex);
    if (result == 0) return InputState::ended;  // the input's end leaves it unfinished
    if (result < 0) {
      if (errno == EINTR && wait > 0) continue;
      break;
    }
    add_read(ahead.queue, static_cast<size_t>(result));
    allowance -= static_cast<size_t>(result);
  }
  return InputState::stopped;
}

// With the mutex held, the reading side's: what a read brought, and the
// input's end.
void add_to_queue(ReadAhead& ahead, size_t got, InputState outcome, int error, bool on_thread) {
  add_read(ahead.queue, got);
  if (outcome == InputState::stopped) outcome = finish_arriving_line(ahead, on_thread);
  if (outcome != InputState::reading) end_input(ahead.queue, outcome, error);
}

// While the thread waits for room, it looks at the stop this often: a stop
// signal cannot wake a condition wait.
constexpr long ROOM_WAIT_MS = 100;

// With the mutex held, on the thread: waits until the queue may take
// another block. Near the pump it always may; farther only once the pump
// has been seen behind; never beyond the limit. False when the pump quits
// or the stop ends reading meanwhile.
bool wait_for_room(ReadAhead& ahead) {
  long long patience_ends = monotonic_ms() + READ_AHEAD_PATIENCE_MS;
  InputQueue& queue = ahead.queue;
  for (;;) {
    if (ahead.quit) return false;
    if (queue.blocks < NEAR_BLOCKS) ahead.pump_behind = false;
    if (queue.blocks < NEAR_BLOCKS || (ahead.pump_behind && queue.blocks < queue.most_blocks)) return true;
    // Input waiting in the pipe is not quiet, though there is no room for it.
    if (stop_count() > 0 && wait_for_input(ahead, false, 0) == Waited::readable) ahead.last_byte_ms = monotonic_ms();
    if (read_wait_ms(ahead.last_byte_ms) == 0) return false;
    long long now = monotonic_ms();
    if (!ahead.pump_behind && now >= patience_ends) {
      ahead.pump_behind = true;
      continue;
    }
    struct timespec until = in_ms(ahead.pump_behind ? ROOM_WAIT_MS : patience_ends - now);
    ahead.thread_waiting_for_room = true;
    (void)pthread_cond_timedwait(&ahead.thread_wake, &ahead.mutex, &until);  // woken or not, it looks again
    ahead.thread_waiting_for_room = false;
  }
}

// With the mutex held, on the thread: one read, when there is room.
void thread_read(ReadAhead& ahead) {
  InputQueue& queue = ahead.queue;
  ReadRoom room = room_for_read(queue, ahead.most_per_read);
  if (room.at == nullptr) {
    // No memory: wait until the pump gives a block back, if it can.
    if (queue.blocks == 0) {
      end_input(queue, InputState::failed, ENOMEM);
    } else {
      queue.most_blocks = queue.blocks;
      ahead.pump_behind = true;
    }
    return;
  }
  size_t got = 0;
  int error = 0;
  (void)pthread_mutex_unlock(&ahead.mutex);
  InputState outcome = read_once(ahead, room, true, got, error);
  (void)pthread_mutex_lock(&ahead.mutex);
  if (ahead.quit) return;
  add_to_queue(ahead, got, outcome, error, true);
  if (ahead.reader == Reader::thread_gives_back && queue.state == InputState::reading) {
    ahead.reader = Reader::pump_may;
    ++ahead.pump_steps;
  }
  if (ahead.pump_waiting) wake(ahead.pump_wake);
}

void* read_ahead_body(void* argument) {
  ReadAhead& ahead = *static_cast<ReadAhead*>(argument);
  Locked locked(ahead.mutex);
  uint64_t steps_at_last_look = 0;
  bool looked = false;
  int quiet_looks = QUIET_LOOKS;  // parked until the pump finds a load
  while (!ahead.quit && ahead.queue.state == InputState::reading) {
    if (is_thread(ahead.reader)) {
      if (needs_new_block(ahead.queue) && !wait_for_room(ahead)) {
        if (!ahead.quit) add_to_queue(ahead, 0, InputState::stopped, 0, true);
        break;
      }
      thread_read(ahead);
      looked = false;
      quiet_looks = 0;  // more load is likely: look a while
      continue;
    }
    if (ahead.load_seen) {
      ahead.load_seen = false;
      quiet_looks = 0;
    }
    if (quiet_looks >= QUIET_LOOKS) {
      looked = false;
      ahead.thread_parked = true;
      (void)pthread_cond_wait(&ahead.thread_wake, &ahead.mutex);
      ahead.thread_parked = false;
      continue;
    }
    ++quiet_looks;
    // Busy in the same step since the last look: held up, maybe by a write
    // the disk keeps waiting. From now on this thread reads.
    if (ahead.reader == Reader::pump_may && looked && ahead.pump_steps == steps_at_last_look) {
      ahead.reader = Reader::thread_reads;
      continue;
    }
    steps_at_last_look = ahead.pump_steps;
    looked = true;
    struct timespec next_look = in_ms(LOOK_MS);
    (void)pthread_cond_timedwait(&ahead.thread_wake, &ahead.mutex, &next_look);
  }
  if (ahead.pump_waiting) wake(ahead.pump_wake);
  return nullptr;
}

}  // namespace

ReadAhead::ReadAhead(int fd, ReadFunction read) : fd(fd), read(read) {
  // None of these can fail on Linux with a valid clock.
  pthread_condattr_t attributes;
  (void)pthread_condattr_init(&attributes);
  (void)pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
  (void)pthread_cond_init(&pump_wake, &attributes);
  (void)pthread_cond_init(&thread_wake, &attributes);
  (void)pthread_condattr_destroy(&attributes);
}

ReadAhead::~ReadAhead() {
  if (quit_fd >= 0) (void)close(quit_fd);  // ours, and nobody waits on it now
  (void)pthread_cond_destroy(&pump_wake);  // nobody waits on them now: cannot fail
  (void)pthread_cond_destroy(&thread_wake);
  (void)pthread_mutex_destroy(&mutex);
}

bool start_read_ahead(ReadAhead& ahead) {
  ahead.quit_fd = eventfd(0, EFD_CLOEXEC);
  if (ahead.quit_fd < 0) return false;
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  (void)pthread_attr_setstacksize(&attributes, THREAD_STACK_SIZE);  // else the default
  // Signals are the pump's: the thread learns of a stop from stop_event_fd.
  sigset_t before = block_all_signals();
  ahead.has_thread = pthread_create(&ahead.thread, &attributes, read_ahead_body, &ahead) == 0;
  restore_signals(before);
  (void)pthread_attr_destroy(&attributes);  // cannot fail on Linux
  return ahead.has_thread;
}

void stop_read_ahead(ReadAhead& ahead) {
  if (!ahead.has_thread) return;
  {
    Locked locked(ahead.mutex);
    ahead.quit = true;
    wake(ahead.thread_wake);
  }
  uint64_t one = 1;
  (void)!write(ahead.quit_fd, &one, sizeof one);  // an eventfd far from full: cannot fail
  (void)pthread_join(ahead.thread, nullptr);      // a joinable thread of ours: cannot fail
  ahead.has_thread = false;
}

bool pump_read(ReadAhead& ahead) {
  ReadRoom room;
  {
    Locked locked(ahead.mutex);
    if (ahead.reader != Reader::pump_may) return false;
    room = room_for_read(ahead.queue, ahead.most_per_read);
    if (room.at == nullptr) {
      end_input(ahead.queue, InputState::failed, ENOMEM);
      return true;
    }
    ahead.reader = Reader::pump_reads;
  }
  size_t got = 0;
  int error = 0;
  InputState outcome = read_once(ahead, room, false, got, error);
  Locked locked(ahead.mutex);
  add_to_queue(ahead, got, outcome, error, false);
  ahead.reader = Reader::pump_may;
  ++ahead.pump_steps;
  if (got >= LOAD_BYTES) {
    ahead.load_seen = true;
    if (ahead.thread_parked) wake(ahead.thread_wake);
  }
  return true;
}

void wait_for_reader(ReadAhead& ahead) {
  ReleasedBlocks released;  // given back after the mutex
  Locked locked(ahead.mutex);
  while (ready_batch(ahead.queue, released).length == 0 && ahead.queue.state == InputState::reading &&
         is_thread(ahead.reader)) {
    // Caught up: the thread gives reading back after its next read.
    ahead.reader = Reader::thread_gives_back;
    ahead.pump_waiting = true;
    (void)pthread_cond_wait(&ahead.pump_wake, &ahead.mutex);
    ahead.pump_waiting = false;
  }
}

void hand_over_reading(ReadAhead& ahead) {
  if (!ahead.has_thread) return;
  Locked locked(ahead.mutex);
  if (ahead.reader == Reader::thread_reads) return;
  bool was_reading = ahead.reader == Reader::thread_gives_back;
  ahead.reader = Reader::thread_reads;
  if (!was_reading) wake(ahead.thread_wake);
}

Batch take_batch(ReadAhead& ahead) {
  ReleasedBlocks released;  // given back after the mutex
  Locked locked(ahead.mutex);
  return ready_batch(ahead.queue, released);
}

void batch_done(ReadAhead& ahead, const Batch& batch) {
  ReleasedBlocks released;  // given back after the mutex
  Locked locked(ahead.mutex);
  size_t blocks = ahead.queue.blocks;
  batch_written(ahead.queue, batch, released);
  ++ahead.pump_steps;
  if (ahead.thread_waiting_for_room && ahead.queue.blocks < blocks) wake(ahead.thread_wake);
}

InputState input_state(ReadAhead& ahead) {
  Locked locked(ahead.mutex);
  return ahead.queue.state;
}

bool ends_at_line_end(ReadAhead& ahead) {
  Locked locked(ahead.mutex);
  return arriving_length(ahead.queue) == 0;
}
