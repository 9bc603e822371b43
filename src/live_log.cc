#include "live_log.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <unistd.h>

#include "input.h"

namespace {

constexpr int APPEND_FLAGS = O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC;

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The folder part of `path`, opened: for reading where it may be listed,
// else only as a place to work in (a folder we may search but not read).
int open_folder(const char* path, const char* base) {
  size_t length = static_cast<size_t>(base - path);
  if (length > 1) --length;  // the slash before the base, unless it is the root
  std::string folder = length == 0 ? std::string(".") : std::string(path, length);
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  return fd;
}

// Opens LOG again, as named now: not through a link, and only a regular file.
int reopen_named(const LiveLog& log, int& error) {
  UniqueFd named(openat(log.folder.get(), log.base, APPEND_FLAGS | O_NOFOLLOW | O_NONBLOCK, 0666));
  if (!named.valid()) {
    error = errno;
    return -1;
  }
  struct stat status {};
  if (fstat(named.get(), &status) != 0) {
    error = errno;
    return -1;
  }
  if (!S_ISREG(status.st_mode)) {
    error = EINVAL;
    return -1;
  }
  // Writes to a regular file never wait on O_NONBLOCK; the flag only kept
  // the open from waiting on a FIFO put in LOG's place.
  (void)fcntl(named.get(), F_SETFL, O_APPEND);
  return named.release();
}

// Switches to LOG as named now, locked, and refreshes `status`; false when
// that fails, with the file held kept.
bool switch_to_named(LiveLog& log, struct stat& status) {
  int error = 0;
  int fd = reopen_named(log, error);
  if (fd < 0) {
    log.reopen_report.failed(error);
    return false;
  }
  log.reopen_report.succeeded();
  log.fd.reset(fd);
  set_file_lock(log.fd.get(), LockMode::exclusive);
  if (fstat(log.fd.get(), &status) != 0) status = {};
  return true;
}

enum class Name { held, moved, unknown };

// Whether LOG still names the file held, looked up once, not through a
// link: the link the operator gave at start still counts as naming it.
Name look_up_name(const LiveLog& log, const struct stat& held) {
  struct stat named {};
  if (fstatat(log.folder.get(), log.base, &named, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Name::moved : Name::unknown;
  }
  bool given = S_ISLNK(named.st_mode) && same_file(named, log.given_link);
  return same_file(named, held) || given ? Name::held : Name::moved;
}

}  // namespace

bool open_live_log(LiveLog& log, uint32_t now) {
  const char* slash = std::strrchr(log.path, '/');
  log.base = slash == nullptr ? log.path : slash + 1;
  log.folder.reset(open_folder(log.path, log.base));
  if (!log.folder.valid()) return false;
  // At start a link that the operator named is followed, as open(2) would.
  log.fd.reset(openat(log.folder.get(), log.base, APPEND_FLAGS, 0666));
  log.name_checked_at = now;
  struct stat named {};
  if (fstatat(log.folder.get(), log.base, &named, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(named.st_mode)) {
    log.given_link = named;
  }
  return log.fd.valid();
}

void lock_live_log(LiveLog& log, uint32_t now, struct stat& status) {
  set_file_lock(log.fd.get(), LockMode::exclusive);
  if (fstat(log.fd.get(), &status) != 0) {
    status = {};  // nothing known: a size of 0 never rotates
    return;
  }
  // Removed: seen at once. Renamed away or replaced: looked up once a second.
  bool moved = status.st_nlink == 0;
  if (!moved && now != log.name_checked_at) {
    log.name_checked_at = now;
    moved = look_up_name(log, status) == Name::moved;
  }
  if (moved) (void)switch_to_named(log, status);
}

LiveName confirm_name(LiveLog& log, struct stat& status) {
  switch (look_up_name(log, status)) {
    case Name::held:
      return LiveName::held;
    case Name::moved:
      return switch_to_named(log, status) ? LiveName::switched : LiveName::lost;
    case Name::unknown:
      break;
  }
  return LiveName::lost;
}

void unlock_live_log(LiveLog& log) { set_file_lock(log.fd.get(), LockMode::unlock); }

namespace {

// Cuts the live log back by `torn` bytes, the part of a line the disk took.
// The lock is held, so nobody has appended behind it.
void take_back(int fd, size_t torn) {
  struct stat live {};
  if (fstat(fd, &live) == 0 && live.st_size >= static_cast<off_t>(torn)) {
    // Best effort: if this fails too, the torn part stays, as it was.
    (void)ftruncate(fd, live.st_size - static_cast<off_t>(torn));
  }
}

// The length of the whole lines that begin the `length` bytes at `bytes`.
size_t whole_lines_length(const char* bytes, size_t length) {
  const void* newline = memrchr(bytes, '\n', length);
  return newline == nullptr ? 0 : static_cast<size_t>(static_cast<const char*>(newline) - bytes) + 1;
}

}  // namespace

void append_pieces(LiveLog& log, const char* bytes, size_t length) {
  while (length > 0) {
    if (log.dropping_line) {
      const void* newline = std::memchr(bytes, '\n', length);
      if (newline == nullptr) return;  // the whole rest belongs to the lost line
      size_t skipped = static_cast<size_t>(static_cast<const char*>(newline) - bytes) + 1;
      bytes += skipped;
      length -= skipped;
      log.dropping_line = false;
      continue;
    }
    size_t written = 0;
    int error = write_all(log.fd.get(), bytes, length, &written);
    if (error == 0) {
      log.write_report.succeeded();
      return;
    }
    log.write_report.failed(error);
    // The whole lines that went out stay; the line the write tore goes, but
    // for a start that an earlier write put out and that cannot come back.
    size_t kept = whole_lines_length(bytes, written);
    if (written > kept) take_back(log.fd.get(), written - kept);
    bytes += kept;
    length -= kept;
    log.dropping_line = true;
  }
}
