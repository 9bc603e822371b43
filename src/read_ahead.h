// Who reads standard input, and the thread that reads ahead. While nothing
// holds it up, the pump reads for itself: a line costs one read and wakes
// no other thread. Whenever it may be held up (a rotation, a lock held
// elsewhere), it hands reading over to the read-ahead thread, which reads
// into the input queue until the pump has caught up and then hands it back,
// so that a writer that must not block loses nothing. The thread also
// takes reading over by itself when it finds the pump busy in the same step
// at two looks LOOK_MS apart (a write the disk keeps waiting); it looks only
// while the input comes in loads (a read of LOAD_BYTES or more) and for
// QUIET_LOOKS after, so a quiet or idle pump costs nothing.
//
// Shared input (a FIFO or a file open for writing) is read by the pump
// alone and never ahead: bytes held here would be lost with this process,
// while other readers could have taken them.
//
// Both threads read by the same rules: after a stop they wait for input
// only as long as the stop allows, and a line still arriving when reading
// ends is read to its end, at most LONGEST_WHOLE_LINE more, within the
// quiet time, or dropped.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <unistd.h>

#include "input_queue.h"

constexpr long LOOK_MS = 4;
constexpr size_t LOAD_BYTES = 4096;
constexpr int QUIET_LOOKS = 250;
// The thread runs this many blocks ahead of the pump at once; farther only
// once the pump has kept it waiting READ_AHEAD_PATIENCE_MS (busy with a
// rotation, a lock or a slow disk), until the pump has caught up. So a fast
// writer that the pump keeps pace with costs little memory.
constexpr size_t NEAR_BLOCKS = 4;
constexpr long READ_AHEAD_PATIENCE_MS = 10;
// Shared input is read no more than a line's worth at a time, so that the
// other readers keep their share.
constexpr size_t SHARED_READ = LONGEST_WHOLE_LINE + MIN_READ;

enum class Reader { pump_may, pump_reads, thread_reads, thread_gives_back };

struct ReadAhead {
  using ReadFunction = ssize_t (*)(int fd, void* buffer, size_t size);

  explicit ReadAhead(int fd, ReadFunction read = ::read);
  ~ReadAhead();  // the thread must have been stopped
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Set before the thread starts, then read-only.
  const int fd;
  const ReadFunction read;  // read(2); tests serve scripted reads instead
  size_t most_per_read = INPUT_BLOCK_BYTES;  // SHARED_READ for shared input
  bool has_thread = false;
  pthread_t thread{};
  int quit_fd = -1;  // eventfd: breaks off the thread's wait for input

  // Whoever reads: when the last byte came after a stop (monotonic ms).
  long long last_byte_ms = 0;

  // Shared by the two threads, under the mutex.
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t pump_wake;    // a batch, the input's end, or reading back
  pthread_cond_t thread_wake;  // its turn, room, or quit
  InputQueue queue;
  Reader reader = Reader::pump_may;
  uint64_t pump_steps = 0;     // reads and batches: the looks compare them
  bool load_seen = false;      // a pump's read brought LOAD_BYTES
  bool quit = false;           // the pump is done: the thread ends
  bool pump_waiting = false;   // on pump_wake
  bool thread_parked = false;  // on thread_wake, with no look due
  bool thread_waiting_for_room = false;
  bool pump_behind = false;  // it kept the thread waiting: read far ahead
};

// Starts the thread, with every signal blocked in it; false when it cannot
// be had, and then the pump reads alone.
bool start_read_ahead(ReadAhead& ahead);

// Ends the thread, also out of a wait for input or room, and joins it.
void stop_read_ahead(ReadAhead& ahead);

// The pump reads once, unless the thread has reading: false then. A read
// that a signal broke off brings nothing and returns true.
bool pump_read(ReadAhead& ahead);

// While the thread reads: waits until a batch is ready, the input is over,
// or reading has come back to the pump.
void wait_for_reader(ReadAhead& ahead);

// Before the pump does what may hold it up: the thread reads from now on.
void hand_over_reading(ReadAhead& ahead);

// The next batch, without waiting; empty when none is ready.
Batch take_batch(ReadAhead& ahead);

// Marks the batch written, giving back what it emptied.
void batch_done(ReadAhead& ahead, const Batch& batch);

InputState input_state(ReadAhead& ahead);

// Whether what has been read so far ends at a line end.
bool ends_at_line_end(ReadAhead& ahead);
