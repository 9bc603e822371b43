// The validated command line, filled once at start and read-only afterwards.
// period_seconds is non-zero in time mode, size_threshold in size mode; in
// time mode a size_threshold (-s) bounds the live log as well. Every number
// is positive.
#pragma once

#include <cstdint>

struct RotationConfig {
  const char* log_path = nullptr;  // the live log, as given
  int32_t period_seconds = 0;      // time mode: epoch-aligned period
  int32_t size_threshold = 0;      // size mode, or time mode with -s: bytes
  int32_t keep_count = 0;          // files kept, the live log included
  bool compress = false;           // -z: archives from L.2 on as L.k.gz
  const char* program = nullptr;   // -p: run on each new archive
};
