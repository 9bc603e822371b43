/*
 * Checks how a LineReader turns reads from a file or a pipe into batches. Each read_more is
 * followed by one take_batch, also when the read reports the end or a failure, since an unfinished
 * line is released only then. The tests copy a batch's bytes before they read again, and some cut
 * them further with batch_piece_length to compare single pieces.
 */
#include "line_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// Cuts a batch into its pieces.
void split(const Batch& batch, std::vector<std::string>& pieces) {
  // The batch must divide into pieces of at least one byte each, or the loop would not advance.
  for (size_t at = 0; at < batch.length;) {
    size_t length = batch_piece_length(batch.bytes + at, batch.length - at);
    pieces.emplace_back(batch.bytes + at, length);
    at += length;
  }
}

// Reads every batch of `input` (served from a file) and returns its pieces
// and the last read's status.
std::vector<std::string> pieces_of(const std::string& input, ReadStatus* last = nullptr) {
  TempDir dir;
  write_file(dir.file("input"), input);
  int fd = open(dir.file("input").c_str(), O_RDONLY | O_CLOEXEC);
  auto reader = std::make_unique<LineReader>(fd);
  std::vector<std::string> pieces;
  ReadStatus status;
  do {
    // The status is tested only after the batch is taken: with "one\ntail" the read that finds the
    // end is the one that makes "tail" available.
    status = read_more(*reader);
    split(take_batch(*reader), pieces);
  } while (status == ReadStatus::read);
  if (last != nullptr) *last = status;
  close(fd);
  return pieces;
}

TEST(LineReader, SplitsIntoPiecesOfAtMostOneLine) {
  std::string full(MAX_PIECE, 'a');
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> pieces;
  };
  // The newline counts towards MAX_PIECE: a line one letter short of it fills a piece exactly,
  // while a full one leaves its newline to a second piece. An empty input must give no piece at
  // all, not an empty one.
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
    ReadStatus last;
    EXPECT_EQ(pieces_of(c.input, &last), c.pieces) << c.name;
    EXPECT_EQ(last, ReadStatus::end_of_input) << c.name;
  }
}

TEST(LineReader, PiecesCrossBufferRefills) {
  // Lines of every length from 1 to 1500 bytes, far more than one buffer.
  std::string input;
  std::vector<std::string> expected;
  for (size_t length = 1; length <= 1500; ++length) {
    std::string line(length - 1, static_cast<char>('a' + length % 26));
    line += '\n';
    input += line;
    // Builds the expected cuts without batch_piece_length: steps of MAX_PIECE from each line's
    // start, with a shorter last piece where the length does not divide evenly.
    for (size_t at = 0; at < line.size(); at += MAX_PIECE) expected.push_back(line.substr(at, MAX_PIECE));
  }
  EXPECT_EQ(pieces_of(input), expected);
}

TEST(LineReader, ABatchHoldsWholePiecesAndTheRestOfALineWaits) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  auto reader = std::make_unique<LineReader>(pipe_fds[0]);
  std::string full(MAX_PIECE, 'a');
  struct Step {
    std::string sent;
    std::string batch;
  };
  // Unlike an unfinished short line, a full piece does not wait for its newline: of MAX_PIECE
  // letters and "b", the letters leave at once and "b" stays, to come out as "bc\n" after the next
  // step.
  for (const Step& step : {Step{"one\ntwo\nthr", "one\ntwo\n"}, Step{"ee", ""}, Step{"\n", "three\n"},
                           Step{full + "b", full}, Step{"c\n", "bc\n"}}) {
    ASSERT_EQ(write(pipe_fds[1], step.sent.data(), step.sent.size()), static_cast<ssize_t>(step.sent.size()));
    ASSERT_EQ(read_more(*reader), ReadStatus::read);
    Batch batch = take_batch(*reader);
    EXPECT_EQ(std::string(batch.bytes, batch.length), step.batch) << step.sent;
    // What remains after a batch is less than a piece and has no newline, so only another read can
    // lead to more.
    EXPECT_EQ(needs_read(*reader), true) << step.sent;
  }
  for (int fd : pipe_fds) close(fd);
}

TEST(LineReader, ReportsAFailedReadAfterTheBytesBeforeIt) {
  TempDir dir;
  // Opening the directory succeeds; it is the read() on it that fails, with EISDIR.
  int failing = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  ASSERT_EQ(write(pipe_fds[1], "line\npartial", 12), 12);
  auto reader = std::make_unique<LineReader>(pipe_fds[0]);
  // This one read takes all 12 bytes: the 5 of "line\n" can go out, the 7 of "partial" are held
  // back.
  ASSERT_EQ(read_more(*reader), ReadStatus::read);
  Batch batch = take_batch(*reader);
  EXPECT_EQ(std::string(batch.bytes, batch.length), "line\n");

  reader->fd = failing;  // the next read, for the rest of "partial", fails
  EXPECT_EQ(read_more(*reader), ReadStatus::read_failed);
  EXPECT_EQ(reader->error, EISDIR);
  // The failed read added nothing, but no newline can be waited for any more, so the 7 bytes held
  // back come out now, after the error was reported.
  batch = take_batch(*reader);
  EXPECT_EQ(std::string(batch.bytes, batch.length), "partial");
  for (int fd : {failing, pipe_fds[0], pipe_fds[1]}) close(fd);
}

}  // namespace
