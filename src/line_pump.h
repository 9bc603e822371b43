// The main loop: reads standard input in pieces of at most one line (and at
// most 1023 bytes), opens the live log on the first piece and appends every
// piece to it with one locked write, giving the rotation trigger its turn
// before every piece but the first.
#pragma once

#include <cstddef>
#include <unistd.h>

#include "rotation_config.h"
#include "rotation_trigger.h"

constexpr size_t LINE_BUFFER_SIZE = 1024;  // a piece holds at most 1023 bytes
constexpr size_t MAX_PIECE = LINE_BUFFER_SIZE - 1;

// Buffered reading of pieces from a descriptor: a piece ends after a
// newline, at MAX_PIECE bytes, or where the input ends or fails.
struct LineReader {
  static constexpr size_t CAPACITY = 64 * 1024;
  using ReadFunction = ssize_t (*)(int fd, void* buffer, size_t size);

  explicit LineReader(int fd, ReadFunction read = ::read) : fd(fd), read(read) {}

  int fd;
  ReadFunction read;    // read(2); tests feed pieces from memory instead
  size_t begin = 0;     // first unread byte in buffer
  size_t end = 0;       // one past the last byte read
  bool at_end = false;  // the descriptor reported end of input
  int error = 0;        // errno of a failed read, once one has failed
  char buffer[CAPACITY];
};

enum class PieceStatus { piece, end_of_input, read_failed };

struct Piece {
  const char* bytes = nullptr;  // inside the reader's buffer, valid until the next call
  size_t length = 0;
};

// Bytes that arrived before a failure or the end still make a last piece; the
// call after it reports the failure (reader.error) or the end.
PieceStatus next_piece(LineReader& reader, Piece& piece);

// Runs the pump on `input_fd` and returns the exit status: 3 at the end of
// input or when reading fails, 2 when the live log cannot be opened.
int pump_lines(const RotationConfig& config, int input_fd, Clock clock);

// pump_lines on standard input with the system clock; ends the process.
[[noreturn]] void run_pump(const RotationConfig& config);
