// The live log: the file named LOG in its folder, opened, locked, checked
// and appended to. The folder is held from start, and everything later
// works relative to it, so a folder renamed or swapped for a link redirects
// nothing; LOG is opened at start if it exists, else created when the first
// line arrives. Whenever the name LOG comes to mean another file (removed,
// renamed away, replaced), LOG is opened again, never through a link, and
// taken on only when it is a file of the file held's owner, root's or ours
// (another user's is said once, and the file held kept); where nothing is,
// it is made again with the file held's permissions. Only a regular file
// with one name is ever written.
//
// The lock is not this room's (lock_turn.h): while the caller holds it,
// nobody else appends, so the size is kept by counting; the status is read
// again only when the caller says it may be stale (the lock taken afresh)
// or the names may have changed (the name watch). A live log found smaller
// than it was is told as `found_smaller`, so that the writer settles the
// mark of a rotation cut short. A line the disk takes only in part is cut
// back to where it began.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/stat.h>

#include "file_ops.h"
#include "messages.h"
#include "name_watch.h"

struct LiveLog {
  explicit LiveLog(const char* given_path) : path(given_path) {}

  const char* path;  // as given
  std::string base;  // LOG's name inside its folder
  UniqueFd folder;
  UniqueFd fd;
  // Where LOG is created at the first line: LOG itself, or the file that a
  // link given as LOG names, which did not exist at start.
  UniqueFd create_folder;  // unset: `folder`
  std::string create_base;
  struct stat given_link {};  // LOG as a link at start, the operator's: it still means the file held
  struct stat held {};        // the file held, as its status was last read
  int64_t size = 0;           // its size: exact while the lock is held and `status_current` holds
  bool status_current = false;  // `held` and `size` are current
  bool found_smaller = false;   // a status read found it smaller than the one before: the reader clears it
  NameWatch names;
  uint32_t name_checked_at = 0;  // when LOG was last looked up
  // Whether a look-up of LOG's name was asked for (SIGHUP) since the count
  // it is given, which it moves on: the pump's, or none.
  bool (*look_up_asked)(unsigned& seen) = nullptr;
  unsigned look_ups_seen = 0;
  bool dropping_line = false;    // the line under way was lost: skip to its end
  unsigned long long lines_lost = 0;  // since writes began to fail: told when one succeeds again
  FailureReport write_report{"Problem writing to log file"};
  FailureReport reopen_report{"Problem opening log file again"};
  bool other_owner_said = false;  // LOG named another user's file: said until one is followed
};

// At start: opens LOG's folder and, when it exists, LOG, following only
// links that root or this user owns. False, with the reason in `why`, when
// the folder cannot be opened, a link is not ours to follow, LOG is not a
// regular file with one name that we may append to, or LOG is not there
// and we may not make it (a folder we may not write in). Makes nothing.
bool open_at_start(LiveLog& log, uint32_t now, std::string& why);

// Whether the user we run as may make and rename files in LOG's folder,
// as rotations do; errno's reason in `why` when not.
bool folder_takes_rotations(const LiveLog& log, std::string& why);

// Why LOG could not be made at the first line, in a buffer of its own: the
// line's path allocates nothing.
struct OpenFailure {
  char text[1024] = "";
};

// At the first line: creates LOG (mode 0666 less the umask, and no ACL,
// whatever the folder's default ACL says) unless it was
// opened at start, never through a link; false, with `why`, when that fails
// or what is found there is not a regular file with one name of root's or
// ours.
bool open_for_first_line(LiveLog& log, uint32_t now, OpenFailure& why);

// Before the first line, for a rotation asked for: opens LOG where the
// first line would make it, if another writer has made it meanwhile, as
// open_regular does (no link, a regular file with one name, root's or
// ours); false when it is not there or cannot be opened so.
bool open_if_made(LiveLog& log, uint32_t now);

// Both of the above, for tests that need a live log at once.
bool open_live_log(LiveLog& log, uint32_t now);

// With the lock held: makes sure that the file held is still the one named
// LOG (at once when watched, else at most one lookup of the name a second,
// by `now`), and `size` exact. `switched`: LOG had come to mean another
// file, which is now held, its lock not yet taken and its status unread:
// take the lock, then check again.
enum class NameCheck { held, switched };
NameCheck check_live_log(LiveLog& log, uint32_t now);

// Once nothing more will be written: the file held is no longer watched.
void unwatch_live_name(LiveLog& log);

// Reads the file's status again (after a rotation, or with the lock taken
// afresh): its identity, links and size. A failure leaves `status_current`
// false and a size of 0, which never rotates.
void reread_status(LiveLog& log);

// With the lock held, before a rotation: looks LOG up once more. `held`:
// the file held is LOG, or stays the live log as LOG names another user's
// file. `switched`: LOG had come to mean another file, which
// is now held, its lock not yet taken (check_live_log's `switched`), so the
// caller decides afresh. `lost`: LOG cannot be opened as a regular file (a link,
// say); the file held is kept, and not rotated.
enum class LiveName { held, switched, lost };
LiveName confirm_name(LiveLog& log);

// Once nothing more will be appended: tells how many lines were lost since
// writes began to fail, if they still fail.
void finish_appending(LiveLog& log);

// What append_lines did with the bytes it was given: `done` of them went
// out (or were dropped, as the rest of a line lost). Where a write failed
// for want of room (ENOSPC, EDQUOT), the line it tore begins at `done`,
// and `room_wanted` is its length (0: no want of room), `error` why: the
// caller makes room and appends the rest, or gives the line up
// (lose_torn_line).
struct Appended {
  size_t done = 0;
  size_t room_wanted = 0;
  int error = 0;
};

// Appends `length` bytes of lines (the last may be unfinished: the input's
// last, or the part of a line too long to be held whole). What the disk
// takes of a line torn is cut back. A write that fails for want of room
// returns at the line it tore; any other failure loses that line, whole,
// and the lines after it are tried again. Failures are reported once per
// run of them, and the first write that succeeds after them tells how many
// lines they lost. `size` grows with what went out.
Appended append_lines(LiveLog& log, const char* bytes, size_t length);

// The line that a write tore for want of room, for which none could be
// made, is lost: reported, counted, and its rest dropped.
void lose_torn_line(LiveLog& log, int error);
