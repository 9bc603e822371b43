#include "live_log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <unistd.h>

#include "messages.h"
#include "path_walk.h"
#include "permissions.h"

namespace {

constexpr int APPEND_FLAGS = O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC;
constexpr int NOT_REGULAR = -1;  // an open's failure of our own: not errno

int duplicate(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 0); }

// Why an open of the live log failed, for the messages.
const char* open_failure(int error) {
  if (error == NOT_REGULAR) return "not a regular file";
  if (error == EMLINK) return "a file with more than one name";
  return std::strerror(error);
}

// Opens `name` in `folder` for appending, not through a link, and only a
// regular file with one name, its status in `found`; -1 with `error` set
// otherwise.
int open_regular(int folder, const char* name, int flags, int& error, struct stat& found) {
  UniqueFd named(openat(folder, name, flags | O_NOFOLLOW | O_NONBLOCK, 0666));
  if (!named.valid()) {
    error = errno;
    return -1;
  }
  if (fstat(named.get(), &found) != 0) {
    error = errno;
    return -1;
  }
  if (!S_ISREG(found.st_mode)) {
    error = NOT_REGULAR;
    return -1;
  }
  if (found.st_nlink != 1) {
    error = EMLINK;
    return -1;
  }
  // Writes to a regular file never wait on O_NONBLOCK; the flag only kept
  // the open from waiting on a FIFO put in LOG's place.
  (void)fcntl(named.get(), F_SETFL, O_APPEND);
  return named.release();
}

// Makes `name` in `folder` for appending, or opens it as open_regular does
// when another process has made it first, its status in `found` (whose
// owner the caller judges). A new one is made with no permissions and then
// given those of the file open on `like` or, with none (-1), 0666 less the
// umask and no ACL, so that a default ACL on the folder lets nobody open it
// meanwhile, nor after.
int create_live_log(int folder, const char* name, int like, int& error, struct stat& found) {
  UniqueFd made(openat(folder, name, APPEND_FLAGS | O_EXCL | O_NOFOLLOW | O_NONBLOCK, 0));
  if (!made.valid()) {
    if (errno != EEXIST) {
      error = errno;
      return -1;
    }
    return open_regular(folder, name, APPEND_FLAGS & ~O_CREAT, error, found);
  }
  // Left as it is on failure: another writer may have opened it already.
  error = like < 0 ? set_new_file_mode(made.get(), 0666) : copy_permissions(like, made.get());
  if (error != 0 || fstat(made.get(), &found) != 0) {
    if (error == 0) error = errno;
    return -1;
  }
  (void)fcntl(made.get(), F_SETFL, O_APPEND);  // as open_regular leaves it
  return made.release();
}

// LOG's folder, held for reading where it may be listed, else only as a
// place to work in (a folder we may search but not read).
int hold_folder(int walked) {
  int fd = openat(walked, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return fd >= 0 ? fd : duplicate(walked);
}

bool read_status(LiveLog& log) {
  struct stat status {};
  if (fstat(log.fd.get(), &status) != 0) {
    log.size = 0;
    log.status_current = false;
    return false;
  }
  if (same_file(status, log.held) && status.st_size < log.size) log.found_smaller = true;
  log.held = status;
  log.size = status.st_size;
  log.status_current = true;
  return true;
}

// Whether a file of `owner`, found at LOG, may take the place of the file
// held, of `held_owner`: root's lines go to no other user's file.
bool may_follow(uid_t owner, uid_t held_owner) { return owner == held_owner || trusted_owner(owner); }

// Opens LOG as named now, or, where nothing is, makes it with the file
// held's permissions; -1 with `error` set otherwise.
int open_named(LiveLog& log, int& error, struct stat& found) {
  int fd = open_regular(log.folder.get(), log.base.c_str(), APPEND_FLAGS & ~O_CREAT, error, found);
  if (fd >= 0 || error != ENOENT) return fd;
  return create_live_log(log.folder.get(), log.base.c_str(), log.fd.get(), error, found);
}

// Switches to LOG as named now, its lock not taken and its status unread.
// `failed`: it cannot be opened; `not_followed`: it is another user's
// file, said once. Either way the file held is kept.
enum class Switch { switched, failed, not_followed };
Switch switch_to_named(LiveLog& log) {
  int error = 0;
  struct stat found {};
  UniqueFd fd(open_named(log, error, found));
  if (!fd.valid()) {
    log.reopen_report.failed(open_failure(error));
    return Switch::failed;
  }
  if (!may_follow(found.st_uid, log.held.st_uid)) {
    if (!log.other_owner_said) {
      say("%s is now a file of user %u, not followed: lines go on to the file held", log.path,
          static_cast<unsigned>(found.st_uid));
    }
    log.other_owner_said = true;
    return Switch::not_followed;
  }
  log.reopen_report.succeeded();
  log.other_owner_said = false;
  log.fd.reset(fd.release());  // and with it the lock on the file held before
  log.status_current = false;
  (void)watch_held_file(log.names, log.fd.get());
  return Switch::switched;
}

// open_at_start's walk: false with the reason in walk.why.
bool open_walked(LiveLog& log, PathWalk& walk, uint32_t now) {
  std::string name;
  if (!walk.to_parent(log.path, name)) return false;
  if (name.empty() || name == "." || name == "..") return walk.refuse(name, "a folder, not a file");
  log.base = name;
  log.folder.reset(hold_folder(walk.folder.get()));
  if (!log.folder.valid()) return walk.refuse("", std::strerror(errno));
  log.name_checked_at = now;
  // LOG, and the links from it that we may follow, to the file they name.
  for (bool at_log = true;; at_log = false) {
    struct stat named {};
    if (fstatat(walk.folder.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return walk.refuse(name, std::strerror(errno));
      // Created when the first line comes, where the last link points: a
      // folder that we may not write in is refused now, before any line,
      // so that an empty input tries out a set-up.
      if (faccessat(walk.folder.get(), ".", W_OK | X_OK, AT_EACCESS) != 0) {
        return walk.refuse(name, std::strerror(errno));
      }
      if (!at_log) {
        log.create_folder.reset(walk.folder.release());
        log.create_base = name;
      }
      return true;
    }
    if (!S_ISLNK(named.st_mode)) break;
    if (at_log) log.given_link = named;
    std::string target;
    if (!walk.read_link(name, named, target) || !walk.to_parent(target, name)) return false;
  }
  int error = 0;
  struct stat found {};
  log.fd.reset(open_regular(walk.folder.get(), name.c_str(), APPEND_FLAGS & ~O_CREAT, error, found));
  return log.fd.valid() || walk.refuse(name, open_failure(error));
}

}  // namespace

bool open_at_start(LiveLog& log, uint32_t now, std::string& why) {
  PathWalk walk;
  if (open_walked(log, walk, now)) return true;
  why = walk.why;
  return false;
}

bool folder_takes_rotations(const LiveLog& log, std::string& why) {
  if (faccessat(log.folder.get(), ".", W_OK | X_OK, AT_EACCESS) == 0) return true;
  why = std::strerror(errno);
  return false;
}

bool open_for_first_line(LiveLog& log, uint32_t now, OpenFailure& why) {
  if (!log.fd.valid()) {
    bool elsewhere = log.create_folder.valid();
    int error = 0;
    struct stat found {};
    log.fd.reset(create_live_log(elsewhere ? log.create_folder.get() : log.folder.get(),
                                 elsewhere ? log.create_base.c_str() : log.base.c_str(), -1, error, found));
    if (log.fd.valid() && !trusted_owner(found.st_uid)) {
      // Made meanwhile by another user, who could read what we wrote there.
      log.fd.reset(-1);
      std::snprintf(why.text, sizeof why.text, "%s: a file that uid %u owns, not written", log.path,
                    static_cast<unsigned>(found.st_uid));
      return false;
    }
    if (!log.fd.valid()) {
      std::snprintf(why.text, sizeof why.text, "%s: %s", log.path, open_failure(error));
      return false;
    }
    log.create_folder.reset(-1);
    log.name_checked_at = now;
  }
  (void)watch_held_file(log.names, log.fd.get());  // without one, every batch reads the status
  return true;
}

bool open_if_made(LiveLog& log, uint32_t now) {
  bool elsewhere = log.create_folder.valid();
  int error = 0;
  struct stat found {};
  UniqueFd made(open_regular(elsewhere ? log.create_folder.get() : log.folder.get(),
                             elsewhere ? log.create_base.c_str() : log.base.c_str(), APPEND_FLAGS & ~O_CREAT, error,
                             found));
  // Another user's file is not ours to rotate: its owner could read what
  // the rotation makes of it, as at the first line.
  if (!made.valid() || !trusted_owner(found.st_uid)) return false;
  log.fd.reset(made.release());
  log.create_folder.reset(-1);
  log.name_checked_at = now;
  log.status_current = false;
  return true;
}

bool open_live_log(LiveLog& log, uint32_t now) {
  std::string why;
  OpenFailure not_made;
  return open_at_start(log, now, why) && open_for_first_line(log, now, not_made);
}

NameCheck check_live_log(LiveLog& log, uint32_t now) {
  bool names_changed = false;
  if (!has_watch(log.names)) {
    log.status_current = false;  // nothing tells of a removal: read it every time
  } else if (names_may_have_changed(log.names)) {
    log.status_current = false;
    names_changed = true;
  }
  if (log.look_up_asked != nullptr && log.look_up_asked(log.look_ups_seen)) names_changed = true;
  // Removed: seen at once. Renamed away or replaced: at once when watched,
  // else looked up once a second.
  bool moved = !log.status_current && read_status(log) && log.held.st_nlink == 0;
  if (!moved && (names_changed || now != log.name_checked_at)) {
    log.name_checked_at = now;
    moved = look_up_name(log.folder.get(), log.base.c_str(), log.held, log.given_link) == NameLookUp::moved;
  }
  if (moved && switch_to_named(log) == Switch::switched) return NameCheck::switched;
  if (!log.status_current) (void)read_status(log);  // a failure leaves it to be read again
  return NameCheck::held;
}

void unwatch_live_name(LiveLog& log) { unwatch(log.names); }

void reread_status(LiveLog& log) { (void)read_status(log); }  // a failure leaves it to be read again

LiveName confirm_name(LiveLog& log) {
  switch (look_up_name(log.folder.get(), log.base.c_str(), log.held, log.given_link)) {
    case NameLookUp::held:
      return LiveName::held;
    case NameLookUp::moved:
      switch (switch_to_named(log)) {
        case Switch::switched:
          return LiveName::switched;
        case Switch::not_followed:
          return LiveName::held;  // the file held stays the live log, and rotates
        case Switch::failed:
          break;
      }
      break;
    case NameLookUp::unknown:
      break;
  }
  return LiveName::lost;
}

namespace {

// Truncates the live log by `torn` bytes, the part of a line the disk took.
// The lock is held, so nobody has appended behind it.
void cut_torn_part(int fd, size_t torn) {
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

namespace {

const char* lines_word(unsigned long long count) { return count == 1 ? "line" : "lines"; }

}  // namespace

void finish_appending(LiveLog& log) {
  if (log.lines_lost == 0) return;
  say("Writing to log file failed to the end: %llu %s lost", log.lines_lost, lines_word(log.lines_lost));
  log.lines_lost = 0;
}

Appended append_lines(LiveLog& log, const char* bytes, size_t length) {
  Appended appended;
  const size_t given = length;
  appended.done = given;
  while (length > 0) {
    if (log.dropping_line) {
      const void* newline = std::memchr(bytes, '\n', length);
      if (newline == nullptr) return appended;  // the whole rest belongs to the lost line
      size_t skipped = static_cast<size_t>(static_cast<const char*>(newline) - bytes) + 1;
      bytes += skipped;
      length -= skipped;
      log.dropping_line = false;
      continue;
    }
    size_t written = 0;
    int error = write_all(log.fd.get(), bytes, length, &written);
    log.size += static_cast<int64_t>(written);
    if (error == 0) {
      log.write_report.succeeded();
      if (log.lines_lost > 0) {
        say("Writing to log file again: %llu %s lost", log.lines_lost, lines_word(log.lines_lost));
        log.lines_lost = 0;
      }
      return appended;
    }
    log.status_current = false;  // less may stay than went out
    // The whole lines that went out stay; the line the write tore goes, but
    // for a start that an earlier write put out and that cannot come back.
    size_t kept = whole_lines_length(bytes, written);
    if (written > kept) {
      cut_torn_part(log.fd.get(), written - kept);
      log.size -= static_cast<int64_t>(written - kept);
    }
    bytes += kept;
    length -= kept;
    if (error == ENOSPC || error == EDQUOT) {
      // Room for the line torn, at least: each write that fails again asks
      // for more, so that no more goes than the lines need.
      const void* newline = std::memchr(bytes, '\n', length);
      appended.done = given - length;
      appended.room_wanted =
          newline == nullptr ? length : static_cast<size_t>(static_cast<const char*>(newline) - bytes) + 1;
      appended.error = error;
      return appended;
    }
    lose_torn_line(log, error);
  }
  return appended;
}

void lose_torn_line(LiveLog& log, int error) {
  log.write_report.failed(error);
  ++log.lines_lost;  // the line this write tore; its rest is skipped
  log.dropping_line = true;
}
