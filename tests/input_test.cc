/*
 * Feeds an InputQueue from files, pipes and a scripted read function and compares what comes out
 * with what went in. On one thread the path is read_into_queue, then take_batch until it gives an
 * empty batch, with each batch copied and passed to batch_written before the next is taken. The
 * last test has a second thread read ahead instead. The scripted source keeps its state in
 * statics, so a test sets them anew before it makes its queue.
 */
#include "input.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "batch_pieces.h"
#include "test_support.h"

namespace {

// Cuts a batch into its pieces.
void split(const Batch& batch, std::vector<std::string>& pieces) {
  // Ends only because each piece length is above zero; a zero would add empty strings for ever.
  for (size_t at = 0; at < batch.length;) {
    size_t length = batch_piece_length(batch.bytes + at, batch.length - at);
    pieces.emplace_back(batch.bytes + at, length);
    at += length;
  }
}

// Reads `queue` to its end, one read at a time, taking what each read makes
// ready; returns the batches.
std::vector<std::string> batches_of(InputQueue& queue) {
  std::vector<std::string> batches;
  InputState state;
  // The queue is emptied after the last read too, as that read can release an unfinished line: of
  // "one\ntail", "tail" comes out only once the input has ended.
  do {
    state = read_into_queue(queue, Reader::pump);
    for (Batch batch; (batch = take_batch(queue)).length > 0;) {
      // Copied before batch_written, which tells the queue that the bytes behind the batch's
      // pointer are done with.
      batches.emplace_back(batch.bytes, batch.length);
      batch_written(queue, batch);
    }
  } while (state == InputState::reading);
  return batches;
}

// The pieces of `input`, served from a file.
std::vector<std::string> pieces_of(const std::string& input) {
  TempDir dir;
  write_file(dir.file("input"), input);
  int fd = open(dir.file("input").c_str(), O_RDONLY | O_CLOEXEC);
  InputQueue queue(fd);
  std::vector<std::string> pieces;
  // The Batch made here only borrows the string's bytes; the vector looped over keeps them alive
  // while split copies them.
  for (const std::string& batch : batches_of(queue)) split(Batch{batch.data(), batch.size()}, pieces);
  EXPECT_EQ(input_state(queue), InputState::ended);
  close(fd);
  return pieces;
}

TEST(Input, SplitsIntoPiecesOfAtMostOneLine) {
  std::string full(MAX_PIECE, 'a');
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> pieces;
  };
  // A piece ends after a newline or at MAX_PIECE bytes, whichever comes first. MAX_PIECE letters
  // and a newline are one byte too many, so the newline is a piece of its own; one letter fewer
  // fits exactly. The NUL case states its lengths, as a string made from the bare literal would
  // stop at the NUL.
  for (const Case& c : {
           Case{"empty", "", {}},
           Case{"lines", "one\ntwo\n", {"one\n", "two\n"}},
           Case{"blank lines", "\n\n", {"\n", "\n"}},
           Case{"no final newline", "one\ntail", {"one\n", "tail"}},
           Case{"exactly a piece, then its newline", full + "\n", {full, "\n"}},
           Case{"one short of a piece", full.substr(1) + "\n", {full.substr(1) + "\n"}},
           Case{"a long line", full + full + "bc\n", {full, full, "bc\n"}},
           Case{"a long last line", "x\n" + full + "bc", {"x\n", full, "bc"}},
           Case{"NUL inside", std::string("a\0b\nc", 5), {std::string("a\0b\n", 4), "c"}},
       }) {
    EXPECT_EQ(pieces_of(c.input), c.pieces) << c.name;
  }
}

TEST(Input, PiecesCrossBlocks) {
  // Lines of every length from 1 to 1500 bytes, over a MiB: several blocks.
  std::string input;
  std::vector<std::string> expected;
  for (size_t length = 1; length <= 1500; ++length) {
    // Neighbouring lines differ in their letter, so pieces lost or out of order show: length 27
    // gives 26 times 'b' and a newline.
    std::string line(length - 1, static_cast<char>('a' + length % 26));
    line += '\n';
    input += line;
    for (size_t at = 0; at < line.size(); at += MAX_PIECE) expected.push_back(line.substr(at, MAX_PIECE));
  }
  EXPECT_EQ(pieces_of(input), expected);
}

TEST(Input, ABatchEndsAtTheLastNewlineAndALineStillArrivingWaits) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  InputQueue queue(pipe_fds[0]);
  std::string full(MAX_PIECE, 'a');
  struct Step {
    std::string sent;
    std::string batch;
    // What ends_at_line_end says after the batch is written: false while part of a line still
    // waits.
    bool at_line_end;
  };
  // "thr", "ee" and "\n" arrive in three steps and leave together as "three\n". Even more than
  // MAX_PIECE bytes give no batch until their newline comes, and the "d" after it waits in turn.
  for (const Step& step : {Step{"one\ntwo\nthr", "one\ntwo\n", false}, Step{"ee", "", false},
                           Step{"\n", "three\n", true}, Step{full + "b", "", false},
                           Step{"c\nd", full + "bc\n", false}}) {
    ASSERT_EQ(write(pipe_fds[1], step.sent.data(), step.sent.size()), static_cast<ssize_t>(step.sent.size()));
    // The state is reading even where no batch results, as the write end is still open. Each read
    // follows a write; on an empty pipe it would block.
    ASSERT_EQ(read_into_queue(queue, Reader::pump), InputState::reading);
    Batch batch = take_batch(queue);
    EXPECT_EQ(std::string(batch.bytes, batch.length), step.batch) << step.sent;
    batch_written(queue, batch);
    EXPECT_EQ(take_batch(queue).length, 0u) << step.sent;
    EXPECT_EQ(ends_at_line_end(queue), step.at_line_end) << step.sent;
  }
  for (int fd : pipe_fds) close(fd);
}

// Serves `stream` in reads of at most `step` bytes.
struct ScriptedInput {
  static std::string stream;
  // Static because read is a plain function with no object to keep them in.
  static size_t position, step;
  static ssize_t read(int, void* buffer, size_t size) {
    // At the stream's end the chunk is 0, which the caller takes for end of input; a step left at
    // 0 would look the same.
    size_t chunk = std::min({size, step, stream.size() - position});
    stream.copy(static_cast<char*>(buffer), chunk, position);
    position += chunk;
    return static_cast<ssize_t>(chunk);
  }
};
std::string ScriptedInput::stream;
size_t ScriptedInput::position = 0;
size_t ScriptedInput::step = 0;

TEST(Input, LinesUpToTheLongestWholeLineComeInOneBatchLongerOnesInPieces) {
  // With its newline this is exactly LONGEST_WHOLE_LINE bytes, the longest that must not be split.
  std::string whole = std::string(LONGEST_WHOLE_LINE - 1, 'w') + "\n";
  std::string longer = std::string(3 * LONGEST_WHOLE_LINE, 'x') + "\n";
  // The offsets move the start of the long lines, so that they fall differently across the queue's
  // blocks.
  for (size_t offset : {0, 1, 5000, 100000}) {
    // The stream ends in a newline, so a batch without one can only come from the line that is too
    // long, never from an unfinished tail.
    ScriptedInput::stream = std::string(offset, 's') + "\n" + whole + longer + "end\n";
    ScriptedInput::position = 0;
    ScriptedInput::step = 4000;
    InputQueue queue(-1, ScriptedInput::read);
    std::string joined;
    bool whole_seen = false;
    for (const std::string& batch : batches_of(queue)) {
      whole_seen |= batch.find(whole) != std::string::npos;
      // A batch ends at a newline, or is whole pieces of a line too long.
      if (batch.back() != '\n') {
        EXPECT_EQ(batch.find('\n'), std::string::npos) << offset;
        EXPECT_EQ(batch.size() % MAX_PIECE, 0u) << offset;
      }
      joined += batch;
    }
    EXPECT_TRUE(whole_seen) << offset;
    EXPECT_TRUE(joined == ScriptedInput::stream) << offset;
  }
}

TEST(Input, AFailedReadComesAfterTheBytesBeforeIt) {
  TempDir dir;
  // A directory can be opened for reading, but read() on it fails with EISDIR.
  int failing = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  ASSERT_EQ(write(pipe_fds[1], "line\npartial", 12), 12);
  InputQueue queue(pipe_fds[0]);
  ASSERT_EQ(read_into_queue(queue, Reader::pump), InputState::reading);
  Batch batch = take_batch(queue);
  EXPECT_EQ(std::string(batch.bytes, batch.length), "line\n");
  batch_written(queue, batch);

  queue.fd = failing;  // the next read, for the rest of "partial", fails
  EXPECT_EQ(read_into_queue(queue, Reader::pump), InputState::failed);
  EXPECT_EQ(queue.error, EISDIR);
  batch = take_batch(queue);
  // The failure ends the wait for a newline, so the unfinished line is handed out as at a normal
  // end.
  EXPECT_EQ(std::string(batch.bytes, batch.length), "partial");
  for (int fd : {failing, pipe_fds[0], pipe_fds[1]}) close(fd);
}

TEST(Input, TheReaderStopsAtTheLimitAndEveryByteComesOutInOrder) {
  std::string line = "0123456789abcdefghijklmnopqrstuvwxyz\n";
  // Half as much again as the limit, so the reader must stop before it has seen the end.
  ScriptedInput::stream.clear();
  while (ScriptedInput::stream.size() < INPUT_QUEUE_LIMIT + INPUT_QUEUE_LIMIT / 2) ScriptedInput::stream += line;
  ScriptedInput::position = 0;
  ScriptedInput::step = 1 << 20;
  InputQueue queue(-1, ScriptedInput::read);
  // Set before the thread exists, so no lock is needed yet.
  queue.has_reader = true;
  hand_over_reading(queue);
  pthread_t reader;
  ASSERT_EQ(pthread_create(&reader, nullptr, read_ahead, &queue), 0);
  // Nothing is taken: the reader fills the queue to its limit and waits.
  ASSERT_TRUE(eventually([&] {
    // Both fields are read under one lock, so they describe the same moment.
    pthread_mutex_lock(&queue.mutex);
    bool waiting = queue.reader_waiting;
    size_t blocks = queue.blocks;
    pthread_mutex_unlock(&queue.mutex);
    return waiting && blocks == queue.most_blocks;
  }));
  // Nothing has been taken, so the waiting reader no longer moves position. It must have stopped
  // within two blocks of the limit and not beyond it.
  EXPECT_LE(ScriptedInput::position, INPUT_QUEUE_LIMIT);
  EXPECT_GT(ScriptedInput::position, INPUT_QUEUE_LIMIT - 2 * INPUT_BLOCK_BYTES);
  std::string joined;
  joined.reserve(ScriptedInput::stream.size());
  // Read back whenever the reader hands reading back, as the pump would.
  for (Batch batch; (batch = wait_batch(queue)).length > 0 || input_state(queue) == InputState::reading;) {
    // An empty batch while the state is still reading means that the reader has given reading
    // back, not that the input is over; it is handed over again.
    if (batch.length == 0) {
      hand_over_reading(queue);
      continue;
    }
    joined.append(batch.bytes, batch.length);
    batch_written(queue, batch);
  }
  // Joined before the queue is looked at without its lock, and before it goes out of scope under
  // the thread.
  pthread_join(reader, nullptr);
  EXPECT_EQ(input_state(queue), InputState::ended);
  EXPECT_TRUE(joined == ScriptedInput::stream);
  EXPECT_EQ(queue.blocks, 1u);  // the last block; the rest went back
}

}  // namespace
