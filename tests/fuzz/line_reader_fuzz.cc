// Fuzzes the line reader. The input's first byte chooses how the stream
// ends (bit 0: a failed read rather than the end) and the script of read
// sizes is taken from the next bytes; the rest is the stream itself.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "line_pump.h"

namespace {

struct FakeInput {
  const uint8_t* script = nullptr;
  size_t script_length = 0;
  size_t step = 0;
  const char* stream = nullptr;
  size_t length = 0;
  size_t position = 0;
  bool fail_at_end = false;
  bool interrupted = false;
} input;

void check(bool holds) {
  if (!holds) std::abort();
}

// Hands out the stream in pieces of scripted sizes, now and then cut short
// by an interruption, then ends it or fails.
ssize_t fake_read(int, void* buffer, size_t size) {
  check(size > 0);
  if (input.position == input.length) {
    if (!input.fail_at_end) return 0;
    errno = EIO;
    return -1;
  }
  uint8_t code = input.script_length > 0 ? input.script[input.step++ % input.script_length] : 255;
  if (code == 0 && !input.interrupted) {
    input.interrupted = true;
    errno = EINTR;
    return -1;
  }
  input.interrupted = false;
  size_t chunk = 1 + static_cast<size_t>(code) * 97 % 3000;
  size_t left = input.length - input.position;
  if (chunk > left) chunk = left;
  if (chunk > size) chunk = size;
  std::memcpy(buffer, input.stream + input.position, chunk);
  input.position += chunk;
  return static_cast<ssize_t>(chunk);
}

LineReader reader(-1, fake_read);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  input = FakeInput{};
  input.fail_at_end = (data[0] & 1) != 0;
  input.script_length = data[1] % 8;
  if (size < 2 + input.script_length) return 0;
  input.script = data + 2;
  input.stream = reinterpret_cast<const char*>(data + 2 + input.script_length);
  input.length = size - 2 - input.script_length;
  reader = LineReader(-1, fake_read);

  std::string joined;
  Piece piece;
  PieceStatus status;
  bool short_piece_seen = false;
  while ((status = next_piece(reader, piece)) == PieceStatus::piece) {
    check(!short_piece_seen);  // a piece cut short by the end is the last
    check(piece.length >= 1 && piece.length <= MAX_PIECE);
    const void* newline = std::memchr(piece.bytes, '\n', piece.length);
    check(newline == nullptr || newline == piece.bytes + piece.length - 1);
    if (newline == nullptr && piece.length < MAX_PIECE) short_piece_seen = true;
    joined.append(piece.bytes, piece.length);
    check(joined.size() <= input.length);
  }
  check(joined.size() == input.length && std::memcmp(joined.data(), input.stream, input.length) == 0);
  check(status == (input.fail_at_end ? PieceStatus::read_failed : PieceStatus::end_of_input));
  if (input.fail_at_end) check(reader.error == EIO);
  return 0;
}
