// The name watch: whether the file held may have lost the name LOG (an
// unlink, a rename over it or away), and the look-up that tells. inotify
// watches the file held through this process's own descriptor, not a name,
// and its events signal the pump's thread (SIGIO) before the unlink or
// rename returns to whoever made it, so the next batch knows at once.
// Without a watch (no inotify, or the user's limit reached), every batch
// reads the status of the file held, and LOG is looked up once a second.
#pragma once

#include <sys/stat.h>

#include "file_ops.h"

struct NameWatch {
  UniqueFd inotify;  // unset: none to be had
  int watch = -1;    // the file held's watch in it
  // How many SIGIOs have come: the pump's, once SIGIO is caught on its
  // thread; none, no watch.
  unsigned (*changes_signalled)() = nullptr;
  unsigned signals_seen = 0;
};

// On the pump's thread: watches the open file `fd` from now on, in place of
// the one watched before. False when there is no watch to be had.
bool watch_held_file(NameWatch& watch, int fd);

// Whether a watch is had: then names_may_have_changed tells of every change.
bool has_watch(const NameWatch& watch);

// Whether the watched file's names may have changed since the last call.
bool names_may_have_changed(NameWatch& watch);

// Once nothing more will be written: the file held is no longer watched.
void unwatch(NameWatch& watch);

// Whether `base` in `folder` still names the file `held`, looked up once,
// not through a link. `given_link` (a link given as LOG at start, if any)
// still counts as naming it.
enum class NameLookUp { held, moved, unknown };
NameLookUp look_up_name(int folder, const char* base, const struct stat& held, const struct stat& given_link);
