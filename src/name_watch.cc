#include "name_watch.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "file_ops.h"

namespace {

// What may take LOG's name from the file held: an unlink or a rename over
// it (its link count changes), a rename away.
constexpr uint32_t NAME_CHANGES = IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;

}  // namespace

namespace {

// The inotify instance whose events signal this thread.
bool open_inotify(NameWatch& watch) {
  if (watch.inotify.valid()) return true;
  if (watch.changes_signalled == nullptr) return false;  // no SIGIO caught
  UniqueFd instance(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!instance.valid()) return false;
  struct f_owner_ex owner {F_OWNER_TID, gettid()};
  if (fcntl(instance.get(), F_SETOWN_EX, &owner) != 0 || fcntl(instance.get(), F_SETFL, O_ASYNC | O_NONBLOCK) != 0) {
    return false;
  }
  watch.inotify.reset(instance.release());
  return true;
}

}  // namespace

bool watch_held_file(NameWatch& watch, int fd) {
  if (!open_inotify(watch)) return false;
  // The file watched before, if any, is no longer held: a failure leaves
  // only a watch that no longer matters.
  if (watch.watch >= 0) (void)inotify_rm_watch(watch.inotify.get(), watch.watch);
  char held[32];
  std::snprintf(held, sizeof held, "/proc/self/fd/%d", fd);
  watch.watch = inotify_add_watch(watch.inotify.get(), held, NAME_CHANGES);
  if (watch.watch < 0) watch.inotify.reset(-1);  // no /proc, say
  return watch.watch >= 0;
}

bool has_watch(const NameWatch& watch) { return watch.inotify.valid(); }

bool names_may_have_changed(NameWatch& watch) {
  unsigned signals = watch.changes_signalled();
  if (signals == watch.signals_seen) return false;
  watch.signals_seen = signals;
  // Emptied before the check, so that a change after the check is queued
  // afresh and signals, rather than merging into an event still queued.
  char drained[256];
  while (read(watch.inotify.get(), drained, sizeof drained) > 0) {
  }
  return true;
}

void unwatch(NameWatch& watch) {
  if (!watch.inotify.valid() || watch.watch < 0) return;
  (void)inotify_rm_watch(watch.inotify.get(), watch.watch);  // a failure leaves a watch that no longer matters
  watch.watch = -1;
}

NameLookUp look_up_name(int folder, const char* base, const struct stat& held, const struct stat& given_link) {
  struct stat named {};
  if (fstatat(folder, base, &named, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? NameLookUp::moved : NameLookUp::unknown;
  }
  bool given = S_ISLNK(named.st_mode) && same_file(named, given_link);
  return same_file(named, held) || given ? NameLookUp::held : NameLookUp::moved;
}
