// Standard input and what waits in memory while the pump is busy. Bytes are
// read into a queue of blocks, taken from the system when needed and given
// back once written, up to INPUT_QUEUE_LIMIT. While nothing holds it up,
// the pump reads for itself: a line costs one read and no other thread.
// Whenever it may be held up (a rotation, a lock held elsewhere, a write the
// disk keeps waiting), it hands reading over to a reader thread, which
// reads ahead until the pump has caught up and then hands it back; so a
// writer that must not block loses nothing. Shared input (a FIFO or a file
// open for writing) is read by the pump alone and never ahead: bytes held
// here would be lost with this process, while other readers could have
// taken them.
//
// The pump takes batches from the first block: every whole line in it, the
// unfinished last line only once the input is over, and the 1023-byte pieces
// of a line only when the block is full and the line still arriving is
// longer than LONGEST_WHOLE_LINE. So every shorter line goes out in one
// write. A block holds several such lines, so that a fast writer's bytes
// come in reads of up to half a MiB.
#pragma once

#include <pthread.h>

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <unistd.h>

constexpr size_t MAX_PIECE = 1023;
constexpr size_t LONGEST_WHOLE_LINE = 128 * 1024;
constexpr size_t MIN_READ = 4 * 1024;  // a block with less room is sealed
constexpr size_t INPUT_BLOCK_BYTES = 512 * 1024;
// Shared input is read no more than a line's worth at a time, so that the
// other readers keep their share.
constexpr size_t SHARED_READ = LONGEST_WHOLE_LINE + MIN_READ;
constexpr size_t INPUT_QUEUE_LIMIT = 64 * 1024 * 1024;
// The reader runs this many blocks ahead of the pump at once; farther only
// once the pump has kept it waiting READ_AHEAD_PATIENCE_MS (busy with a
// rotation, a lock or a slow disk), until the pump has caught up. So a fast
// writer that the pump keeps pace with costs little memory.
constexpr size_t NEAR_BLOCKS = 4;
constexpr long READ_AHEAD_PATIENCE_MS = 10;

// While the pump may read, a reader thread watches it every WATCH_MS, but
// only once a read has found WATCH_LOAD bytes waiting and for
// WATCH_QUIET_CHECKS after the last such read: a pipe holds a slow write's
// worth of a few lines a second, and an idle pump costs nothing. A pump
// seen busy in the same step at two looks has its reading taken over.
constexpr long WATCH_MS = 4;
constexpr size_t WATCH_LOAD = 4096;
constexpr int WATCH_QUIET_CHECKS = 250;

// While lines keep coming, the pump keeps the live log's lock from one
// batch to the next, so that a line costs a read and a write. The watch
// looks at least every LOCK_TURN_MS while it is kept: it lets the lock go
// when it finds the pump waiting for input, else asks the pump to let it
// go after its batch. The pump lets it go too before it waits on the
// reader thread, and keeps it not while the thread reads. So another
// writer waits about that long at most for its turn.
constexpr long LOCK_TURN_MS = 200;

// The first stop signal (SIGTERM, SIGINT, SIGHUP), when it came (the
// monotonic clock, in ms), and how many have come. After the first, reading
// goes on until the input ends, is quiet for STOP_QUIET_MS, or
// STOP_LONGEST_MS have passed since it came; after the second it ends at
// once.
extern std::atomic<int> stop_signal;
extern std::atomic<int> stop_count;
extern std::atomic<long long> stop_arrived_ms;
constexpr int STOP_QUIET_MS = 1000;
constexpr int STOP_LONGEST_MS = 10000;

// The handler of the stop signals.
void note_stop_signal(int signal_number);

// The handler of SIGALRM, which only breaks off a read: sent on to the
// thread that reads, when another one caught it.
void break_off_read(int signal_number);

// Who reads: the turn word holds the phase below and, above it, a count of
// the pump's steps, which the watch compares.
// The thread reads while the phase is THREAD_READS or THREAD_GIVES_BACK;
// in the latter the pump has caught up, and asks for reading back.
enum TurnPhase : uint32_t { PUMP_BUSY = 0, PUMP_READING = 1, THREAD_READS = 2, THREAD_GIVES_BACK = 3 };
constexpr uint32_t PHASE_MASK = 3;
constexpr uint32_t ONE_STEP = 4;

// Which side calls read_into_queue: the pump never waits for room.
enum class Reader { pump, thread };

struct InputBlock;

enum class InputState { reading, ended, failed, stopped };

struct Batch {
  const char* bytes = nullptr;  // valid until batch_written
  size_t length = 0;
};

struct InputQueue {
  using ReadFunction = ssize_t (*)(int fd, void* buffer, size_t size);

  explicit InputQueue(int fd, ReadFunction read = ::read);
  ~InputQueue();
  InputQueue(const InputQueue&) = delete;
  InputQueue& operator=(const InputQueue&) = delete;

  int fd;
  ReadFunction read;  // read(2); tests serve scripted reads instead
  size_t most_per_read = INPUT_BLOCK_BYTES;  // SHARED_READ for shared input
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  // Bumped whenever a batch may have become ready, or reading came back to
  // the pump; the pump waits on it with a bare futex while the thread reads.
  std::atomic<uint32_t> input_event{0};
  pthread_cond_t more_room;  // the reader waits on it, by the monotonic clock
  std::atomic<bool> pump_sleeping{false};  // in the futex, to be woken
  bool reader_waiting = false;
  std::atomic<bool> quit{false};  // the pump gave up: the reader stops
  // Who reads, and the hand-overs.
  std::atomic<uint32_t> turn{PUMP_BUSY};
  bool has_reader = false;             // a reader thread runs
  std::atomic<int> pump_tid{0};
  std::atomic<int> reader_tid{0};
  // The reader thread's sleep: bumped to wake it; 0 awake, 1 watching, 2 parked.
  std::atomic<uint32_t> reader_event{0};
  std::atomic<int> reader_sleep{0};
  std::atomic<bool> load_seen{false};  // a pump's read found WATCH_LOAD bytes
  int kept_lock_fd = -1;  // under the mutex: the live log, its lock kept between batches
  bool turn_asked = false;  // under the mutex: the pump lets it go after its batch
  // Below: the reader's, and the pump's under the mutex.
  InputBlock* head = nullptr;  // the pump takes from here
  InputBlock* tail = nullptr;  // the reader appends here
  InputBlock* spares = nullptr;  // emptied blocks kept for the next ones
  size_t spare_count = 0;        // at most NEAR_BLOCKS
  size_t blocks = 0;             // in the queue
  size_t most_blocks = 0;        // the queue's limit, in blocks
  bool pump_behind = false;      // the pump kept the reader waiting: read far ahead
  InputState state = InputState::reading;
  int error = 0;  // errno of a failed read
};

// One read into the queue, by the pump or by the reader thread, which waits
// for room first; an EINTR, EAGAIN, or a stop signal is handled inside.
// Returns the state after it.
InputState read_into_queue(InputQueue& queue, Reader reader);

// The next batch, without waiting; empty when none is ready.
Batch take_batch(InputQueue& queue);

// While the thread reads: waits for the next batch; empty once the input
// is over and all taken, or when reading has come back to the pump.
Batch wait_batch(InputQueue& queue);

// The pump's side of the turn. pump_begin_read: false when the thread has
// taken reading over. pump_end_read, pump_stepped: one step more.
bool pump_begin_read(InputQueue& queue);
void pump_end_read(InputQueue& queue);
void pump_stepped(InputQueue& queue);

// Before the pump does what may hold it up: the thread reads from now on.
void hand_over_reading(InputQueue& queue);

// The pump's side of the live log's lock kept between batches (only while
// a reader thread runs, which lets it go). lock_still_kept: whether the
// lock on `fd` has been held since the last batch. keep_lock: the pump
// holds it and keeps it after this batch; false when it cannot be kept.
bool lock_still_kept(InputQueue& queue, int fd);
bool keep_lock(InputQueue& queue, int fd);

// Marks the batch written, giving back what it emptied.
void batch_written(InputQueue& queue, const Batch& batch);

InputState input_state(InputQueue& queue);

// Whether what has been read so far ends at a line end (or nothing waits).
bool ends_at_line_end(InputQueue& queue);

// Makes the reader thread stop at its next step, also out of a wait for
// room or a sleep, breaking off a read under way with SIGALRM, and waits
// until it has ended.
void stop_reader(InputQueue& queue, pthread_t reader);

// Around the reader thread's life: a stop signal breaks off the read of
// whichever thread reads.
void reader_started(InputQueue& queue);
void reader_ended(InputQueue& queue);

// The reader thread's body: watches the pump, and reads while it has the
// turn, until the input is over or it is told to quit.
void* read_ahead(void* queue);
