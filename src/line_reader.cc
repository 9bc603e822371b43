/*
 * Buffers input and cuts it into pieces that end at a newline or at 1023 bytes. Bytes between
 * begin and end are read but not yet taken: read_more extends them, take_batch hands out the whole
 * pieces among them without copying. A batch must be used up before the next read_more, which
 * moves the remainder over it.
 */
#include "line_reader.h"

#include <cerrno>
#include <cstring>
#include <poll.h>

size_t batch_piece_length(const char* bytes, size_t length) {
  size_t window = length < MAX_PIECE ? length : MAX_PIECE;
  if (const void* newline = std::memchr(bytes, '\n', window)) {
    return static_cast<size_t>(static_cast<const char*>(newline) - bytes) + 1;
  }
  return window;
}

size_t whole_pieces_length(const char* bytes, size_t length) {
  const void* last_newline = memrchr(bytes, '\n', length);
  // A newline always ends a piece, so a piece begins right after the last.
  size_t lines = last_newline == nullptr ? 0 : static_cast<size_t>(static_cast<const char*>(last_newline) - bytes) + 1;
  // With the last newline ending at byte 10 of 2500, rest is 2490: two full pieces make 2046, so
  // 2056 is returned and 444 bytes wait.
  size_t rest = length - lines;
  return lines + rest / MAX_PIECE * MAX_PIECE;
}

namespace {

// Waits for input on a descriptor that was left non-blocking by its opener.
void wait_readable(int fd) {
  struct pollfd request {fd, POLLIN, 0};
  (void)poll(&request, 1, -1);  // whatever it says, the next read tells
}

}  // namespace

ReadStatus read_more(LineReader& reader) {
  if (reader.begin > 0) {
    std::memmove(reader.buffer, reader.buffer + reader.begin, reader.end - reader.begin);
    reader.end -= reader.begin;
    reader.begin = 0;
  }
  for (;;) {
    // With no space left this would ask for 0 bytes and the resulting 0 would pass for end of
    // input; when needs_read holds, at most 1022 bytes wait.
    ssize_t got = reader.read(reader.fd, reader.buffer + reader.end, LineReader::CAPACITY - reader.end);
    if (got > 0) {
      reader.end += static_cast<size_t>(got);
      return ReadStatus::read;
    }
    if (got == 0) {
      reader.at_end = true;
      return ReadStatus::end_of_input;
    }
    if (errno == EINTR) return ReadStatus::interrupted;
    if (errno == EAGAIN) {
      wait_readable(reader.fd);
      continue;
    }
    reader.error = errno;
    return ReadStatus::read_failed;
  }
}

Batch take_batch(LineReader& reader) {
  const char* start = reader.buffer + reader.begin;
  size_t pending = reader.end - reader.begin;
  size_t length = reader.at_end || reader.error != 0 ? pending : whole_pieces_length(start, pending);
  reader.begin += length;
  return Batch{start, length};
}

bool needs_read(const LineReader& reader) {
  return whole_pieces_length(reader.buffer + reader.begin, reader.end - reader.begin) == 0;
}

bool ends_at_line_end(const LineReader& reader) {
  // The emptiness test comes first, as end may be 0 and end - 1 would then fall outside the
  // buffer.
  return reader.end == reader.begin || reader.buffer[reader.end - 1] == '\n';
}
