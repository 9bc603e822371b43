// The validated command line, filled once at start and read-only afterwards.
// Exactly one of period_seconds (time mode) and size_threshold (size mode)
// is non-zero; every number is positive.
#pragma once

#include <cstdint>

struct RotationConfig {
  const char* log_path = nullptr;  // the live log, as given
  int32_t period_seconds = 0;      // time mode: epoch-aligned period
  int32_t size_threshold = 0;      // size mode: bytes
  int32_t keep_count = 0;          // files kept, the live log included
  bool compress = false;           // -z: archives from L.2 on as L.k.gz
};
