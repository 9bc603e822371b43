#include "live_log.h"

#include <cerrno>
#include <climits>
#include <ctime>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "messages.h"
#include "numbered_rotation.h"

namespace {

// What may take LOG's name from the file held: an unlink or a rename over
// it (its link count changes), a rename away.
constexpr uint32_t NAME_CHANGES = IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;

constexpr int APPEND_FLAGS = O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC;
constexpr int MOST_LINKS = 40;  // as many as the kernel follows in one path
constexpr int NOT_REGULAR = -1;  // an open's failure of our own: not errno

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Only root and the user we run as may point us elsewhere: a link that
// anyone else made in a folder they own is not ours to follow.
bool trusted_owner(uid_t owner) { return owner == 0 || owner == geteuid(); }

int duplicate(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 0); }

// Why an open of the live log failed, for the messages.
const char* open_failure(int error) {
  if (error == NOT_REGULAR) return "not a regular file";
  if (error == EMLINK) return "a file with more than one name";
  return std::strerror(error);
}

// A path followed one name at a time, from a folder held, through links
// that a trusted user owns. `shown` is the path as walked, for messages.
struct PathWalk {
  UniqueFd folder;
  std::string shown;
  int links = 0;
  std::string why;

  bool refuse(const std::string& name, const char* reason) {
    why = shown + name + ": " + reason;
    return false;
  }

  // The link `name` in `folder`, if trusted, read into `target`.
  bool read_link(const std::string& name, const struct stat& link, std::string& target) {
    if (!trusted_owner(link.st_uid)) {
      why = shown + name + ": a link that uid " + std::to_string(link.st_uid) + " owns, not followed";
      return false;
    }
    if (++links > MOST_LINKS) return refuse(name, std::strerror(ELOOP));
    char text[PATH_MAX];
    ssize_t length = readlinkat(folder.get(), name.c_str(), text, sizeof text);
    if (length < 0) return refuse(name, std::strerror(errno));
    if (static_cast<size_t>(length) == sizeof text) return refuse(name, std::strerror(ENAMETOOLONG));
    target.assign(text, static_cast<size_t>(length));
    return true;
  }

  // Starts over at the root for an absolute `path`; a relative one is taken
  // from where the walk stands, at first the current folder.
  bool begin(const std::string& path) {
    bool absolute = !path.empty() && path[0] == '/';
    if (!absolute && folder.valid()) return true;
    folder.reset(open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    shown.assign(absolute ? 1 : 0, '/');
    return folder.valid() || refuse("", std::strerror(errno));
  }

  // Walks every name of `path` but the last, which is left in `last`.
  bool to_parent(std::string path, std::string& last) {
    if (!begin(path)) return false;
    size_t at = 0;
    for (;;) {
      while (at < path.size() && path[at] == '/') ++at;
      size_t end = path.find('/', at);
      if (end == std::string::npos) end = path.size();
      std::string name = path.substr(at, end - at);
      if (path.find_first_not_of('/', end) == std::string::npos) {
        last = name;
        return true;
      }
      at = end;
      if (name == ".") continue;
      struct stat status {};
      if (fstatat(folder.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return refuse(name, std::strerror(errno));
      }
      if (S_ISLNK(status.st_mode)) {
        std::string target;
        if (!read_link(name, status, target)) return false;
        path = target + path.substr(at);
        at = 0;
        if (!begin(path)) return false;
        continue;
      }
      int next = openat(folder.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) return refuse(name, std::strerror(errno));
      folder.reset(next);
      shown += name + "/";
    }
  }
};

// Opens `name` in `folder` for appending (creating it when `flags` say so),
// not through a link, and only a regular file with one name; -1 with
// `error` set otherwise.
int open_regular(int folder, const char* name, int flags, int& error) {
  UniqueFd named(openat(folder, name, flags | O_NOFOLLOW | O_NONBLOCK, 0666));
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
    error = NOT_REGULAR;
    return -1;
  }
  if (status.st_nlink != 1) {
    error = EMLINK;
    return -1;
  }
  // Writes to a regular file never wait on O_NONBLOCK; the flag only kept
  // the open from waiting on a FIFO put in LOG's place.
  (void)fcntl(named.get(), F_SETFL, O_APPEND);
  return named.release();
}

// LOG's folder, held for reading where it may be listed, else only as a
// place to work in (a folder we may search but not read).
int hold_folder(int walked) {
  int fd = openat(walked, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return fd >= 0 ? fd : duplicate(walked);
}

// The inotify instance whose events signal this thread, the pump's. False
// when there is none to be had (no inotify, or the user's limit reached).
bool open_name_watch(LiveLog& log) {
  if (log.name_watch.valid()) return true;
  if (!catch_wake_ups()) return false;
  UniqueFd watch(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!watch.valid()) return false;
  struct f_owner_ex owner {F_OWNER_TID, gettid()};
  if (fcntl(watch.get(), F_SETOWN_EX, &owner) != 0 || fcntl(watch.get(), F_SETFL, O_ASYNC | O_NONBLOCK) != 0) {
    return false;
  }
  log.name_watch.reset(watch.release());
  return true;
}

// Watches the file held from now on, through this process's own descriptor
// (no name in LOG's folder); without a watch, every batch looks.
void watch_held_file(LiveLog& log) {
  if (!open_name_watch(log)) return;
  // The file watched before, if any, is no longer held: a failure leaves
  // only a watch that no longer matters.
  if (log.watch >= 0) (void)inotify_rm_watch(log.name_watch.get(), log.watch);
  std::string held = "/proc/self/fd/" + std::to_string(log.fd.get());
  log.watch = inotify_add_watch(log.name_watch.get(), held.c_str(), NAME_CHANGES);
  if (log.watch < 0) log.name_watch.reset(-1);  // no /proc, say
}

// Whether a watched file's names may have changed since the last look.
bool name_events_since_look(LiveLog& log) {
  unsigned signals = name_change_signals();
  if (signals == log.name_signals_seen) return false;
  log.name_signals_seen = signals;
  // Emptied before the look, so that a change after the look is queued
  // afresh and signals, rather than merging into an event still queued.
  char drained[256];
  while (read(log.name_watch.get(), drained, sizeof drained) > 0) {
  }
  return true;
}

// Looks at the file held: its identity, links and size. False when fstat
// fails, which leaves a size of 0, which never rotates.
bool reread_status(LiveLog& log) {
  struct stat status {};
  if (fstat(log.fd.get(), &status) != 0) {
    log.size = 0;
    log.stale = true;
    return false;
  }
  // Emptied since the last look, by a rotation of ours or another
  // writer's: a mark that it was cut short, left by a kill, is stale now.
  bool shrank = same_file(status, log.held) && status.st_size < log.size;
  log.held = status;
  log.size = status.st_size;
  log.stale = false;
  if (shrank) settle_cut_rotation(log.folder.get(), log.base.c_str(), log.size);
  return true;
}

// The kernel wakes a writer that waits for the lock when it is let go, but
// lets this process take it again first: taken again at once after a turn,
// it waits a moment first, which ends as soon as another writer has it.
void give_way(LiveLog& log) {
  constexpr int LOOKS = 10;
  constexpr long LOOK_NS = 100 * 1000;
  for (int look = 0; look < LOOKS; ++look) {
    struct timespec pause {0, LOOK_NS};
    (void)nanosleep(&pause, nullptr);  // a signal cuts it short: it looks sooner
    struct flock held {};
    held.l_type = F_WRLCK;
    held.l_whence = SEEK_SET;
    if (fcntl(log.fd.get(), F_GETLK, &held) != 0 || held.l_type != F_UNLCK) return;
  }
}

// Takes the lock on the file held, and times the turn when it may be kept.
void take_lock(LiveLog& log) {
  if (log.turn_timer.made && monotonic_ms() - log.turn_ended_at_ms <= 1) give_way(log);
  bool contended = false;
  // A failure leaves it unlocked, as on a file system without locks: the
  // lines go on.
  (void)set_file_lock(log.fd.get(), LockMode::exclusive, log.lock_wait, &contended);
  log.lock_taken = true;
  log.stale = true;  // another writer may have appended, or rotated
  if (!log.turn_timer.made) return;
  log.locked_at_ms = monotonic_ms();
  if (contended) log.contended_at_ms = log.locked_at_ms;
}

// Switches to LOG as named now, locked and looked at; false when that
// fails, with the file held kept.
bool switch_to_named(LiveLog& log) {
  int error = 0;
  int fd = open_regular(log.folder.get(), log.base.c_str(), APPEND_FLAGS, error);
  if (fd < 0) {
    log.reopen_report.failed(open_failure(error));
    return false;
  }
  log.reopen_report.succeeded();
  log.fd.reset(fd);  // and with it the lock on the file held before
  take_lock(log);
  (void)reread_status(log);  // a failure leaves it stale
  watch_held_file(log);
  return true;
}

enum class Name { held, moved, unknown };

// Whether LOG still names the file held, looked up once, not through a
// link: the link the operator gave at start still counts as naming it.
Name look_up_name(const LiveLog& log, const struct stat& held) {
  struct stat named {};
  if (fstatat(log.folder.get(), log.base.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Name::moved : Name::unknown;
  }
  bool given = S_ISLNK(named.st_mode) && same_file(named, log.given_link);
  return same_file(named, held) || given ? Name::held : Name::moved;
}

}  // namespace

namespace {

// open_at_start's walk: false with the reason in walk.why.
bool take_at_start(LiveLog& log, PathWalk& walk, uint32_t now) {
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
  log.fd.reset(open_regular(walk.folder.get(), name.c_str(), APPEND_FLAGS & ~O_CREAT, error));
  return log.fd.valid() || walk.refuse(name, open_failure(error));
}

}  // namespace

bool open_at_start(LiveLog& log, uint32_t now, std::string& why) {
  PathWalk walk;
  if (!take_at_start(log, walk, now)) {
    why = walk.why;
    return false;
  }
  // A rotation that a kill cut short after it emptied the live log is
  // settled before the first line: LOG smaller than LOG.1, or not there.
  struct stat live {};
  if (!log.fd.valid()) {
    settle_cut_rotation(log.folder.get(), log.base.c_str(), 0);
  } else if (fstat(log.fd.get(), &live) == 0) {
    settle_cut_rotation(log.folder.get(), log.base.c_str(), live.st_size);
  }
  return true;
}

bool open_for_first_line(LiveLog& log, uint32_t now, std::string& why) {
  if (!log.fd.valid()) {
    bool elsewhere = log.create_folder.valid();
    int error = 0;
    log.fd.reset(open_regular(elsewhere ? log.create_folder.get() : log.folder.get(),
                              elsewhere ? log.create_base.c_str() : log.base.c_str(), APPEND_FLAGS, error));
    if (!log.fd.valid()) {
      why = std::string(log.path) + ": " + open_failure(error);
      return false;
    }
    log.create_folder.reset(-1);
    log.name_checked_at = now;
  }
  watch_held_file(log);
  return true;
}

bool open_live_log(LiveLog& log, uint32_t now) {
  std::string why;
  return open_at_start(log, now, why) && open_for_first_line(log, now, why);
}

void lock_live_log(LiveLog& log, uint32_t now) {
  if (!log.lock_taken) take_lock(log);
  bool names_changed = false;
  if (!log.name_watch.valid()) {
    log.stale = true;  // nothing tells of a removal: look every time
  } else if (name_events_since_look(log)) {
    log.stale = names_changed = true;
  }
  // Removed: seen at once. Renamed away or replaced: at once when watched,
  // else looked up once a second.
  bool moved = log.stale && reread_status(log) && log.held.st_nlink == 0;
  if (!moved && (names_changed || now != log.name_checked_at)) {
    log.name_checked_at = now;
    moved = look_up_name(log, log.held) == Name::moved;
  }
  if (moved) (void)switch_to_named(log);
}

void stop_watching_name(LiveLog& log) {
  if (!log.name_watch.valid() || log.watch < 0) return;
  (void)inotify_rm_watch(log.name_watch.get(), log.watch);  // a failure leaves a watch that no longer matters
  log.watch = -1;
}

void reread_size(LiveLog& log) { (void)reread_status(log); }  // a failure leaves it stale

LiveName confirm_name(LiveLog& log) {
  switch (look_up_name(log, log.held)) {
    case Name::held:
      return LiveName::held;
    case Name::moved:
      return switch_to_named(log) ? LiveName::switched : LiveName::lost;
    case Name::unknown:
      break;
  }
  return LiveName::lost;
}

void unlock_live_log(LiveLog& log) {
  if (!log.lock_taken) return;
  (void)set_file_lock(log.fd.get(), LockMode::unlock);  // fails only for a descriptor not open
  log.lock_taken = false;
}

void end_lock_turn(LiveLog& log) {
  unlock_live_log(log);
  log.turn_ended_at_ms = monotonic_ms();
}

bool keep_lock_between_batches(LiveLog& log) { return catch_wake_ups() && make_wake_timer(log.turn_timer); }

bool lock_turn_over(const LiveLog& log) {
  if (!log.lock_taken) return false;
  if (!log.turn_timer.made) return true;
  long long now = monotonic_ms();
  return now - log.contended_at_ms < CONTENDED_FOR_MS || now - log.locked_at_ms >= LOCK_TURN_MS;
}

void keep_lock_past_batch(LiveLog& log) {
  if (log.turn_timer_armed) return;
  // Again and again, so that a tick that comes just before a read begins
  // is followed by one that breaks it off.
  arm_wake_timer(log.turn_timer, LOCK_TURN_MS);
  log.turn_timer_armed = true;
}

void stop_turn_timer(LiveLog& log) {
  if (!log.turn_timer_armed) return;
  arm_wake_timer(log.turn_timer, 0);
  log.turn_timer_armed = false;
}

void settle_turn_timer(LiveLog& log) {
  if (!log.lock_taken) stop_turn_timer(log);
}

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

void append_lines(LiveLog& log, const char* bytes, size_t length) {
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
    log.size += static_cast<int64_t>(written);
    if (error == 0) {
      log.write_report.succeeded();
      if (log.lines_lost > 0) {
        say("Writing to log file again: %llu line%s lost", log.lines_lost, log.lines_lost == 1 ? "" : "s");
        log.lines_lost = 0;
      }
      return;
    }
    log.write_report.failed(error);
    ++log.lines_lost;  // the line this write tore; its rest is skipped
    log.stale = true;  // less may stay than went out
    // The whole lines that went out stay; the line the write tore goes, but
    // for a start that an earlier write put out and that cannot come back.
    size_t kept = whole_lines_length(bytes, written);
    if (written > kept) take_back(log.fd.get(), written - kept);
    bytes += kept;
    length -= kept;
    log.dropping_line = true;
  }
}
