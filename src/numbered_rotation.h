// The numbered rotation: archives L.1 (newest) to L.(K-1) (oldest) move up
// by one through renames, and the live log's content becomes L.1 by a copy,
// after which the live log is truncated, so it stays the same file. The copy
// is made first, under a hidden name in the log's folder (.L.1.XXXXXX), and
// nothing moves until it is whole and on disk. The oldest archive, which the
// shift drops, waits under a hidden name (.L.old.XXXXXX) until every rename
// has gone through; a rename that fails puts back what has moved. So a
// rotation that fails, or a crash, loses no line and no archive. No rename
// ever replaces a file: a name found taken means that another writer rotated
// meanwhile (one holding another file named L, say, after a rename and a
// restart, whose lock ours does not exclude), and the shift is made again
// from what the folder holds then. A copy that does not fit on the disk
// makes room first: the archive that the shift drops anyway goes at once,
// and where that is not enough, the oldest others, one at a time and each
// said ("Removed FILE to make room for a rotation"), but only where their
// sizes and the free space tell that this makes the copy fit. So the peak is
// K files. Only what a removal frees is counted: an archive with a second
// name frees nothing and stays, and so does one that -p's program reads;
// one that this process holds otherwise (the compression's, one waiting for
// -p) frees its blocks once let go, which the removal has done. A folder
// planted at an archive's name stays where it is, said once, and the
// archives below it rotate as if the count ended there. Everything works
// relative to the folder held; the caller holds the live log's lock.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <sys/stat.h>

#include "file_ops.h"
#include "held_archives.h"

// What one live log's rotations work with beyond its files, the writer's as
// long as it lives: the folder held and L's name in it, the count, what this
// process holds open of the archives, the copy's buffers and what was said
// once.
struct RotationContext {
  int folder_fd = -1;
  const char* base = nullptr;
  int32_t keep_count = 0;
  HeldArchives* held = nullptr;   // none: nothing of ours holds an archive
  std::unique_ptr<char[]> blocks;  // two copy blocks, had at the first need
  struct stat folder_said {};      // the last folder at an archive's name that was said
};

// What a rotation made: `error`, 0 when it went through (or a count of 1 or
// less left nothing to do, `made` false then); the new L.1, open read-only
// at its start, taken before it was named (`copy`; unset with the reason in
// `copy_error` where it could not be had), and its identity.
struct RotationMade {
  int error = 0;
  bool made = false;
  UniqueFd copy;
  int copy_error = 0;
  struct stat identity {};
};

// Rotates the live log open on `live_fd`. With `archive_time`, L.1's times
// are set to it.
RotationMade rotate_logs(RotationContext& context, int live_fd, const struct timespec* archive_time = nullptr);

// With the lock held, after a write of the live log failed for want of
// room: first drops the archives waiting for -p that no name shows any more;
// then removes archives, oldest first, until `wanted` bytes more are free,
// counting only what a removal frees. L.(K-1) goes first and silently, as
// the next rotation drops it anyway; the others are said ("Removed FILE to
// make room for lines"); L.1, the newest, stays. Returns the bytes freed, 0
// when nothing could be.
int64_t make_room_for_lines(RotationContext& context, int64_t wanted);

// A rotation cut short after its copy was named L.1 leaves L.1 a second,
// hidden name (.L.cut.XXXXXX) until the live log is emptied; the next
// rotation finishes one whose live log still begins with L.1. A live log
// smaller than L.1 was emptied: the rotation went through, and its mark is
// removed here, so that it is never taken for one cut short. Called at
// start (a missing live log counts as empty) and whenever the live log is
// found smaller than it was.
void settle_cut_rotation(int folder_fd, const char* base, int64_t live_size);
