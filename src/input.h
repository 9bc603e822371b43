// Standard input and what waits in memory while the pump is busy. Bytes are
// read into a queue of blocks, taken from the system when needed and given
// back once written, up to INPUT_QUEUE_LIMIT. A reader thread keeps reading
// while the pump copies, flushes or waits for a lock, so a writer that must
// not block loses nothing. Shared input (descriptor 0 open for writing) is
// read by the pump itself and never ahead: bytes held here would be lost
// with this process, while other readers could have taken them.
//
// The pump takes batches from the first block: every whole line in it, the
// unfinished last line only once the input is over, and the 1023-byte pieces
// of a line only when a whole block holds no newline (a line longer than
// LONGEST_WHOLE_LINE). So every shorter line goes out in one write.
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
constexpr size_t INPUT_QUEUE_LIMIT = 64 * 1024 * 1024;
// The reader runs this many blocks ahead of the pump at once; farther only
// once the pump has kept it waiting READ_AHEAD_PATIENCE_MS (busy with a
// rotation, a lock or a slow disk), until the pump has caught up. So a fast
// writer that the pump keeps pace with costs little memory.
constexpr size_t NEAR_BLOCKS = 4;
constexpr long READ_AHEAD_PATIENCE_MS = 10;

// The length of the piece that begins the `length` bytes at `bytes`: up to
// a newline or MAX_PIECE bytes, or all of them for a last, unfinished line.
size_t batch_piece_length(const char* bytes, size_t length);

// The first stop signal (SIGTERM, SIGINT, SIGHUP), and how many have come.
// After the first, reading goes on until the input ends, is quiet for
// STOP_QUIET_MS, or STOP_LONGEST_MS have passed; after the second it ends
// at once.
extern volatile sig_atomic_t stop_signal;
extern volatile sig_atomic_t stop_count;
constexpr int STOP_QUIET_MS = 1000;
constexpr int STOP_LONGEST_MS = 10000;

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
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  // Bumped whenever a batch may have become ready; the pump waits on it with
  // a bare futex: at most one wait and one wake a batch, where a condition
  // variable takes more.
  std::atomic<uint32_t> input_event{0};
  pthread_cond_t more_room;  // the reader waits on it, by the monotonic clock
  std::atomic<bool> pump_sleeping{false};  // in the futex, to be woken
  bool reader_waiting = false;
  std::atomic<bool> quit{false};  // the pump gave up: the reader stops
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
  // The reader's own.
  bool stop_noticed = false;
  long long stop_deadline_ms = 0;
};

// One read into the queue, waiting for room first when `may_wait` (the
// reader thread's); an EINTR, EAGAIN, or a stop signal is handled inside.
// Returns the state after it.
InputState read_into_queue(InputQueue& queue, bool may_wait);

// The next batch, without waiting; empty when none is ready.
Batch take_batch(InputQueue& queue);

// Waits for the next batch; empty once the input is over and all taken.
Batch wait_batch(InputQueue& queue);

// Marks the batch written, giving back what it emptied.
void batch_written(InputQueue& queue, const Batch& batch);

InputState input_state(InputQueue& queue);

// Whether what has been read so far ends at a line end (or nothing waits).
bool ends_at_line_end(InputQueue& queue);

// Makes the reader stop at its next step, also out of a wait for room; a
// read under way it leaves alone (SIGALRM breaks it off).
void tell_reader_to_quit(InputQueue& queue);

// Runs read_into_queue until the input is over; the reader thread's body.
void* read_ahead(void* queue);
