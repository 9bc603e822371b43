// The validated command line, filled once at start and read-only afterwards.
// period_seconds is non-zero in time mode, size_threshold in size mode; in
// time mode a size_threshold (-s) bounds the live log as well. Every number
// is positive.
#pragma once

#include <cstdint>

struct RotationConfig {
  const char* log_path = nullptr;  // the live log, as given
  int32_t period_seconds = 0;      // time mode: aligned on the epoch, or with -l local 1970-01-01
  int32_t size_threshold = 0;      // size mode, or time mode with -s: bytes
  int32_t keep_count = 0;          // files kept, the live log included
  bool compress = false;           // -z: archives from L.2 on as L.k.gz
  bool local_time = false;         // -l: periods on the local clock
  const char* program = nullptr;   // -p: run on each archive made, or null
};
