#include "live_log.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "line_reader.h"

namespace {

int open_named(const char* path) { return open(path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666); }

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether the file held has lost the name LOG: removed (no link left), or,
// looked up at most once a second, renamed away or replaced.
bool name_moved(LiveLog& log, uint32_t now, const struct stat& held) {
  if (held.st_nlink == 0) return true;
  if (now == log.name_checked_at) return false;
  log.name_checked_at = now;
  struct stat named {};
  if (stat(log.path, &named) != 0) return errno == ENOENT;
  return !same_file(named, held);
}

}  // namespace

bool open_live_log(LiveLog& log, uint32_t now) {
  log.fd.reset(open_named(log.path));
  log.name_checked_at = now;
  return log.fd.valid();
}

void lock_live_log(LiveLog& log, uint32_t now, struct stat& status) {
  set_file_lock(log.fd.get(), LockMode::exclusive);
  if (fstat(log.fd.get(), &status) != 0) {
    status = {};  // nothing known: a size of 0 never rotates
    return;
  }
  if (!name_moved(log, now, status)) return;
  // Open LOG anew (creating it, as at start) before letting go of the old
  // file, so that a failure leaves the pump with the file it had.
  UniqueFd named(open_named(log.path));
  if (!named.valid()) {
    log.write_report.failed(errno);
    return;
  }
  log.fd.reset(named.release());
  set_file_lock(log.fd.get(), LockMode::exclusive);
  if (fstat(log.fd.get(), &status) != 0) status = {};
}

void unlock_live_log(LiveLog& log) { set_file_lock(log.fd.get(), LockMode::unlock); }

namespace {

// Cuts the live log back by `torn` bytes, the part of a piece the disk took.
// The lock is held, so nobody has appended behind it.
void take_back(int fd, size_t torn) {
  struct stat live {};
  if (fstat(fd, &live) == 0 && live.st_size >= static_cast<off_t>(torn)) {
    // Best effort: if this fails too, the torn piece stays, as it was.
    (void)ftruncate(fd, live.st_size - static_cast<off_t>(torn));
  }
}

}  // namespace

void append_pieces(LiveLog& log, const char* bytes, size_t length) {
  while (length > 0) {
    size_t written = 0;
    int error = write_all(log.fd.get(), bytes, length, &written);
    if (error == 0) {
      log.write_report.succeeded();
      return;
    }
    log.write_report.failed(error);
    size_t kept = 0;
    size_t piece = batch_piece_length(bytes, length);
    while (kept + piece <= written) {
      kept += piece;
      piece = batch_piece_length(bytes + kept, length - kept);
    }
    if (written > kept) take_back(log.fd.get(), written - kept);
    // The piece that failed is lost; the ones after it may still fit.
    bytes += kept + piece;
    length -= kept + piece;
  }
}
