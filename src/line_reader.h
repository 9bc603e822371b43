// Buffered reading of standard input and its cutting into pieces. A piece
// ends after a newline or at MAX_PIECE bytes, so a long line meets rotation
// checks between its pieces. The pump takes all the whole pieces that a read
// brings as one batch; a line still arriving waits in the buffer.
#pragma once

#include <cstddef>
#include <unistd.h>

constexpr size_t LINE_BUFFER_SIZE = 1024;  // a piece holds at most 1023 bytes
constexpr size_t MAX_PIECE = LINE_BUFFER_SIZE - 1;

// The length of the piece that begins a batch's `length` bytes at `bytes`:
// up to a newline or MAX_PIECE bytes, or, for a last, unfinished line (in a
// batch taken once the input has ended), all of them.
size_t batch_piece_length(const char* bytes, size_t length);

// How many of the `length` bytes at `bytes` (which begin a piece) make whole
// pieces: every newline ends one, and no newline comes in the rest but
// pieces of MAX_PIECE bytes.
size_t whole_pieces_length(const char* bytes, size_t length);

struct LineReader {
  static constexpr size_t CAPACITY = 128 * 1024;
  using ReadFunction = ssize_t (*)(int fd, void* buffer, size_t size);

  explicit LineReader(int fd, ReadFunction read = ::read) : fd(fd), read(read) {}

  int fd;
  ReadFunction read;    // read(2); tests feed pieces from memory instead
  size_t begin = 0;     // first byte not yet taken
  size_t end = 0;       // one past the last byte read
  bool at_end = false;  // the descriptor reported end of input
  int error = 0;        // errno of a failed read, once one has failed
  char buffer[CAPACITY];
};

enum class ReadStatus { read, interrupted, end_of_input, read_failed };

// One read into the free end of the buffer, moving what waits to the front
// first. EINTR is `interrupted`, so the caller may look at what stopped it;
// EAGAIN on an input left non-blocking by its opener is waited out.
ReadStatus read_more(LineReader& reader);

struct Batch {
  const char* bytes = nullptr;  // inside the reader's buffer, valid until the next read
  size_t length = 0;
};

// Takes every whole piece waiting in the buffer; once the input has ended or
// failed, the bytes of a last, unfinished line too.
Batch take_batch(LineReader& reader);

// Whether the buffer holds no whole piece, so that a read is needed.
bool needs_read(const LineReader& reader);

// Whether what has been read so far ends at a line end (or nothing waits).
bool ends_at_line_end(const LineReader& reader);
