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
      add_read(queue, room.size, 0);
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
  for (size_t offset : {0u, 1u, 5000u, 100000u, 400000u}) {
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
    add_read(queue, chunk, 0);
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
  for (size_t length : {100u, 37u, 250u, 1u, 4000u, 64u, 100u, 100u, 100u}) {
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
      add_read(queue, first_read, 0);
      ReleasedBlocks released;
      if (first_read < line.size()) {
        ASSERT_EQ(ready_batch(queue, released).length, 0u);
        ReadRoom rest = room_for_read(queue, line.size() - first_read);
        ASSERT_EQ(rest.at, room.at + first_read) << "the line's beginning kept";
        std::memcpy(rest.at, line.data() + first_read, line.size() - first_read);
        add_read(queue, line.size() - first_read, 0);
      }
      input_at += line.size();
      Batch batch = ready_batch(queue, released);
      ASSERT_EQ(std::string(batch.bytes, batch.length), line);
      batch_written(queue, batch, released);
    }
  }
  EXPECT_EQ(queue.blocks, 1u);
}

// Each read comes in a second of its own, and the queue is not taken from
// until the end: each batch holds only the lines whose newline came in one
// second, and names it, so that the rules decide on when a line was read.
TEST(InputQueue, ABatchHoldsTheLinesOfOneReadSecondAndNamesIt) {
  struct Read {
    std::string bytes;
    uint32_t second;
  };
  struct Taken {
    std::string bytes;
    uint32_t read_at;
    bool operator==(const Taken&) const = default;
  };
  struct Case {
    const char* name;
    std::vector<Read> reads;
    InputState end;
    std::vector<Taken> batches;
  };
  for (const Case& c : {
           Case{"one second, one batch", {{"a\n", 7}, {"b\n", 7}}, InputState::ended, {{"a\nb\n", 7}}},
           Case{"a new second splits", {{"a\n", 7}, {"b\nc\n", 8}, {"d\n", 9}}, InputState::ended,
                {{"a\n", 7}, {"b\nc\n", 8}, {"d\n", 9}}},
           Case{"a line is of the second its newline came in", {{"a\nb", 7}, {"b\n", 8}}, InputState::ended,
                {{"a\n", 7}, {"bb\n", 8}}},
           Case{"a read of no newline notes nothing", {{"a\n", 7}, {"b", 8}, {"b\n", 8}, {"c\n", 8}},
                InputState::ended, {{"a\n", 7}, {"bb\nc\n", 8}}},
           Case{"the unfinished last line: its last read's", {{"a\n", 7}, {"tail", 9}}, InputState::ended,
                {{"a\n", 7}, {"tail", 9}}},
           Case{"a stop drops it", {{"a\n", 7}, {"tail", 9}}, InputState::stopped, {{"a\n", 7}}},
           Case{"the same second again after another", {{"a\n", 7}, {"b\n", 8}, {"c\n", 7}}, InputState::ended,
                {{"a\n", 7}, {"b\n", 8}, {"c\n", 7}}},
       }) {
    InputQueue queue;
    for (const Read& read : c.reads) {
      ReadRoom room = room_for_read(queue, read.bytes.size());
      ASSERT_NE(room.at, nullptr);
      ASSERT_EQ(room.size, read.bytes.size());
      std::memcpy(room.at, read.bytes.data(), read.bytes.size());
      add_read(queue, read.bytes.size(), read.second);
    }
    end_input(queue, c.end);
    std::vector<Taken> taken;
    ReleasedBlocks released;
    for (Batch batch; (batch = ready_batch(queue, released)).length > 0;) {
      taken.push_back({std::string(batch.bytes, batch.length), batch.read_at});
      batch_written(queue, batch, released);
    }
    EXPECT_TRUE(taken == c.batches) << c.name;
  }
}

// Lines of many seconds wait in the queue (the writer is held up): past the
// marks a block can hold, reads go on into a new block, and every line keeps
// its second. Long lines that go out in parts keep theirs too.
TEST(InputQueue, LinesOfManySecondsWaitingKeepTheirSeconds) {
  InputQueue queue;
  std::string expected;
  std::vector<uint32_t> second_of;  // each byte's
  auto read = [&](const std::string& bytes, uint32_t second) {
    for (size_t at = 0; at < bytes.size();) {
      ReadRoom room = room_for_read(queue, bytes.size() - at);
      ASSERT_NE(room.at, nullptr);
      std::memcpy(room.at, bytes.data() + at, room.size);
      add_read(queue, room.size, second);
      expected.append(bytes, at, room.size);
      second_of.insert(second_of.end(), room.size, second);
      at += room.size;
    }
  };
  for (uint32_t second = 100; second < 300; ++second) {
    read("line of " + std::to_string(second) + "\n", second);
    if (second % 50 == 0) read(std::string(LONGEST_WHOLE_LINE + 5000, 'x') + "\n", second);
  }
  EXPECT_GT(queue.blocks, 2u) << "a block's marks ran out, and more blocks took the lines";
  end_input(queue, InputState::ended);
  std::string joined;
  ReleasedBlocks released;
  for (Batch batch; (batch = ready_batch(queue, released)).length > 0;) {
    for (size_t at = 0; at < batch.length; ++at) {
      ASSERT_EQ(second_of[joined.size() + at], batch.read_at) << "at byte " << joined.size() + at;
    }
    joined.append(batch.bytes, batch.length);
    batch_written(queue, batch, released);
  }
  EXPECT_TRUE(joined == expected);
}

}  // namespace
