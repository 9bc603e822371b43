// The live log: the file named LOG, its folder and its lock. Both are taken
// at start: the folder is held, and everything later works relative to it,
// so a folder renamed or swapped for a link redirects nothing; LOG is opened
// if it exists, else created when the first line arrives. Links are
// followed at start only, and only those that root or the user we run as
// made. Whenever the name LOG comes to mean another file (removed, renamed
// away, replaced), LOG is opened again, never through a link. Only a
// regular file with one name is ever written. Batches are appended under
// the live log's lock; a line the disk takes only in part is taken back
// whole.
//
// The lock is the pump's thread's alone: it takes it and lets it go. While
// lines keep coming it may be kept from one batch to the next, so that a
// line costs a read and a write, but never longer than LOCK_TURN_MS: a
// timer breaks off a read that waits with the lock kept, so that the pump
// lets it go, and another writer waits about that long at most for its
// turn. While the lock is held, nobody else appends, so the size is kept by
// counting; the file is looked at again only when the lock was taken
// afresh or its names may have changed. The kernel tells of that at once:
// the file held is watched (inotify), and the watch signals the pump's
// thread (SIGIO) before the unlink or rename returns to whoever made it.
// Without a watch, every batch looks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/stat.h>

#include "file_ops.h"
#include "stop.h"

constexpr long LOCK_TURN_MS = 200;
// After a take of the lock had to wait for another writer, the lock is let
// go after every batch for this long: writers at full speed take turns.
constexpr long long CONTENDED_FOR_MS = 1000;

struct LiveLog {
  explicit LiveLog(const char* path) : path(path) {}

  const char* path;  // as given
  std::string base;  // LOG's name inside its folder
  UniqueFd folder;
  UniqueFd fd;
  // Where LOG is created at the first line: LOG itself, or the file that a
  // link given as LOG names, which did not exist at start.
  UniqueFd create_folder;  // unset: `folder`
  std::string create_base;
  struct stat given_link {};  // LOG as a link at start, the operator's: it still means the file held
  struct stat held {};        // the file held, when last looked at
  int64_t size = 0;           // its size: exact while the lock is held
  bool lock_taken = false;    // the lock was asked for (and maybe not had) and not let go since
  long long contended_at_ms = -CONTENDED_FOR_MS;  // when a take last had to wait
  long long turn_ended_at_ms = -CONTENDED_FOR_MS;  // when end_lock_turn let it go
  long long locked_at_ms = 0;  // when it was taken
  // While the lock may be kept between batches: breaks off a read that
  // waits past the turn. Only on the pump's thread, after catch_wake_ups.
  WakeTimer turn_timer;
  bool turn_timer_armed = false;
  bool stale = true;          // `held` and `size` must be looked at again
  UniqueFd name_watch;        // inotify on the file held; unset: none to be had
  int watch = -1;             // the watch's descriptor in it
  unsigned name_signals_seen = 0;
  uint32_t name_checked_at = 0;  // when the name was last looked up
  bool dropping_line = false;    // the line under way was lost: skip to its end
  unsigned long long lines_lost = 0;  // since writes began to fail: told when one succeeds again
  WaitNotice lock_wait;        // told before the lock is waited for
  FailureReport write_report{"Problem writing to log file"};
  FailureReport reopen_report{"Problem opening log file again"};
};

// At start: opens LOG's folder and, when it exists, LOG, following only
// links that root or this user owns. False, with the reason in `why`, when
// the folder cannot be opened, a link is not ours to follow, LOG is not a
// regular file with one name that we may append to, or LOG is not there
// and we may not make it (a folder we may not write in). Makes nothing.
bool open_at_start(LiveLog& log, uint32_t now, std::string& why);

// At the first line: creates LOG (mode 0666 less the umask) unless it was
// opened at start, never through a link; false, with `why`, when that fails
// or what is found there is not a regular file with one name.
bool open_for_first_line(LiveLog& log, uint32_t now, std::string& why);

// Both of the above, for tests that need a live log at once.
bool open_live_log(LiveLog& log, uint32_t now);

// Takes the live log's lock, unless it is still taken since the last batch,
// and makes sure that the file held is still the one named LOG (at once
// when watched, and at most one lookup of the name a second, by `now`).
// `size` is then exact until unlock_live_log.
void lock_live_log(LiveLog& log, uint32_t now);
void unlock_live_log(LiveLog& log);

// The lock may be kept between batches from now on: the turn timer is made
// on this thread. False when it cannot be, and then it is not kept.
bool keep_lock_between_batches(LiveLog& log);

// Whether the lock has been taken for LOCK_TURN_MS, or others have wanted
// it lately (CONTENDED_FOR_MS): it must be let go now.
bool lock_turn_over(const LiveLog& log);

// The lock is kept past this batch: the turn timer runs, to break off a
// read that would wait with it past the turn.
void keep_lock_past_batch(LiveLog& log);

// Lets the lock go at the end of its turn. Taken again at once, it is taken
// only after another writer that waits for it has had up to a millisecond
// to take it.
void end_lock_turn(LiveLog& log);

// With the lock let go: the turn timer, which may still be armed, is
// stopped, so that an idle pump is left alone.
void settle_turn_timer(LiveLog& log);

// Before a rotation, which holds the lock for its whole copy: no tick
// breaks the copy off and starts it again. The turn is over after it.
void stop_turn_timer(LiveLog& log);

// Once nothing more will be written: the file held is no longer watched.
void stop_watching_name(LiveLog& log);

// After a rotation: the size is read again.
void reread_size(LiveLog& log);

// With the lock held, before a rotation: looks LOG up once more. `held`:
// the file held is LOG. `switched`: LOG had come to mean another file,
// which is now held and locked, so the caller decides afresh. `lost`: LOG
// cannot be opened as a regular file (a link, say); the file held is kept,
// and not rotated.
enum class LiveName { held, switched, lost };
LiveName confirm_name(LiveLog& log);

// Appends `length` bytes of lines (the last may be unfinished: the input's
// last, or the part of a line too long to be held whole). A failed write
// loses the line it tore, whole: what the disk took of it is taken back and
// the rest of it dropped; the lines after it are tried again. Failures are
// reported once per run of them, and the first write that succeeds after
// them tells how many lines they lost. `size` grows with what went out.
void append_lines(LiveLog& log, const char* bytes, size_t length);
