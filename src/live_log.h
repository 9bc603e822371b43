// The live log: the file named LOG, opened for appending when the first line
// arrives and opened again whenever that name comes to mean another file
// (removed, renamed away, replaced). Batches of whole pieces are appended
// under its lock; a piece the disk takes only in part is taken back, so no
// torn piece is ever left.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/stat.h>

#include "file_ops.h"

struct LiveLog {
  explicit LiveLog(const char* path) : path(path) {}

  const char* path;
  UniqueFd fd;
  uint32_t name_checked_at = 0;  // when the name was last looked up
  FailureReport write_report{"Problem writing to log file"};
};

// Opens (creating, mode 0666 less the umask) the file named LOG for
// appending, at `now`; false when it cannot.
bool open_live_log(LiveLog& log, uint32_t now);

// Takes the live log's lock, after making sure the file held is still the
// one named LOG (at most one lookup of the name a second, by `now`), and
// fills `status` from the file locked. The file's size is then exact until
// unlock_live_log.
void lock_live_log(LiveLog& log, uint32_t now, struct stat& status);
void unlock_live_log(LiveLog& log);

// Appends `length` bytes that make whole pieces (a last one may be an
// unfinished line). A failed write loses only the piece it tore, which is
// taken back; the pieces after it are tried again. Failures are reported
// once per run of them.
void append_pieces(LiveLog& log, const char* bytes, size_t length);
