#include "line_pump.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// Reads every piece of `input` (served from a file) and the final status.
std::vector<std::string> pieces_of(const std::string& input, PieceStatus* last = nullptr) {
  TempDir dir;
  write_file(dir.file("input"), input);
  int fd = open(dir.file("input").c_str(), O_RDONLY | O_CLOEXEC);
  auto reader = std::make_unique<LineReader>(fd);
  std::vector<std::string> pieces;
  Piece piece;
  PieceStatus status;
  while ((status = next_piece(*reader, piece)) == PieceStatus::piece) pieces.emplace_back(piece.bytes, piece.length);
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
  for (const Case& c : {
           Case{"empty", "", {}},
           Case{"lines", "one\ntwo\n", {"one\n", "two\n"}},
           Case{"blank lines", "\n\n", {"\n", "\n"}},
           Case{"no final newline", "one\ntail", {"one\n", "tail"}},
           Case{"exactly a piece, then its newline", full + "\n", {full, "\n"}},
           Case{"one short of a piece", full.substr(1) + "\n", {full.substr(1) + "\n"}},
           Case{"a long line", full + full + "bc\n", {full, full, "bc\n"}},
           Case{"NUL inside", std::string("a\0b\nc", 5), {std::string("a\0b\n", 4), "c"}},
       }) {
    PieceStatus last;
    EXPECT_EQ(pieces_of(c.input, &last), c.pieces) << c.name;
    EXPECT_EQ(last, PieceStatus::end_of_input) << c.name;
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
    for (size_t at = 0; at < line.size(); at += MAX_PIECE) expected.push_back(line.substr(at, MAX_PIECE));
  }
  EXPECT_EQ(pieces_of(input), expected);
}

TEST(LineReader, ReportsAFailedReadAfterTheBytesBeforeIt) {
  TempDir dir;
  int failing = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  ASSERT_EQ(write(pipe_fds[1], "line\npartial", 12), 12);
  auto reader = std::make_unique<LineReader>(pipe_fds[0]);
  Piece piece;
  ASSERT_EQ(next_piece(*reader, piece), PieceStatus::piece);
  EXPECT_EQ(std::string(piece.bytes, piece.length), "line\n");

  reader->fd = failing;  // the next read, for the rest of "partial", fails
  ASSERT_EQ(next_piece(*reader, piece), PieceStatus::piece);
  EXPECT_EQ(std::string(piece.bytes, piece.length), "partial");
  EXPECT_EQ(next_piece(*reader, piece), PieceStatus::read_failed);
  EXPECT_EQ(reader->error, EISDIR);
  for (int fd : {failing, pipe_fds[0], pipe_fds[1]}) close(fd);
}

}  // namespace
