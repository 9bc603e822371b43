// Who reads standard input, and the thread that reads ahead. While nothing
// holds it up, the pump reads for itself: a line costs one read and wakes
// no other thread. Before it does what may hold it up (a rotation, a wait
// for a lock that another process holds), it hands reading over to the
// read-ahead thread, which reads into the input queue until the pump has
// caught up and then hands it back, so that a writer that must not block
// loses nothing.
//
// The two threads share, under one mutex: who reads, the pump's request to
// have reading back, the queue, the time of the last byte after a stop, and
// the quit. Only the one who reads writes into the queue's room, outside
// the mutex; only the pump hands reading over.
//
// Shared input (a FIFO or a file open for writing) is read by the pump
// alone and never ahead: bytes held here would be lost with this process,
// while other readers could have taken them.
//
// Both threads read by the stop's rule (stop.h); when it ends reading, a
// line still arriving is left out.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "clock.h"
#include "file_ops.h"
#include "input_queue.h"
#include "stop.h"

// The thread runs this many blocks ahead of the pump at once; farther only
// once the pump has kept it waiting READ_AHEAD_PATIENCE_MS (busy with a
// rotation or a lock), until the pump has caught up. So a fast writer that
// the pump keeps pace with costs little memory.
constexpr size_t NEAR_BLOCKS = 4;
constexpr long READ_AHEAD_PATIENCE_MS = 10;
// Shared input is read no more than a line's worth at a time, so that the
// other readers keep their share.
constexpr size_t SHARED_READ = LONGEST_WHOLE_LINE + MIN_READ;

enum class Reader { pump, thread };

struct ReadAhead {
  explicit ReadAhead(int input_fd) : fd(input_fd) {}
  ~ReadAhead() = default;  // the thread must have been ended
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Set before the thread starts, then read-only.
  const int fd;
  Clock clock = system_now;  // the pump's, which the stop's rule is decided on
  StopSource stop = nullptr;  // the pump's: the signals' notes
  size_t most_per_read = INPUT_BLOCK_BYTES;  // SHARED_READ for shared input
  bool has_thread = false;
  pthread_t thread{};
  UniqueFd quit_event;  // eventfd: breaks off the thread's wait for input

  std::mutex mutex;
  std::condition_variable pump_wake;    // a batch, the input's end, reading back, a signal
  std::condition_variable thread_wake;  // reading handed over, room, or quit
  InputQueue queue;
  Reader reader = Reader::pump;
  bool hand_back = false;      // the pump has caught up: the thread hands reading back
  bool quit = false;           // the pump is done: the thread ends
  long long last_byte_ms = 0;  // when the last byte came after a stop (monotonic ms)
};

// Starts the thread, with every signal blocked in it; false when it cannot
// be had, and then the pump reads alone.
bool start_read_ahead(ReadAhead& ahead);

// Ends the thread, also out of a wait for input or room, and joins it.
void end_read_ahead(ReadAhead& ahead);

// The pump reads once, unless the thread has reading: false then. A read
// that a signal broke off brings nothing and returns true.
bool pump_read(ReadAhead& ahead);

// While the thread reads: waits until a batch is ready, the input is over,
// reading has come back to the pump, or `woken(context)` holds (it is asked
// each time the thread has read, or been woken for the pump).
void wait_for_reader(ReadAhead& ahead, bool (*woken)(void*) = nullptr, void* context = nullptr);

// Before the pump does what may hold it up: the thread reads from now on.
void hand_over_reading(ReadAhead& ahead);

// The next batch, without waiting; empty when none is ready.
Batch take_batch(ReadAhead& ahead);

// Marks the batch written, giving back what it emptied.
void batch_written(ReadAhead& ahead, const Batch& batch);

InputState input_state(ReadAhead& ahead);

// For a reader that waits for its turn at shared input: whether the stop's
// rule ends reading now, as it would end a read; the input is then over.
bool stop_ends_reading(ReadAhead& ahead);

// Whether what has been read so far ends at a line end.
bool ends_at_line_end(ReadAhead& ahead);
