// Fuzzes the input queue. The input's first byte chooses how the stream
// ends (bits 0 and 1: the end, a failed read, or a stop) and how often the
// rest is served over again (bits 2 to 7), so that lines cross blocks; the
// script of read sizes is taken from the next bytes; the rest is the stream.
// Reads come in seconds that move on every other read, and batches are
// taken after only some of them, so that a block holds lines of many
// seconds: every batch's lines were read in the second it names.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "input_queue.h"

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const InputState ends[] = {InputState::ended, InputState::failed, InputState::stopped, InputState::ended};
  InputState end = ends[data[0] & 3];
  size_t repeats = 1 + (data[0] >> 2) % 64;
  size_t script_length = data[1] % 8;
  if (size < 2 + script_length) return 0;
  const uint8_t* script = data + 2;
  const char* stream = reinterpret_cast<const char*>(data + 2 + script_length);
  size_t length = size - 2 - script_length;
  size_t total = length == 0 ? 0 : length * repeats;

  // A batch ends at a newline, or is part of a line longer than
  // LONGEST_WHOLE_LINE, until the input is over; taken together they are
  // the stream, less at a stop the unfinished last line.
  InputQueue queue;
  std::string joined;
  std::vector<uint32_t> read_in;  // the second each byte of the stream was read in
  size_t arriving_since = 0;  // where the line still arriving began in `joined`'s terms
  auto take_all = [&](bool over) {
    ReleasedBlocks released;
    for (Batch batch; (batch = ready_batch(queue, released)).length > 0;) {
      if (!over && batch.bytes[batch.length - 1] != '\n') {
        const void* newline = memrchr(batch.bytes, '\n', batch.length);
        size_t line_start = newline == nullptr ? arriving_since
                                               : joined.size() + static_cast<size_t>(static_cast<const char*>(newline) - batch.bytes) + 1;
        check(joined.size() + batch.length - line_start > LONGEST_WHOLE_LINE);
      }
      check(joined.size() + batch.length <= read_in.size());
      check(read_in[joined.size() + batch.length - 1] == batch.read_at);
      for (size_t at = 0; at < batch.length; ++at) {
        check(batch.bytes[at] != '\n' || read_in[joined.size() + at] == batch.read_at);
      }
      joined.append(batch.bytes, batch.length);
      const void* newline = memrchr(batch.bytes, '\n', batch.length);
      if (newline != nullptr) arriving_since = joined.size() - batch.length + static_cast<size_t>(static_cast<const char*>(newline) - batch.bytes) + 1;
      batch_written(queue, batch, released);
    }
  };
  for (size_t position = 0, step = 0; position < total;) {
    uint8_t code = script_length > 0 ? script[step % script_length] : 255;
    ++step;
    ReadRoom room = room_for_read(queue, 1 + static_cast<size_t>(code) * 997 % 70000);
    check(room.at != nullptr && room.size > 0);
    size_t chunk = room.size < total - position ? room.size : total - position;
    for (size_t done = 0; done < chunk; ++done) room.at[done] = stream[(position + done) % length];
    uint32_t second = static_cast<uint32_t>(step / 2);
    read_in.insert(read_in.end(), chunk, second);
    add_read(queue, chunk, second);
    position += chunk;
    if (code % 3 != 0) take_all(false);
  }
  end_input(queue, end);
  take_all(true);
  std::string expected;
  expected.reserve(total);
  for (size_t at = 0; at < total; ++at) expected += stream[at % length];
  if (end == InputState::stopped) {
    // Only what the queue still held is dropped: the line arriving at the end.
    size_t last_newline = expected.rfind('\n');
    size_t kept = last_newline == std::string::npos ? 0 : last_newline + 1;
    check(joined.size() >= kept && expected.compare(0, joined.size(), joined) == 0);
  } else {
    check(joined == expected);
  }
  check(queue.state == end);
  return 0;
}
