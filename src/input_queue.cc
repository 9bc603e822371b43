#include "input_queue.h"

#include <cstring>
#include <new>
#include <sys/mman.h>

// Bytes in [begin, takeable) may go out; those before `begin` are written,
// or were never read into; [takeable, end) is a line still arriving. A sealed block gets no
// more bytes: its unfinished line moved on to the next block. Each byte lies
// at the address its place in the input has, modulo ALIGNMENT, as in the
// pipe's pages and, in a live log that began empty, the file's: the kernel's
// copies go fastest so.
//
// The seconds the takeable lines were read in: the lines from `offset` up to
// the next mark's (or `takeable`) were read in `second`. A mark is added only
// when the second changes, so a block holds a few; one whose marks are nearly
// all used takes no more reads, and the next read starts a block.
constexpr size_t ALIGNMENT = 64;
constexpr size_t MOST_READ_SECONDS = 32;
constexpr size_t HEADER_BYTES = 5 * ALIGNMENT;
struct ReadSecond {
  uint32_t offset;
  uint32_t second;
};
struct InputBlock {
  static constexpr size_t CAPACITY = INPUT_BLOCK_BYTES - HEADER_BYTES;

  InputBlock* next = nullptr;
  uint64_t position = 0;  // in the input, of bytes[0]
  size_t begin = 0;
  size_t takeable = 0;
  size_t end = 0;
  bool sealed = false;
  uint32_t mark_count = 0;
  uint32_t first_mark = 0;  // the mark that `begin` lies in
  ReadSecond marks[MOST_READ_SECONDS];
  alignas(ALIGNMENT) char bytes[CAPACITY];
};
static_assert(sizeof(InputBlock) == INPUT_BLOCK_BYTES, "a block is a whole number of pages");
static_assert(InputBlock::CAPACITY >= LONGEST_WHOLE_LINE + MIN_READ + ALIGNMENT, "a carried line leaves room to read");
static_assert(InputBlock::CAPACITY <= UINT32_MAX, "offsets fit the marks");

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

// Makes the bytes up to `takeable` takeable, as read in `second`.
void make_takeable(InputBlock* block, size_t takeable, uint32_t second) {
  if (takeable == block->takeable) return;
  if (block->mark_count == 0 || block->marks[block->mark_count - 1].second != second) {
    block->marks[block->mark_count++] = ReadSecond{static_cast<uint32_t>(block->takeable), second};
  }
  block->takeable = takeable;
}

// Seals the tail and starts a new one, carrying the line still arriving
// over, unless it is longer than LONGEST_WHOLE_LINE: then what came of it
// goes out now. False when no memory can be had.
bool start_block(InputQueue& queue) {
  InputBlock* fresh = queue.spares;
  if (fresh != nullptr) {
    queue.spares = fresh->next;
    --queue.spare_count;
  } else {
    fresh = new_block();
    if (fresh == nullptr) return false;
  }
  fresh->next = nullptr;
  fresh->position = 0;
  fresh->begin = fresh->takeable = fresh->end = 0;
  fresh->sealed = false;
  fresh->mark_count = fresh->first_mark = 0;
  if (InputBlock* old = queue.tail) {
    size_t keep = old->end - old->takeable > LONGEST_WHOLE_LINE ? old->end : old->takeable;
    make_takeable(old, keep, queue.last_read_at);
    uint64_t carried = old->position + keep;
    size_t offset = carried % ALIGNMENT;
    fresh->position = carried - offset;
    fresh->begin = fresh->takeable = offset;
    fresh->end = offset + (old->end - keep);
    std::memcpy(fresh->bytes + offset, old->bytes + keep, old->end - keep);
    old->end = keep;
    old->sealed = true;
    old->next = fresh;
  } else {
    queue.head = fresh;
  }
  queue.tail = fresh;
  ++queue.blocks;
  return true;
}

}  // namespace

ReleasedBlocks::~ReleasedBlocks() { free_blocks(first); }

InputQueue::~InputQueue() {
  free_blocks(head);
  free_blocks(spares);
}

bool needs_new_block(const InputQueue& queue) {
  const InputBlock* tail = queue.tail;
  if (tail == nullptr) return true;
  size_t room = InputBlock::CAPACITY - (tail->begin == tail->end ? tail->end % ALIGNMENT : tail->end);
  // A read may add a mark, and the input's end or a long line's part one more.
  bool marks_left = tail->begin == tail->end || tail->mark_count + 2 <= MOST_READ_SECONDS;
  return room < MIN_READ || !marks_left;
}

namespace {

// A tail whose every byte has been written starts again near its beginning:
// lines that come one at a time are then read into the same warm page, not
// into a fresh one every few lines.
void rewind_if_written(InputBlock* tail) {
  if (tail == nullptr || tail->begin != tail->end) return;
  size_t offset = tail->end % ALIGNMENT;
  tail->position += tail->end - offset;
  tail->begin = tail->takeable = tail->end = offset;
  tail->mark_count = tail->first_mark = 0;
}

}  // namespace

ReadRoom room_for_read(InputQueue& queue, size_t most) {
  rewind_if_written(queue.tail);
  if (needs_new_block(queue) && !start_block(queue)) return {};
  InputBlock* tail = queue.tail;
  size_t space = InputBlock::CAPACITY - tail->end;
  return ReadRoom{tail->bytes + tail->end, space < most ? space : most};
}

void add_read(InputQueue& queue, size_t got, uint32_t read_at) {
  InputBlock* tail = queue.tail;
  if (got == 0) return;
  queue.last_read_at = read_at;
  const void* newline = memrchr(tail->bytes + tail->end, '\n', got);
  tail->end += got;
  if (newline != nullptr) {
    make_takeable(tail, static_cast<size_t>(static_cast<const char*>(newline) - tail->bytes) + 1, read_at);
  }
}

void end_input(InputQueue& queue, InputState how, int error) {
  queue.state = how;
  queue.error = error;
  InputBlock* tail = queue.tail;
  if (tail == nullptr) return;
  if (how == InputState::stopped) {
    tail->end = tail->takeable;
  } else {
    make_takeable(tail, tail->end, queue.last_read_at);
  }
}

namespace {

// Takes the blocks that have been written out of the queue.
void retire_written(InputQueue& queue, ReleasedBlocks& released) {
  while (queue.head != nullptr && queue.head->sealed && queue.head->begin == queue.head->takeable) {
    InputBlock* done = queue.head;
    queue.head = done->next;
    --queue.blocks;
    constexpr size_t MOST_SPARES = 4;
    if (queue.spare_count < MOST_SPARES) {
      done->next = queue.spares;
      queue.spares = done;
      ++queue.spare_count;
    } else {
      done->next = released.first;
      released.first = done;
    }
  }
}

}  // namespace

Batch ready_batch(InputQueue& queue, ReleasedBlocks& released) {
  retire_written(queue, released);  // a block may have been sealed after its last batch
  InputBlock* head = queue.head;
  if (head == nullptr || head->begin == head->takeable) return {};
  while (head->first_mark + 1 < head->mark_count && head->marks[head->first_mark + 1].offset <= head->begin) {
    ++head->first_mark;
  }
  size_t end = head->first_mark + 1 < head->mark_count ? head->marks[head->first_mark + 1].offset : head->takeable;
  return Batch{head->bytes + head->begin, end - head->begin, head->marks[head->first_mark].second};
}

void batch_written(InputQueue& queue, const Batch& batch, ReleasedBlocks& released) {
  queue.head->begin += batch.length;
  retire_written(queue, released);
}

size_t arriving_length(const InputQueue& queue) {
  return queue.tail == nullptr ? 0 : queue.tail->end - queue.tail->takeable;
}
