// Fuzzes the line reader. The input's first byte chooses how the stream
// ends (bit 0: a failed read rather than the end) and the script of read
// sizes is taken from the next bytes; the rest is the stream itself.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "line_reader.h"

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

LineReader reader(-1, fake_read);  // 128 KiB: kept off the stack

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

  // Batches hold whole pieces only, until the input has ended or failed;
  // taken together they are the stream.
  std::string joined;
  ReadStatus status;
  do {
    status = read_more(reader);
    if (status == ReadStatus::interrupted) continue;
    Batch batch = take_batch(reader);
    bool finished = status != ReadStatus::read;
    for (size_t at = 0; at < batch.length;) {
      size_t length = batch_piece_length(batch.bytes + at, batch.length - at);
      check(length >= 1 && length <= MAX_PIECE);
      const void* newline = std::memchr(batch.bytes + at, '\n', length);
      check(newline == nullptr || newline == batch.bytes + at + length - 1);
      // A piece without a newline is a full one, or the stream's last.
      check(newline != nullptr || length == MAX_PIECE || (finished && at + length == batch.length));
      at += length;
    }
    joined.append(batch.bytes, batch.length);
    check(joined.size() <= input.length);
  } while (status == ReadStatus::read || status == ReadStatus::interrupted);
  check(joined.size() == input.length && std::memcmp(joined.data(), input.stream, input.length) == 0);
  check(status == (input.fail_at_end ? ReadStatus::read_failed : ReadStatus::end_of_input));
  if (input.fail_at_end) check(reader.error == EIO);
  return 0;
}
