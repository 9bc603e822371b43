// The numbered rotation: archives L.1 (newest) to L.(K-1) (oldest) move up
// by one through renames, and the live log's content becomes L.1 by a copy,
// after which the live log is truncated, so it stays the same file. The copy
// is made first, under a hidden name in the log's folder (.L.1.XXXXXX), and
// nothing moves until it is whole and on disk. The oldest archive, which the
// shift drops, waits under a hidden name (.L.old.XXXXXX) until every rename
// has gone through; a rename that fails puts back what has moved. So a
// rotation that fails, or a crash, loses no line and no archive. A copy that
// does not fit on the disk makes room first: the archive that the shift
// drops anyway goes at once, and where that is not enough, the oldest
// others, one at a time and each said ("Removed FILE to make room for a
// rotation"), but only where their sizes and the free space tell that this
// makes the copy fit. So the peak is K files. Only what a removal frees is
// counted: an archive with a second name frees nothing and stays, and one
// that a compression of this process holds open frees its blocks once
// that compression is dropped, which comes first. A folder planted at an
// archive's name stays where it is, said once, and the archives below it
// rotate as if the count ended there. Everything works relative to the
// folder held; the caller holds the live log's lock.
#pragma once

#include <cstdint>
#include <ctime>
#include <sys/stat.h>

// Returns 0 when the rotation went through (or a count of 1 or less left
// nothing to do), else the errno of what failed. With `archive_time`, L.1's
// times are set to it. `base` is L's name inside `folder_fd`.
int rotate_logs(int folder_fd, const char* base, int32_t keep_count, int live_fd,
                const struct timespec* archive_time = nullptr);

// What holds an archive open in this process (a compression), so that its
// removal would free nothing: `holds` tells whether it holds the file of
// `status`, and `drop` drops it and its hidden result. Told once, at
// start, as a process has one compressor; the hold's owner outlives every
// rotation.
struct ArchiveHold {
  bool (*holds)(void* context, const struct stat& status) = nullptr;
  void (*drop)(void* context) = nullptr;
  void* context = nullptr;
};
void set_archive_hold(const ArchiveHold& hold);

// With the lock held, after a write of the live log failed for want of
// room: removes archives, oldest first, until `wanted` bytes more are
// free, counting only what a removal frees. L.(K-1) goes first and
// silently, as the next rotation drops it anyway; the others are said
// ("Removed FILE to make room for lines"); L.1, the newest, stays. Returns
// the bytes freed, 0 when nothing could be.
int64_t make_room_for_lines(int folder_fd, const char* base, int32_t keep_count, int64_t wanted);

// A rotation cut short after its copy was named L.1 leaves L.1 a second,
// hidden name (.L.cut.XXXXXX) until the live log is emptied; the next
// rotation finishes one whose live log still begins with L.1. A live log
// smaller than L.1 was emptied: the rotation went through, and its mark is
// removed here, so that it is never taken for one cut short. Called at
// start (a missing live log counts as empty) and whenever the live log is
// found smaller than it was.
void settle_cut_rotation(int folder_fd, const char* base, int64_t live_size);
