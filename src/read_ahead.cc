#include "read_ahead.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "stop.h"
#include "wake_ups.h"

namespace {

constexpr size_t THREAD_STACK_SIZE = 256 * 1024;

// While the thread waits for room, it reads the stop this often: a stop
// signal cannot wake a condition wait.
constexpr long ROOM_WAIT_MS = 100;

// What a wait for input found.
enum class Waited { readable, timed_out, quit, interrupted, failed };

// Waits until the input is readable, `timeout_ms` (-1: no limit) has
// passed, or, on the thread, the pump quits or a signal comes. A poll that
// fails is `failed`, with errno set: reading is then over, as when a read
// fails.
Waited wait_for_input(const ReadAhead& ahead, bool on_thread, long timeout_ms) {
  struct pollfd watched[3] = {
      {ahead.fd, POLLIN, 0}, {ahead.quit_event.get(), POLLIN, 0}, {signal_event_fd(), POLLIN, 0}};
  nfds_t count = on_thread ? (signal_event_fd() >= 0 ? 3 : 2) : 1;
  int ready = poll(watched, count, static_cast<int>(timeout_ms));
  if (ready == 0) return Waited::timed_out;
  if (ready < 0) return errno == EINTR ? Waited::interrupted : Waited::failed;
  if (on_thread && watched[1].revents != 0) return Waited::quit;
  if (on_thread && watched[2].revents != 0) {
    drain_signal_event();
    if (watched[0].revents == 0) return Waited::interrupted;  // the stop is read again
  }
  return Waited::readable;
}

bool input_waiting(const ReadAhead& ahead) {
  struct pollfd input {ahead.fd, POLLIN, 0};
  return poll(&input, 1, 0) == 1;
}

// How long a reader whose last byte came at `last_byte_ms` may wait for
// input now, by the stop's rule (-1: no limit); `over` when reading must end
// (input still waiting is not quiet).
long stop_wait_now(const ReadAhead& ahead, long long last_byte_ms, bool& over) {
  StopState stop = stop_from(ahead.stop, ahead.clock);
  over = false;
  if (stop.count == 0) return -1;  // no stop: no clock to read for each line
  long long now = ahead.clock().ms;
  long wait = stop_wait_ms(stop, last_byte_ms, now);
  over = wait == 0 && reading_over(stop, last_byte_ms, now, input_waiting(ahead));
  return wait;
}

// One read into `room`, by the rules of the side that reads. Returns
// `reading` with `got` bytes, possibly none (a read broken off by a signal,
// or a wait that the stop ended early, so that the pump sees what else
// there is to do), or
// why reading is over: `stopped` once the stop allows no more, `failed`
// with `error`.
InputState read_once(const ReadAhead& ahead, const ReadRoom& room, bool on_thread, long long last_byte_ms,
                     size_t& got, int& error) {
  got = 0;
  for (;;) {
    bool over = false;
    long wait = stop_wait_now(ahead, last_byte_ms, over);
    if (over) return InputState::stopped;
    if (on_thread || wait > 0) {
      Waited waited = wait_for_input(ahead, on_thread, wait);
      if (waited == Waited::quit) return InputState::stopped;
      if (waited == Waited::failed) {
        error = errno;
        return InputState::failed;
      }
      // A signal: the pump sees what else there is to do, told by the thread
      // when it reads.
      if (waited != Waited::readable) return InputState::reading;
    }
    ssize_t result = read(ahead.fd, room.at, room.size);
    if (result > 0) {
      got = static_cast<size_t>(result);
      return InputState::reading;
    }
    if (result == 0) return InputState::ended;
    if (errno == EAGAIN) {  // an input left non-blocking by its opener
      if (wait_for_input(ahead, on_thread, -1) == Waited::failed) {
        error = errno;
        return InputState::failed;
      }
      continue;  // whatever else it says, the next read tells
    }
    if (errno != EINTR) {
      error = errno;
      return InputState::failed;
    }
    if (!on_thread) return InputState::reading;
  }
}

// With the mutex held, the reading side's: what a read brought, and the
// input's end.
void add_to_queue(ReadAhead& ahead, size_t got, InputState outcome, int error) {
  if (got > 0) {
    // Read now, as the bytes have come: their lines belong to this second.
    Now now = ahead.clock();
    add_read(ahead.queue, got, now.seconds);
    if (stop_from(ahead.stop, ahead.clock).count > 0) ahead.last_byte_ms = now.ms;
  }
  if (outcome != InputState::reading) end_input(ahead.queue, outcome, error);
}

// With the mutex held through `lock`, on the thread: waits until the queue
// may take another block. Near the pump it always may; farther only once
// the pump has kept it waiting (`far`); never beyond the limit. False when
// the pump quits or the stop ends reading meanwhile.
bool wait_for_room(ReadAhead& ahead, std::unique_lock<std::mutex>& lock, bool& far) {
  long long patience_ends = ahead.clock().ms + READ_AHEAD_PATIENCE_MS;
  InputQueue& queue = ahead.queue;
  for (;;) {
    if (ahead.quit) return false;
    if (queue.blocks < NEAR_BLOCKS) far = false;
    if (queue.blocks < NEAR_BLOCKS || (far && queue.blocks < queue.most_blocks)) return true;
    bool over = false;
    (void)stop_wait_now(ahead, ahead.last_byte_ms, over);
    if (over) return false;
    long long now = ahead.clock().ms;
    if (!far && now >= patience_ends) {
      far = true;
      continue;
    }
    // Woken or not, it sees afresh.
    long long wait_ms = far ? ROOM_WAIT_MS : patience_ends - now;
    (void)ahead.thread_wake.wait_for(lock, std::chrono::milliseconds(wait_ms));
  }
}

void* read_ahead_body(void* argument) {
  ReadAhead& ahead = *static_cast<ReadAhead*>(argument);
  bool far = false;  // the pump kept the thread waiting: read far ahead
  for (;;) {
    ReadRoom room;
    long long last_byte_ms = 0;
    {
      std::unique_lock lock(ahead.mutex);
      ahead.thread_wake.wait(lock, [&] {
        return ahead.quit || ahead.queue.state != InputState::reading || ahead.reader == Reader::thread;
      });
      if (ahead.quit || ahead.queue.state != InputState::reading) break;
      if (needs_new_block(ahead.queue) && !wait_for_room(ahead, lock, far)) {
        if (!ahead.quit) end_input(ahead.queue, InputState::stopped);
        break;
      }
      room = room_for_read(ahead.queue, ahead.most_per_read);
      if (room.at == nullptr) {
        // No memory: wait until the pump gives a block back, if it can.
        if (ahead.queue.blocks == 0) {
          end_input(ahead.queue, InputState::failed, ENOMEM);
          break;
        }
        ahead.queue.most_blocks = ahead.queue.blocks;
        far = true;
        continue;
      }
      last_byte_ms = ahead.last_byte_ms;
    }
    size_t got = 0;
    int error = 0;
    InputState outcome = read_once(ahead, room, true, last_byte_ms, got, error);
    {
      std::lock_guard lock(ahead.mutex);
      if (ahead.quit) break;
      add_to_queue(ahead, got, outcome, error);
      if (ahead.hand_back && ahead.queue.state == InputState::reading) {
        ahead.reader = Reader::pump;
        ahead.hand_back = false;
      }
    }
    ahead.pump_wake.notify_one();
  }
  ahead.pump_wake.notify_one();  // the input's end, or the quit
  return nullptr;
}

}  // namespace

bool start_read_ahead(ReadAhead& ahead) {
  ahead.quit_event.reset(eventfd(0, EFD_CLOEXEC));
  if (!ahead.quit_event.valid()) return false;
  // The thread learns of the pump's signals from signal_event_fd.
  ahead.has_thread = start_thread_without_signals(ahead.thread, THREAD_STACK_SIZE, read_ahead_body, &ahead);
  return ahead.has_thread;
}

void end_read_ahead(ReadAhead& ahead) {
  if (!ahead.has_thread) return;
  {
    std::lock_guard lock(ahead.mutex);
    ahead.quit = true;
  }
  ahead.thread_wake.notify_one();
  uint64_t one = 1;
  (void)!write(ahead.quit_event.get(), &one, sizeof one);  // an eventfd far from full: cannot fail
  (void)pthread_join(ahead.thread, nullptr);               // a joinable thread of ours: cannot fail
  ahead.has_thread = false;
}

bool pump_read(ReadAhead& ahead) {
  ReadRoom room;
  long long last_byte_ms = 0;
  {
    std::lock_guard lock(ahead.mutex);
    if (ahead.reader != Reader::pump) return false;
    room = room_for_read(ahead.queue, ahead.most_per_read);
    if (room.at == nullptr) {
      end_input(ahead.queue, InputState::failed, ENOMEM);
      return true;
    }
    last_byte_ms = ahead.last_byte_ms;
  }
  size_t got = 0;
  int error = 0;
  InputState outcome = read_once(ahead, room, false, last_byte_ms, got, error);
  std::lock_guard lock(ahead.mutex);
  add_to_queue(ahead, got, outcome, error);
  return true;
}

void wait_for_reader(ReadAhead& ahead, bool (*woken)(void*), void* context) {
  ReleasedBlocks released;  // given back after the mutex
  std::unique_lock lock(ahead.mutex);
  while (ready_batch(ahead.queue, released).length == 0 && ahead.queue.state == InputState::reading &&
         ahead.reader == Reader::thread && (woken == nullptr || !woken(context))) {
    // Caught up: the thread gives reading back after its next read.
    ahead.hand_back = true;
    ahead.pump_wake.wait(lock);
  }
}

void hand_over_reading(ReadAhead& ahead) {
  if (!ahead.has_thread) return;
  {
    std::lock_guard lock(ahead.mutex);
    ahead.hand_back = false;
    if (ahead.reader == Reader::thread) return;
    ahead.reader = Reader::thread;
  }
  ahead.thread_wake.notify_one();
}

Batch take_batch(ReadAhead& ahead) {
  ReleasedBlocks released;  // given back after the mutex
  std::lock_guard lock(ahead.mutex);
  return ready_batch(ahead.queue, released);
}

void batch_written(ReadAhead& ahead, const Batch& batch) {
  ReleasedBlocks released;  // given back after the mutex
  bool thread_reads = false;
  {
    std::lock_guard lock(ahead.mutex);
    batch_written(ahead.queue, batch, released);
    thread_reads = ahead.reader == Reader::thread;
  }
  // Room, for a thread that may wait for it; a thread that does not read
  // waits for its turn, and is not woken for nothing.
  if (thread_reads) ahead.thread_wake.notify_one();
}

InputState input_state(ReadAhead& ahead) {
  std::lock_guard lock(ahead.mutex);
  return ahead.queue.state;
}

bool stop_ends_reading(ReadAhead& ahead) {
  std::lock_guard lock(ahead.mutex);
  bool over = false;
  (void)stop_wait_now(ahead, ahead.last_byte_ms, over);
  if (over) end_input(ahead.queue, InputState::stopped);
  return over;
}

bool ends_at_line_end(ReadAhead& ahead) {
  std::lock_guard lock(ahead.mutex);
  return arriving_length(ahead.queue) == 0;
}
