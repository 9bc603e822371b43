#include "input.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>
#include <linux/futex.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/mman.h>

#include "file_ops.h"

std::atomic<int> stop_signal{0};
std::atomic<int> stop_count{0};
std::atomic<long long> stop_arrived_ms{0};

namespace {

// The queue whose reading a signal breaks off, while a reader thread runs.
std::atomic<InputQueue*> signalled_queue{nullptr};

// Sends SIGALRM on to the thread that reads, unless that is this one.
void send_on_to_reader() {
  InputQueue* queue = signalled_queue.load();
  if (queue == nullptr) return;
  bool thread_reads = (queue->turn.load() & PHASE_MASK) >= THREAD_READS;
  int target = thread_reads ? queue->reader_tid.load() : queue->pump_tid.load();
  if (target != 0 && target != gettid()) (void)syscall(SYS_tgkill, getpid(), target, SIGALRM);  // gone: nothing to break
}

long long monotonic_ms();

}  // namespace

void note_stop_signal(int signal_number) {
  int saved_errno = errno;
  if (stop_signal == 0) {
    stop_arrived_ms = monotonic_ms();
    stop_signal = signal_number;
  }
  ++stop_count;
  send_on_to_reader();
  // A read that began just before the signal is broken off within a
  // second, so that the quiet time is kept.
  (void)alarm(1);
  errno = saved_errno;
}

void break_off_read(int) {
  int saved_errno = errno;
  send_on_to_reader();
  errno = saved_errno;
}

// A block of the queue. Bytes before takeable may go to the pump, which
// has written those before begin; [takeable, end) is a line still arriving.
// A sealed block gets no more bytes: its unfinished line moved on to the
// next block. Each byte lies at the address its place in the input has,
// modulo ALIGNMENT, as in the pipe's pages and, in a live log that began
// empty, the file's: the kernel's copies go fastest so.
constexpr size_t ALIGNMENT = 64;
struct InputBlock {
  static constexpr size_t CAPACITY = INPUT_BLOCK_BYTES - ALIGNMENT;

  InputBlock* next = nullptr;
  uint64_t position = 0;  // in the input, of bytes[0]
  size_t begin = 0;
  size_t takeable = 0;
  size_t end = 0;
  size_t pieces_from = SIZE_MAX;  // where the pieces of a line too long begin
  bool sealed = false;
  alignas(ALIGNMENT) char bytes[CAPACITY];
};
static_assert(sizeof(InputBlock) == INPUT_BLOCK_BYTES, "a block is a whole number of pages");
static_assert(InputBlock::CAPACITY >= LONGEST_WHOLE_LINE + MIN_READ + ALIGNMENT, "a carried line leaves room to read");

namespace {

InputBlock* new_block() {
  void* memory = mmap(nullptr, sizeof(InputBlock), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return memory == MAP_FAILED ? nullptr : new (memory) InputBlock;
}

// Straight back to the system, not to a free list.
void free_blocks(InputBlock* block) {
  while (block != nullptr) {
    InputBlock* next = block->next;
    (void)munmap(block, sizeof(InputBlock));  // fails only for a bad address
    block = next;
  }
}

// The queue's mutex, held for a scope. A default mutex that its owner locks
// and unlocks in turn cannot fail, nor can the condition calls on it.
struct Locked {
  explicit Locked(pthread_mutex_t& mutex) : mutex(mutex) { (void)pthread_mutex_lock(&mutex); }
  ~Locked() { (void)pthread_mutex_unlock(&mutex); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  pthread_mutex_t& mutex;
};

// With the mutex held: tells a waiting pump that a batch may be ready;
// returns whether it must be woken, which is done outside the lock.
bool announce_input(InputQueue& queue) {
  queue.input_event.fetch_add(1);
  return queue.pump_sleeping;
}

void wake_pump(InputQueue& queue) {
  (void)syscall(SYS_futex, &queue.input_event, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);  // 0 or 1 woken
}

// Waits until input_event is no longer `seen`; at once if it has moved on.
void wait_for_input(InputQueue& queue, uint32_t seen) {
  // Said before the look, as the reader bumps the event before it asks:
  // one of the two sees the other.
  queue.pump_sleeping = true;
  if (queue.input_event == seen) {
    // EAGAIN (moved on) and EINTR alike send the caller back to look.
    (void)syscall(SYS_futex, &queue.input_event, FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
  }
  queue.pump_sleeping = false;
}

// Makes the reader thread look again: reader_event is bumped before its
// sleep is looked at, as the thread looks at the event before it sleeps,
// so a sleep about to begin ends at once. A sleep under way is woken when
// parked, and, when `between_looks` too, when it waits for its next look.
void rouse_reader(InputQueue& queue, bool between_looks) {
  queue.reader_event.fetch_add(1);
  int sleep = queue.reader_sleep;
  if (sleep == 2 || (between_looks && sleep == 1)) {
    (void)syscall(SYS_futex, &queue.reader_event, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);  // 0 or 1 woken
  }
}

// A pump's read found a backlog: the watch starts, or goes on.
void note_load(InputQueue& queue) {
  queue.load_seen = true;
  rouse_reader(queue, false);
}

// The reader thread's sleep: until the next look, `look_in_ms` from now,
// or, for 0, until woken. `event` is reader_event as seen before the last
// look at the turn, so a wake-up after that look is not slept through.
void sleep_reader(InputQueue& queue, uint32_t event, long look_in_ms) {
  queue.reader_sleep = look_in_ms > 0 ? 1 : 2;
  if (queue.reader_event == event) {
    struct timespec interval {look_in_ms / 1000, look_in_ms % 1000 * 1000000};
    // EAGAIN (moved on), EINTR and the timeout alike send it back to look.
    (void)syscall(SYS_futex, &queue.reader_event, FUTEX_WAIT_PRIVATE, event, look_in_ms > 0 ? &interval : nullptr,
                  nullptr, 0);
  }
  queue.reader_sleep = 0;
}

// With the mutex held: lets go of the live log's lock that the pump kept.
void let_kept_lock_go(InputQueue& queue) {
  if (queue.kept_lock_fd < 0) return;
  (void)set_file_lock(queue.kept_lock_fd, LockMode::unlock);  // fails only for a descriptor not open
  queue.kept_lock_fd = -1;
  queue.turn_asked = false;
}

// At a look: lets the kept lock go if the pump is waiting for input, between
// lines, else asks the pump to. Returns whether a lock was kept.
bool let_go_between_lines(InputQueue& queue) {
  Locked locked(queue.mutex);
  if (queue.kept_lock_fd < 0) return false;
  // The pump leaves this phase before it takes the mutex to write again.
  if ((queue.turn & PHASE_MASK) == PUMP_READING) {
    let_kept_lock_go(queue);
  } else {
    queue.turn_asked = true;
  }
  return true;
}

// `clock`, `ms` milliseconds from now.
struct timespec clock_in(clockid_t clock, long ms) {
  struct timespec at {};
  (void)clock_gettime(clock, &at);  // cannot fail for the clocks used here
  at.tv_nsec += ms % 1000 * 1000000;
  at.tv_sec += ms / 1000 + at.tv_nsec / 1000000000;
  at.tv_nsec %= 1000000000;
  return at;
}

long long monotonic_ms() {
  struct timespec now = clock_in(CLOCK_MONOTONIC, 0);
  return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

// Waits until `fd` is readable, `timeout_ms` (-1: no limit) has passed, or a
// signal came; returns what poll returned.
int wait_readable(int fd, int timeout_ms) {
  struct pollfd request {fd, POLLIN, 0};
  return poll(&request, 1, timeout_ms);
}

// After a stop signal: whether the input may still be read, waiting for it
// to become readable within the quiet time and the longest time left.
bool may_read_after_stop(InputQueue& queue) {
  for (;;) {
    if (stop_count >= 2) return false;
    long long left = stop_arrived_ms + STOP_LONGEST_MS - monotonic_ms();
    if (left <= 0) return false;
    int ready = wait_readable(queue.fd, static_cast<int>(left < STOP_QUIET_MS ? left : STOP_QUIET_MS));
    if (ready == 0) return false;  // quiet for a second: the writer is done
    if (ready > 0 || errno != EINTR) return true;  // a failed poll: the read tells
  }
}

// One read of up to `room` bytes into `into`; `got` is set when it brought some.
InputState read_once(InputQueue& queue, char* into, size_t room, size_t& got) {
  for (;;) {
    if (queue.quit) return InputState::stopped;
    if (stop_signal != 0 && !may_read_after_stop(queue)) return InputState::stopped;
    ssize_t result = queue.read(queue.fd, into, room);
    if (result > 0) {
      got = static_cast<size_t>(result);
      return InputState::reading;
    }
    if (result == 0) return InputState::ended;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {  // an input left non-blocking by its opener
      (void)wait_readable(queue.fd, -1);  // whatever it says, the next read tells
      continue;
    }
    queue.error = errno;
    return InputState::failed;
  }
}

// With the mutex held: waits until the queue may take another block. Near
// the pump it always may; farther only once the pump has been seen behind;
// never beyond the limit.
void wait_for_room(InputQueue& queue) {
  struct timespec patience {};
  bool timed = false;
  while (!queue.quit) {
    if (queue.blocks < NEAR_BLOCKS) queue.pump_behind = false;
    if (queue.blocks < NEAR_BLOCKS || (queue.pump_behind && queue.blocks < queue.most_blocks)) return;
    queue.reader_waiting = true;
    if (queue.pump_behind) {
      (void)pthread_cond_wait(&queue.more_room, &queue.mutex);
    } else {
      if (!timed) patience = clock_in(CLOCK_MONOTONIC, READ_AHEAD_PATIENCE_MS);
      timed = true;
      if (pthread_cond_timedwait(&queue.more_room, &queue.mutex, &patience) == ETIMEDOUT) queue.pump_behind = true;
    }
    queue.reader_waiting = false;
  }
}

// Seals the tail and starts a new one, carrying over the line still
// arriving; waits for room first when `may_wait`. False when memory cannot
// be had, or the pump gave up while waiting.
bool start_block(InputQueue& queue, bool may_wait) {
  InputBlock* fresh = nullptr;
  for (;;) {
    {
      Locked locked(queue.mutex);
      if (may_wait) wait_for_room(queue);
      if (queue.quit) return false;
      fresh = queue.spares;
      if (fresh != nullptr) {
        queue.spares = fresh->next;
        --queue.spare_count;
      }
    }
    if (fresh == nullptr) fresh = new_block();
    if (fresh != nullptr) break;
    // Out of memory: wait until the pump gives a block back, if it can.
    Locked locked(queue.mutex);
    if (!may_wait || queue.blocks == 0) return false;
    queue.most_blocks = queue.blocks;
    queue.pump_behind = true;
  }
  fresh->next = nullptr;
  fresh->position = 0;
  fresh->begin = fresh->takeable = fresh->end = 0;
  fresh->pieces_from = SIZE_MAX;
  fresh->sealed = false;
  InputBlock* old = queue.tail;
  size_t keep = 0;
  if (old != nullptr) {
    // The line still arriving moves on, unless it is longer than
    // LONGEST_WHOLE_LINE: then its whole pieces go out now, in a batch of
    // their own. A block begins a line or a piece.
    keep = old->takeable;
    size_t arriving = old->end - keep;
    if (arriving > LONGEST_WHOLE_LINE) {
      old->pieces_from = keep;
      keep += arriving / MAX_PIECE * MAX_PIECE;
    }
    uint64_t carried = old->position + keep;
    size_t offset = carried % ALIGNMENT;
    fresh->position = carried - offset;
    fresh->begin = fresh->takeable = offset;
    fresh->end = offset + (old->end - keep);
    std::memcpy(fresh->bytes + offset, old->bytes + keep, old->end - keep);
  }
  Locked locked(queue.mutex);
  if (old == nullptr) {
    queue.head = fresh;
  } else {
    bool more = keep > old->takeable;
    old->takeable = keep;
    old->end = keep;
    old->sealed = true;
    old->next = fresh;
    // Rare: a line longer than a block. Woken under the lock, for brevity.
    if (more && announce_input(queue)) wake_pump(queue);
  }
  queue.tail = fresh;
  ++queue.blocks;
  return true;
}

// Takes the blocks that have been written out of the queue, adding to
// `released` those to be given back to the system outside the lock.
void retire_written(InputQueue& queue, InputBlock*& released) {
  while (queue.head != nullptr && queue.head->sealed && queue.head->begin == queue.head->takeable) {
    InputBlock* done = queue.head;
    queue.head = done->next;
    --queue.blocks;
    if (queue.spare_count < NEAR_BLOCKS) {
      done->next = queue.spares;
      queue.spares = done;
      ++queue.spare_count;
    } else {
      done->next = released;
      released = done;
    }
    if (queue.reader_waiting) (void)pthread_cond_signal(&queue.more_room);
  }
}

Batch ready_batch(const InputQueue& queue) {
  const InputBlock* head = queue.head;
  if (head == nullptr || head->takeable == head->begin) return {};
  bool lines_first = head->begin < head->pieces_from && head->pieces_from < head->takeable;
  size_t end = lines_first ? head->pieces_from : head->takeable;
  return Batch{head->bytes + head->begin, end - head->begin};
}

}  // namespace

InputQueue::InputQueue(int fd, ReadFunction read)
    : fd(fd), read(read), most_blocks(INPUT_QUEUE_LIMIT / sizeof(InputBlock)) {
  // None of these can fail on Linux with a valid clock.
  pthread_condattr_t attributes;
  (void)pthread_condattr_init(&attributes);
  (void)pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
  (void)pthread_cond_init(&more_room, &attributes);
  (void)pthread_condattr_destroy(&attributes);
}

InputQueue::~InputQueue() {
  free_blocks(head);
  free_blocks(spares);
  (void)pthread_mutex_destroy(&mutex);  // unused by now: cannot fail
  (void)pthread_cond_destroy(&more_room);
}

InputState read_into_queue(InputQueue& queue, Reader reader) {
  bool may_wait = reader == Reader::thread;
  bool room = queue.tail != nullptr && InputBlock::CAPACITY - queue.tail->end >= MIN_READ;
  if (!room) room = start_block(queue, may_wait);
  InputBlock* tail = queue.tail;
  size_t got = 0;
  InputState outcome;
  if (room) {
    size_t space = InputBlock::CAPACITY - tail->end;
    outcome = read_once(queue, tail->bytes + tail->end, space < queue.most_per_read ? space : queue.most_per_read, got);
  } else if (queue.quit) {
    outcome = InputState::stopped;
  } else {
    queue.error = ENOMEM;
    outcome = InputState::failed;
  }
  const void* newline = got == 0 ? nullptr : memrchr(tail->bytes + tail->end, '\n', got);
  bool wake = false;
  {
    Locked locked(queue.mutex);
    bool over = outcome != InputState::reading;
    if (tail != nullptr) {  // none only when not a byte could ever be read
      tail->end += got;
      if (newline != nullptr) tail->takeable = static_cast<size_t>(static_cast<const char*>(newline) - tail->bytes) + 1;
      if (over) tail->takeable = tail->end;  // the unfinished last line goes out too
    }
    if (over) queue.state = outcome;
    wake = (newline != nullptr || over) && announce_input(queue);
  }
  // Woken outside the lock, the pump does not wait for it again.
  if (wake) wake_pump(queue);
  if (reader == Reader::pump && got >= WATCH_LOAD) note_load(queue);
  return outcome;
}

namespace {

Batch next_batch(InputQueue& queue, bool wait) {
  InputBlock* released = nullptr;
  Batch batch;
  for (;;) {
    uint32_t seen = 0;
    {
      Locked locked(queue.mutex);
      retire_written(queue, released);
      batch = ready_batch(queue);
      if (!wait || batch.length > 0 || queue.state != InputState::reading) break;
      // Caught up: the thread may give reading back after its next read.
      uint32_t turn = queue.turn;
      if ((turn & PHASE_MASK) < THREAD_READS) break;
      if ((turn & PHASE_MASK) == THREAD_READS) {
        (void)queue.turn.compare_exchange_strong(turn, (turn & ~PHASE_MASK) | THREAD_GIVES_BACK);  // else handed back already
      }
      let_kept_lock_go(queue);  // no look comes while the thread reads
      seen = queue.input_event.load();
    }
    wait_for_input(queue, seen);
  }
  free_blocks(released);
  return batch;
}

// After the thread's read: gives reading back when the pump has asked.
void give_back_if_asked(InputQueue& queue) {
  Locked locked(queue.mutex);
  uint32_t turn = queue.turn;
  if ((turn & PHASE_MASK) != THREAD_GIVES_BACK) return;
  // Fails only when the pump has just handed reading over once more.
  if (!queue.turn.compare_exchange_strong(turn, (turn & ~PHASE_MASK) + ONE_STEP)) return;
  // Rare: woken under the lock, for brevity.
  if (announce_input(queue)) wake_pump(queue);
}

}  // namespace

Batch take_batch(InputQueue& queue) { return next_batch(queue, false); }

Batch wait_batch(InputQueue& queue) { return next_batch(queue, true); }

void batch_written(InputQueue& queue, const Batch& batch) {
  InputBlock* released = nullptr;
  {
    Locked locked(queue.mutex);
    queue.head->begin += batch.length;
    retire_written(queue, released);
  }
  free_blocks(released);
}

InputState input_state(InputQueue& queue) {
  Locked locked(queue.mutex);
  return queue.state;
}

bool ends_at_line_end(InputQueue& queue) {
  Locked locked(queue.mutex);
  return queue.tail == nullptr || queue.tail->takeable == queue.tail->end;
}

bool pump_begin_read(InputQueue& queue) {
  uint32_t turn = queue.turn;
  return (turn & PHASE_MASK) == PUMP_BUSY && queue.turn.compare_exchange_strong(turn, turn | PUMP_READING);
}

void pump_end_read(InputQueue& queue) { queue.turn.fetch_add(ONE_STEP - PUMP_READING); }

void pump_stepped(InputQueue& queue) { queue.turn.fetch_add(ONE_STEP); }

void hand_over_reading(InputQueue& queue) {
  if (!queue.has_reader) return;
  uint32_t turn = queue.turn;
  do {
    if ((turn & PHASE_MASK) == THREAD_READS) return;
  } while (!queue.turn.compare_exchange_weak(turn, (turn & ~PHASE_MASK) | THREAD_READS));
  if ((turn & PHASE_MASK) == THREAD_GIVES_BACK) return;  // the thread reads on
  rouse_reader(queue, true);
}

bool lock_still_kept(InputQueue& queue, int fd) {
  Locked locked(queue.mutex);
  return queue.kept_lock_fd == fd;
}

bool keep_lock(InputQueue& queue, int fd) {
  if (!queue.has_reader) return false;
  bool fresh;
  {
    Locked locked(queue.mutex);
    // While the thread reads, no look comes; and a turn asked for is given.
    if ((queue.turn & PHASE_MASK) >= THREAD_READS || queue.turn_asked) {
      queue.kept_lock_fd = -1;
      queue.turn_asked = false;
      return false;
    }
    fresh = queue.kept_lock_fd != fd;
    queue.kept_lock_fd = fd;
  }
  // A watch that found no lock kept may have parked: it must look again.
  if (fresh) rouse_reader(queue, false);
  return true;
}

void stop_reader(InputQueue& queue, pthread_t reader) {
  queue.quit = true;
  rouse_reader(queue, true);
  {
    Locked locked(queue.mutex);
    (void)pthread_cond_signal(&queue.more_room);
  }
  for (;;) {
    (void)pthread_kill(reader, SIGALRM);  // it may sit in a read, or be about to
    // By the wall clock, as pthread_timedjoin_np counts; taken afresh each
    // time, so a jump of the clock moves little.
    struct timespec until = clock_in(CLOCK_REALTIME, 1);
    if (pthread_timedjoin_np(reader, nullptr, &until) != ETIMEDOUT) break;
  }
  reader_ended(queue);
}

void reader_started(InputQueue& queue) {
  queue.has_reader = true;
  queue.pump_tid = gettid();
  signalled_queue = &queue;
}

void reader_ended(InputQueue& queue) {
  InputQueue* expected = &queue;
  (void)signalled_queue.compare_exchange_strong(expected, nullptr);  // another queue's: left alone
  queue.has_reader = false;
}

void* read_ahead(void* argument) {
  InputQueue& queue = *static_cast<InputQueue*>(argument);
  queue.reader_tid = gettid();
  uint32_t last_turn = 0;
  bool looked = false;
  int quiet_checks = WATCH_QUIET_CHECKS;  // parked until the pump finds a backlog
  while (!queue.quit) {
    uint32_t event = queue.reader_event;
    uint32_t turn = queue.turn;
    if ((turn & PHASE_MASK) >= THREAD_READS) {
      if (read_into_queue(queue, Reader::thread) != InputState::reading) break;
      give_back_if_asked(queue);
      looked = false;
      quiet_checks = 0;  // more load is likely: watch a while
      continue;
    }
    if (queue.load_seen.exchange(false)) quiet_checks = 0;
    bool under_load = quiet_checks < WATCH_QUIET_CHECKS;
    bool kept = let_go_between_lines(queue);
    bool watching = under_load || kept;
    if (watching) {
      if (under_load) ++quiet_checks;
      // Busy in the same step since the last look: held up, maybe by a
      // write the disk keeps waiting. From now on this thread reads.
      if ((turn & PHASE_MASK) == PUMP_BUSY && looked && turn == last_turn &&
          queue.turn.compare_exchange_strong(turn, (turn & ~PHASE_MASK) | THREAD_READS)) {
        continue;
      }
      last_turn = turn;
      looked = true;
    }
    sleep_reader(queue, event, under_load ? WATCH_MS : kept ? LOCK_TURN_MS : 0);
  }
  return nullptr;
}
