#include "input_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Feeds `reads` into a queue, one read each, taking every batch that each
// read makes ready, then ends the input as `end`; returns the batches.
std::vector<std::string> batches_of(const std::vector<std::string>& reads, InputState end) {
  InputQueue queue;
  std::vector<std::string> batches;
  auto take_all = [&] {
    ReleasedBlocks released;
    for (Batch batch; (batch = ready_batch(queue, released)).length > 0;) {
      batches.emplace_back(batch.bytes, batch.length);
      batch_written(queue, batch, released);
    }
  };
  for (const std::string& bytes : reads) {
    for (size_t at = 0; at < bytes.size();) {
      ReadRoom room = room_for_read(queue, bytes.size() - at);
      EXPECT_NE(room.at, nullptr);
      if (room.at == nullptr) return batches;
      std::memcpy(room.at, bytes.data() + at, room.size);
      add_read(queue, room.size);
      at += room.size;
    }
    take_all();
  }
  end_input(queue, end);
  take_all();
  EXPECT_EQ(queue.state, end);
  EXPECT_LE(queue.blocks, 1u) << "written blocks are given back";
  return batches;
}

TEST(InputQueue, BatchesAreTheWholeLinesReadAndTheEndDecidesTheLast) {
  std::string nul("a\0b\n", 4);
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    InputState end;
    std::vector<std::string> batches;
  };
  for (const Case& c : {
           Case{"nothing", {}, InputState::ended, {}},
           Case{"lines in one read", {"one\ntwo\n"}, InputState::ended, {"one\ntwo\n"}},
           Case{"blank lines", {"\n\n"}, InputState::ended, {"\n\n"}},
           Case{"a line still arriving waits", {"one\ntw", "o\nthr", "ee\n"}, InputState::ended,
                {"one\n", "two\n", "three\n"}},
           Case{"a read of no newline makes nothing ready", {"a", "b", "c\n"}, InputState::ended, {"abc\n"}},
           Case{"the end writes an unfinished last line", {"one\ntail"}, InputState::ended, {"one\n", "tail"}},
           Case{"a failed read too", {"one\ntail"}, InputState::failed, {"one\n", "tail"}},
           Case{"a stop drops it", {"one\ntail"}, InputState::stopped, {"one\n"}},
           Case{"a stop at a line end drops nothing", {"one\n"}, InputState::stopped, {"one\n"}},
           Case{"bytes of every value", {nul + "c"}, InputState::ended, {nul, "c"}},
       }) {
    EXPECT_EQ(batches_of(c.reads, c.end), c.batches) << c.name;
  }
}

// Lines of every length up to a few KiB, over several blocks, in reads of
// odd sizes: every batch ends at a line end, and together they are the input.
TEST(InputQueue, LinesCrossBlocksWhole) {
  std::string input;
  for (size_t length = 1; input.size() < 3 * INPUT_BLOCK_BYTES; length = length % 5000 + 7) {
    input += std::string(length - 1, static_cast<char>('a' + length % 26)) + "\n";
  }
  std::vector<std::string> reads;
  for (size_t at = 0, step = 1; at < input.size(); at += step, step = step * 7 % 9001 + 1) {
    reads.push_back(input.substr(at, step));
  }
  std::string joined;
  for (const std::string& batch : batches_of(reads, InputState::ended)) {
    EXPECT_EQ(batch.back(), '\n');
    joined += batch;
  }
  EXPECT_TRUE(joined == input);
}

// A line of up to 128 KiB, as the manual promises, stays whole wherever it
// falls in a block; a longer one goes out in parts as its block fills.
TEST(InputQueue, OnlyALineLongerThanTheLongestWholeLineGoesOutInParts) {
  constexpr size_t PROMISED_WHOLE = 128 * 1024;
  std::string whole = std::string(PROMISED_WHOLE - 1, 'w') + "\n";
  std::string longer = std::string(3 * LONGEST_WHOLE_LINE, 'x') + "\n";
  for (size_t offset : {0, 1, 5000, 100000, 400000}) {
    SCOPED_TRACE(offset);
    std::string input = std::string(offset, 's') + "\n" + whole + longer + "end\n";
    std::vector<std::string> reads;
    for (size_t at = 0; at < input.size(); at += 4000) reads.push_back(input.substr(at, 4000));
    std::string joined;
    bool whole_seen = false;
    for (const std::string& batch : batches_of(reads, InputState::ended)) {
      whole_seen |= batch.find(whole) != std::string::npos;
      if (batch.back() != '\n') {
        // A part of the long line: it ends with x, and the line began
        // before or in it.
        EXPECT_EQ(batch.back(), 'x');
        EXPECT_GE(joined.size() + batch.size(), input.find('x') + LONGEST_WHOLE_LINE);
      }
      joined += batch;
    }
    EXPECT_TRUE(whole_seen) << "a line of 128 KiB went out in parts";
    EXPECT_TRUE(joined == input);
  }
}

TEST(InputQueue, WrittenBlocksAreKeptAsSparesOrGivenBack) {
  InputQueue queue;
  std::string line(1000, 'q');
  line.back() = '\n';
  // Twelve blocks' worth, nothing written: every block stays.
  size_t sent = 0;
  while (sent < 12 * INPUT_BLOCK_BYTES) {
    ReadRoom room = room_for_read(queue, line.size());
    ASSERT_NE(room.at, nullptr);
    size_t chunk = std::min(room.size, line.size());
    std::memcpy(room.at, line.data(), chunk);
    add_read(queue, chunk);
    sent += chunk;
  }
  EXPECT_GE(queue.blocks, 12u);
  ReleasedBlocks released;
  for (Batch batch; (batch = ready_batch(queue, released)).length > 0;) batch_written(queue, batch, released);
  EXPECT_EQ(queue.blocks, 1u);
  EXPECT_LE(queue.spare_count, 4u) << "the rest go back to the system";
  EXPECT_NE(released.first, nullptr);
}

// A line read and written before the next comes leaves the block empty: the
// next read goes where the last began, not a line further on, so that a
// trickle keeps to one warm page. Each byte keeps its place in the input
// modulo 64, the pipe's and the file's alignment.
TEST(InputQueue, LinesWrittenAsTheyComeAreReadIntoTheSamePlace) {
  InputQueue queue;
  const char* first = nullptr;
  uint64_t input_at = 0;
  for (size_t length : {100, 37, 250, 1, 4000, 64, 100, 100, 100}) {
    for (int again = 0; again < 200; ++again) {
      std::string line(length - 1, 'x');
      line += '\n';
      // Every other line comes in two reads: what has come of it stays.
      size_t first_read = again % 2 == 0 ? line.size() : line.size() / 2;
      ReadRoom room = room_for_read(queue, line.size());
      ASSERT_NE(room.at, nullptr);
      ASSERT_EQ(room.size, line.size());
      if (first == nullptr) first = room.at;
      EXPECT_EQ(static_cast<uint64_t>(room.at - first) % 64, input_at % 64);
      ASSERT_LT(room.at - first, 64) << "length " << length << ", line " << again;
      std::memcpy(room.at, line.data(), first_read);
      add_read(queue, first_read);
      ReleasedBlocks released;
      if (first_read < line.size()) {
        ASSERT_EQ(ready_batch(queue, released).length, 0u);
        ReadRoom rest = room_for_read(queue, line.size() - first_read);
        ASSERT_EQ(rest.at, room.at + first_read) << "the line's beginning kept";
        std::memcpy(rest.at, line.data() + first_read, line.size() - first_read);
        add_read(queue, line.size() - first_read);
      }
      input_at += line.size();
      Batch batch = ready_batch(queue, released);
      ASSERT_EQ(std::string(batch.bytes, batch.length), line);
      batch_written(queue, batch, released);
    }
  }
  EXPECT_EQ(queue.blocks, 1u);
}

}  // namespace
