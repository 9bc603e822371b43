// Fuzzes the input queue. The input's first byte chooses how the stream
// ends (bit 0: a failed read rather than the end) and how often the rest is
// served over again (bits 1 to 6), so that lines cross blocks; the script of
// read sizes is taken from the next bytes; the rest is the stream itself.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../batch_pieces.h"
#include "input.h"

namespace {

struct FakeInput {
  const uint8_t* script = nullptr;
  size_t script_length = 0;
  size_t step = 0;
  const char* stream = nullptr;
  size_t length = 0;
  size_t repeats = 1;
  size_t position = 0;  // in the repeated stream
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
  size_t total = input.length * input.repeats;
  if (input.position == total) {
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
  size_t chunk = 1 + static_cast<size_t>(code) * 997 % 70000;
  if (chunk > total - input.position) chunk = total - input.position;
  if (chunk > size) chunk = size;
  for (size_t done = 0; done < chunk; ++done) {
    static_cast<char*>(buffer)[done] = input.stream[(input.position + done) % input.length];
  }
  input.position += chunk;
  return static_cast<ssize_t>(chunk);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  input = FakeInput{};
  input.fail_at_end = (data[0] & 1) != 0;
  input.repeats = 1 + (data[0] >> 1) % 64;
  input.script_length = data[1] % 8;
  if (size < 2 + input.script_length) return 0;
  input.script = data + 2;
  input.stream = reinterpret_cast<const char*>(data + 2 + input.script_length);
  input.length = size - 2 - input.script_length;
  if (input.length == 0) input.repeats = 1;
  InputQueue queue(-1, fake_read);

  // A batch ends at a newline, or is whole pieces of a line longer than a
  // block, until the input is over; taken together they are the stream.
  std::string joined;
  InputState state;
  do {
    state = read_into_queue(queue, Reader::pump);
    for (Batch batch; (batch = take_batch(queue)).length > 0;) {
      bool over = state != InputState::reading;
      bool at_newline = batch.bytes[batch.length - 1] == '\n';
      check(at_newline || over ||
            (batch.length % MAX_PIECE == 0 && std::memchr(batch.bytes, '\n', batch.length) == nullptr));
      for (size_t at = 0; at < batch.length;) {
        size_t length = batch_piece_length(batch.bytes + at, batch.length - at);
        check(length >= 1 && length <= MAX_PIECE);
        at += length;
      }
      joined.append(batch.bytes, batch.length);
      batch_written(queue, batch);
    }
  } while (state == InputState::reading);
  size_t total = input.length * input.repeats;
  check(joined.size() == total);
  for (size_t at = 0; at < total; ++at) check(joined[at] == input.stream[at % input.length]);
  check(state == (input.fail_at_end ? InputState::failed : InputState::ended));
  if (input.fail_at_end) check(queue.error == EIO);
  return 0;
}
