// How the tests cut a batch into the pieces the input makes of it: lines,
// and the MAX_PIECE-byte pieces of a line too long for a block.
#pragma once

#include <cstddef>
#include <cstring>

#include "input.h"

// The length of the piece that begins the `length` bytes at `bytes`: up to
// a newline or MAX_PIECE bytes, or all of them for a last, unfinished line.
inline size_t batch_piece_length(const char* bytes, size_t length) {
  size_t window = length < MAX_PIECE ? length : MAX_PIECE;
  if (const void* newline = std::memchr(bytes, '\n', window)) {
    return static_cast<size_t>(static_cast<const char*>(newline) - bytes) + 1;
  }
  return window;
}
