// The input queue: what has been read from standard input and not yet
// written, in blocks taken from the system when needed and given back once
// written, up to INPUT_QUEUE_LIMIT. It knows nothing of threads: whoever
// shares it guards every call, and only the reading side writes into the
// room that room_for_read hands out.
//
// Batches are taken from the first block: every whole line in it; a line
// still arriving only once the input has ended (a stop drops it instead),
// or in parts when it is longer than LONGEST_WHOLE_LINE and its block is
// full. So every shorter line goes out in one write. A block holds several
// such lines, so that a fast writer's bytes come in reads of up to half a
// MiB. A block whose every byte has been written is read into again from
// its beginning, so that a trickle of lines keeps to one page.
//
// Each line is noted with the second it was read in (the read that brought
// its newline), and a batch holds only lines of one such second: the
// rotation's rules decide on when a line came, not on when the writer got
// to it.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t LONGEST_WHOLE_LINE = 128 * 1024;
constexpr size_t MIN_READ = 4 * 1024;  // a block with less room is sealed
constexpr size_t INPUT_BLOCK_BYTES = 512 * 1024;
constexpr size_t INPUT_QUEUE_LIMIT = 64 * 1024 * 1024;

struct InputBlock;

enum class InputState { reading, ended, failed, stopped };

struct Batch {
  const char* bytes = nullptr;  // valid until batch_written
  size_t length = 0;
  uint32_t read_at = 0;  // the second its lines were read in, on the reader's clock
};

// Blocks that batch_written emptied, given back to the system when this
// goes out of scope: outside the guard, so the other side need not wait.
struct ReleasedBlocks {
  ReleasedBlocks() = default;
  ~ReleasedBlocks();
  ReleasedBlocks(const ReleasedBlocks&) = delete;
  ReleasedBlocks& operator=(const ReleasedBlocks&) = delete;
  InputBlock* first = nullptr;
};

struct InputQueue {
  InputQueue() = default;
  ~InputQueue();
  InputQueue(const InputQueue&) = delete;
  InputQueue& operator=(const InputQueue&) = delete;

  InputBlock* head = nullptr;    // batches are taken from here
  InputBlock* tail = nullptr;    // reads go here
  InputBlock* spares = nullptr;  // emptied blocks kept for the next ones
  size_t spare_count = 0;
  size_t blocks = 0;  // in the queue
  size_t most_blocks = INPUT_QUEUE_LIMIT / INPUT_BLOCK_BYTES;
  InputState state = InputState::reading;
  int error = 0;  // errno of a failed read
  uint32_t last_read_at = 0;  // the second of the last read: an unfinished line's, at the end
};

struct ReadRoom {
  char* at = nullptr;  // null: no memory to be had
  size_t size = 0;
};

// Room for the next read, at most `most` bytes, at the tail; a tail whose
// every byte has been written is read into from its beginning again, and
// one with less than MIN_READ left is sealed first and a new block started,
// which takes the line still arriving along.
ReadRoom room_for_read(InputQueue& queue, size_t most);

// Whether the next read needs a block more.
bool needs_new_block(const InputQueue& queue);

// The last read put `got` bytes into its room, in the second `read_at`.
void add_read(InputQueue& queue, size_t got, uint32_t read_at);

// Reading is over (`how` is not reading): a line still arriving goes out as
// it is after the input's end or a failed read, and is dropped at a stop.
void end_input(InputQueue& queue, InputState how, int error = 0);

// The next batch: the whole lines at the head that were read in one second;
// empty when none is ready. Blocks found written are handed over.
Batch ready_batch(InputQueue& queue, ReleasedBlocks& released);

// Marks the batch written, handing over the blocks it emptied.
void batch_written(InputQueue& queue, const Batch& batch, ReleasedBlocks& released);

// The bytes of the line still arriving, read and not yet takeable.
size_t arriving_length(const InputQueue& queue);
