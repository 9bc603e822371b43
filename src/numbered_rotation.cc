#include "numbered_rotation.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "archive_names.h"
#include "folder_survey.h"
#include "hidden_files.h"
#include "file_ops.h"
#include "messages.h"

namespace {

constexpr size_t COPY_BUFFER_SIZE = 64 * 1024;
// .L.cut.XXXXXX (NOT_EMPTIED_MARK): a second name of the new L.1 until the
// live log is emptied. L.1 still under it, and holding the live log's first
// bytes: the emptying did not happen, and the next rotation finishes this
// one. L.1's size is the copy's: a live log found smaller was emptied, and
// the mark is stale (settle_cut_rotation). Only a stale mark that nobody
// settled before the live log grew past L.1 again, with L.1's bytes at
// its start, would be taken for one cut short.

// The archives that move up by one, ascending: every one below L.(K-1); or,
// after a rotation that died, the gap-free run from L.1, so that the hole
// it may have left is filled rather than moved up.
size_t moving_count(const Survey& survey, int32_t keep_count) {
  const ArchiveList& present = survey.present;
  size_t count = 0;
  while (count < present.count && present.number(count) <= keep_count - 2 &&
         (!survey.interrupted || present.number(count) == static_cast<int32_t>(count) + 1)) {
    ++count;
  }
  return count;
}

// Whether the shift drops the oldest archive, L.(K-1): it moves L.(K-2) onto it.
bool shift_drops_oldest(const Survey& survey, int32_t keep_count) {
  const ArchiveList& present = survey.present;
  size_t moving = moving_count(survey, keep_count);
  return moving > 0 && present.number(moving - 1) == keep_count - 2 &&
         present.number(present.count - 1) == keep_count - 1;
}

bool kernel_cannot_copy(int error) {
  return error == ENOSYS || error == EXDEV || error == EINVAL || error == EOPNOTSUPP;
}

char copy_block[COPY_BUFFER_SIZE];  // one rotation at a time

// Whether L.1 holds exactly the first bytes of the live log, and some: what
// a rotation that was not emptied leaves. Ends at the first block that
// differs, which is nearly always the first.
bool first_archive_begins_live_log(int folder_fd, const char* base, int live_fd, off_t live_size) {
  Name first;
  UniqueFd archive(openat(folder_fd, first.archive(base, 1), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat status {};
  if (!archive.valid() || fstat(archive.get(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  if (status.st_size == 0 || status.st_size > live_size) return false;
  static char live_block[COPY_BUFFER_SIZE];
  for (off_t offset = 0; offset < status.st_size;) {
    size_t want = static_cast<size_t>(std::min<off_t>(sizeof copy_block, status.st_size - offset));
    if (pread(archive.get(), copy_block, want, offset) != static_cast<ssize_t>(want)) return false;
    if (pread(live_fd, live_block, want, offset) != static_cast<ssize_t>(want)) return false;
    if (std::memcmp(copy_block, live_block, want) != 0) return false;
    offset += static_cast<off_t>(want);
  }
  return true;
}

int copy_in_blocks(int from, off_t offset, int to) {
  for (;;) {
    ssize_t got = pread(from, copy_block, sizeof copy_block, offset);
    if (got == 0) return 0;
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (int error = write_all(to, copy_block, static_cast<size_t>(got))) return error;
    offset += got;
  }
}

// Copies the whole of `from` into `to`, which is empty and at offset 0.
int copy_whole_file(int from, int to) {
  off_t offset = 0;
  for (;;) {
    ssize_t copied = copy_file_range(from, &offset, to, nullptr, SIZE_MAX >> 2, 0);
    if (copied > 0) continue;
    if (copied == 0) return 0;
    if (errno == EINTR) continue;
    if (kernel_cannot_copy(errno)) return copy_in_blocks(from, offset, to);
    return errno;
  }
}

// Makes the copy of the live log, whole and on disk, and then gives it its
// hidden name (.L.1.XXXXXX): with exactly the live log's permissions, given
// before its first byte (make_hidden_file).
int copy_live_log(HiddenFile& copy, int folder_fd, const char* base, int live_fd,
                  const struct timespec* archive_time) {
  if (int error = make_hidden_file(folder_fd, base, COPY_MARK, live_fd, copy)) return error;
  int fd = copy.fd.get();
  if (int error = copy_whole_file(live_fd, fd)) return error;
  if (archive_time != nullptr) {
    struct timespec times[2] = {*archive_time, *archive_time};
    if (futimens(fd, times) != 0) return errno;
  }
  if (fdatasync(fd) != 0) return errno;
  if (int error = give_hidden_name(copy)) return error;
  return copy.fd.close();
}

bool out_of_room(int error) { return error == ENOSPC || error == EDQUOT; }

ArchiveHold archive_hold;  // one compressor a process, registered at start

// What removing the archive `name` frees, as far as can be told: nothing
// for what is not a regular file or has a second name. One that a
// compression of this process holds frees its blocks once that compression
// is dropped, which `dropping` does first; one that a compression of
// another process holds (flocked) frees them once that one sees it gone,
// between its blocks: `later` tells.
int64_t freed_by_removal(int folder_fd, const char* name, bool dropping, bool& later) {
  later = false;
  UniqueFd archive(openat(folder_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat status {};
  if (!archive.valid() || fstat(archive.get(), &status) != 0) return 0;
  if (!S_ISREG(status.st_mode) || status.st_nlink != 1) return 0;
  // Ours is told apart before the flock is tried: the flock of another
  // open file description conflicts with it, in this process too.
  if (archive_hold.holds != nullptr && archive_hold.holds(archive_hold.context, status)) {
    if (dropping) archive_hold.drop(archive_hold.context);
  } else {
    // Our flock goes with the descriptor; a compression that tries it
    // meanwhile leaves the archive to a later pass.
    later = flock(archive.get(), LOCK_EX | LOCK_NB) != 0;
  }
  return static_cast<int64_t>(status.st_blocks) * 512;
}

// The disk's free room for this process, and its block size; false when
// it cannot be told.
bool free_room(int folder_fd, int64_t& room, int64_t& block_bytes) {
  struct statvfs disk {};
  if (fstatvfs(folder_fd, &disk) != 0 || disk.f_frsize == 0) return false;
  block_bytes = static_cast<int64_t>(disk.f_frsize);
  room = static_cast<int64_t>(disk.f_bavail) * block_bytes;
  return true;
}

// Waits until the disk has `room` free, as a compression of another
// process lets go of an archive removed; a second at most.
void await_room(int folder_fd, int64_t room) {
  constexpr long LOOK_NS = 1000 * 1000;
  for (int looks = 0; looks < 1000; ++looks) {
    int64_t free = 0, block_bytes = 0;
    if (!free_room(folder_fd, free, block_bytes) || free >= room) return;
    struct timespec pause {0, LOOK_NS};
    (void)nanosleep(&pause, nullptr);  // a signal ends it early: the room is looked at sooner
  }
}

// The archives of `present`, oldest first, that removing frees room, down
// to but not including `lowest_kept`'s index: whether all of them free
// `needed` beside `room`.
bool removals_free_enough(int folder_fd, const char* base, const ArchiveList& present, size_t lowest_kept,
                          int64_t room, int64_t needed) {
  for (size_t i = present.count; room < needed && i-- > lowest_kept;) {
    Name name;
    bool later = false;
    room += freed_by_removal(folder_fd, key_name(name, base, present.keys[i]), false, later);
  }
  return room >= needed;
}

// Removes the archives of the survey from the oldest, down to index
// `lowest_kept`, that free room, until `needed` is free beside `room`; the
// one the shift drops anyway goes silently, the others are said with
// `for_what`. Returns what the removals freed; each removed one leaves the
// list.
int64_t remove_oldest_for_room(int folder_fd, const char* base, Survey& survey, int32_t keep_count,
                               size_t lowest_kept, int64_t room, int64_t needed, const char* for_what) {
  ArchiveList& present = survey.present;
  int64_t freed = 0;
  bool freed_later = false;
  for (size_t i = present.count; room + freed < needed && i-- > lowest_kept;) {
    Name name;
    key_name(name, base, present.keys[i]);
    bool dropped_anyway = i + 1 == present.count && shift_drops_oldest(survey, keep_count);
    bool later = false;
    int64_t frees = freed_by_removal(folder_fd, name.text, true, later);
    if (frees == 0) continue;  // a second name, or no file: it stays, and frees nothing
    if (unlinkat(folder_fd, name.text, 0) != 0) continue;  // not ours to remove: the next one
    if (!dropped_anyway) say("Removed %s to make room for %s", name.text, for_what);
    present.remove(i);
    freed += frees;
    freed_later |= later;
  }
  // Until another process's compression has let go of what was removed,
  // a retry would find no room, and remove newer archives than need go.
  if (freed_later) await_room(folder_fd, room + freed);
  return freed;
}

// Makes the copy; where it does not fit, makes room and tries again: the
// archive that this rotation drops anyway goes first, without a word, then
// the oldest others, each said, but only where that makes room enough.
int copy_with_room_made(HiddenFile& copy, int folder_fd, const char* base, const struct stat& live, int live_fd,
                        const struct timespec* archive_time, int32_t keep_count, Survey& survey, bool finishing) {
  for (;;) {
    int error = copy_live_log(copy, folder_fd, base, live_fd, archive_time);
    // A rotation that finishes the last one drops nothing.
    if (!out_of_room(error) || finishing) return error;
    copy.discard();
    int64_t room = 0, block_bytes = 0;
    if (!free_room(folder_fd, room, block_bytes)) return error;
    // The copy's blocks, and a few for the file system's own records.
    int64_t needed = (static_cast<int64_t>(live.st_size) + block_bytes - 1) / block_bytes * block_bytes +
                     16 * block_bytes;
    if (!removals_free_enough(folder_fd, base, survey.present, 0, room, needed)) return error;
    if (remove_oldest_for_room(folder_fd, base, survey, keep_count, 0, room, needed, "a rotation") == 0) {
      return error;
    }
  }
}

// The lowest number at which something that is no archive stands (a
// folder: it can be neither moved onto another name nor removed); 0 where
// there is none.
int32_t planted_number(int folder_fd, const char* base, const ArchiveList& present) {
  for (size_t i = 0; i < present.count; ++i) {
    Name name;
    struct stat status {};
    if (fstatat(folder_fd, key_name(name, base, present.keys[i]), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(status.st_mode)) {
      return present.number(i);
    }
  }
  return 0;
}

// Something planted at L.k stays as it is; the archives below it go on as
// if the count ended there (k), which is returned. Said once for each thing
// planted. At L.1 nothing can rotate: the rotation fails (EISDIR), and says
// so itself.
int32_t count_below_planted(int folder_fd, const char* base, Survey& survey, int32_t keep_count) {
  int32_t planted = planted_number(folder_fd, base, survey.present);
  if (planted == 0) return keep_count;
  if (planted == 1) return 1;
  static struct stat told {};  // one rotation at a time
  Name name;
  struct stat status {};
  if (fstatat(folder_fd, name.archive(base, planted), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    (void)fstatat(folder_fd, name.archive(base, planted, true), &status, AT_SYMLINK_NOFOLLOW);
  }
  if (!same_file(status, told)) {
    told = status;
    say("%s is a folder, not an archive: it stays, and the archives below it are kept", name.text);
  }
  ArchiveList& present = survey.present;
  while (present.count > 0 && present.number(present.count - 1) >= planted) present.remove(present.count - 1);
  return planted;
}

// Removes archives, oldest first, to free `wanted` bytes for lines: the
// one the next rotation drops anyway silently, the others said; L.1 stays.
int64_t remove_for_lines(int folder_fd, const char* base, int32_t keep_count, int64_t wanted) {
  Survey survey;
  if (survey_folder(folder_fd, base, keep_count - 1, Sweep::everything, survey) != 0) return 0;
  keep_count = count_below_planted(folder_fd, base, survey, keep_count);
  int64_t room = 0, block_bytes = 0;
  if (!free_room(folder_fd, room, block_bytes)) return 0;
  int64_t needed = room + wanted + block_bytes;
  size_t lowest_kept = survey.present.count > 0 && survey.present.number(0) == 1 ? 1 : 0;
  return remove_oldest_for_room(folder_fd, base, survey, keep_count, lowest_kept, room, needed, "lines");
}

struct MarkAttempt {
  int folder_fd;
  const char* target;
};

int link_mark(void* context, const char* name) {
  MarkAttempt& attempt = *static_cast<MarkAttempt*>(context);
  return linkat(attempt.folder_fd, attempt.target, attempt.folder_fd, name, 0) == 0 ? 0 : errno;
}

struct AsideAttempt {
  int folder_fd;
  const char* from;
};

// A folder in the oldest one's place is no archive, and is left alone.
int rename_aside(void* context, const char* name) {
  AsideAttempt& attempt = *static_cast<AsideAttempt*>(context);
  struct stat taken {};
  if (fstatat(attempt.folder_fd, name, &taken, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  return renameat(attempt.folder_fd, attempt.from, attempt.folder_fd, name) == 0 ? 0 : errno;
}

// The renames of one rotation, undone in reverse order when one fails.
// Each archive moves in the form it has.
struct Shift {
  Shift(int folder, const char* live_base) : folder_fd(folder), base(live_base) {}

  int folder_fd;
  const char* base;
  Name aside;
  bool aside_taken = false;

  // Moves the archive `key` up by one, or (`back`) down again.
  int rename_archive(int64_t key, bool back = false) {
    Name older, newer;
    key_name(older, base, key);
    key_name(newer, base, key, 1);
    const char* from = back ? newer.text : older.text;
    const char* to = back ? older.text : newer.text;
    return renameat(folder_fd, from, folder_fd, to) == 0 ? 0 : errno;
  }

  // Moves the oldest archive, `oldest` (a key), aside; a folder in its
  // place is no archive, and the rename onto it fails as it should.
  int set_aside(int64_t oldest) {
    Name name;
    key_name(name, base, oldest);
    struct stat status {};
    if (fstatat(folder_fd, name.text, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode)) return 0;
    AsideAttempt attempt{folder_fd, name.text};
    int error = on_new_hidden_name(base, ASIDE_MARK, aside, rename_aside, &attempt);
    aside_taken = error == 0;
    return error;
  }

  // Puts back the `done` moves of `moved` (the last first) and the oldest.
  void undo(const int64_t* moved, size_t done, int64_t oldest) {
    for (size_t i = 0; i < done; ++i) {
      if (rename_archive(moved[i], true) != 0) return;  // give up: leave the rest
    }
    Name name;
    key_name(name, base, oldest);
    if (aside_taken) (void)renameat(folder_fd, aside.text, folder_fd, name.text);
  }
};

// Moves the archives up and the copy into L.1, or, when a rename fails,
// leaves every file as it was.
int move_files(Shift& shift, const Survey& survey, int32_t keep_count, HiddenFile& copy) {
  const ArchiveList& present = survey.present;
  const int64_t* keys = present.keys;
  size_t moving = moving_count(survey, keep_count);
  bool drops_oldest = shift_drops_oldest(survey, keep_count);
  int64_t oldest_key = drops_oldest ? keys[present.count - 1] : 0;
  if (drops_oldest) {
    if (int error = shift.set_aside(oldest_key)) return error;
  }
  // The oldest first, so each one lands on a name already moved up.
  size_t done = 0;
  for (size_t i = moving; i-- > 0; ++done) {
    if (int error = shift.rename_archive(keys[i])) {
      shift.undo(keys + i + 1, done, oldest_key);
      return error;
    }
  }
  Name first;
  if (int error = name_for_good(copy, first.archive(shift.base, 1))) {
    shift.undo(keys, done, oldest_key);
    return error;
  }
  if (shift.aside_taken) (void)unlinkat(shift.folder_fd, shift.aside.text, 0);  // a later rotation would
  return 0;
}

}  // namespace

int rotate_logs(int folder_fd, const char* base, int32_t keep_count, int live_fd,
                const struct timespec* archive_time) {
  if (keep_count <= 1) return 0;

  struct stat live {};
  if (fstat(live_fd, &live) != 0) return errno;
  // An append-only or immutable live log cannot be emptied: find it out
  // before anything is copied.
  int flags = 0;
  if (ioctl(live_fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0) return EPERM;

  Survey survey;
  if (int error = survey_folder(folder_fd, base, keep_count - 1, Sweep::everything, survey)) return error;
  keep_count = count_below_planted(folder_fd, base, survey, keep_count);
  if (keep_count == 1) return EISDIR;  // L.1 itself is a folder
  // The last rotation named its copy L.1 but did not empty the live log
  // (it died, or the truncation failed): this copy, of the same bytes and
  // those since, takes L.1's place, and nothing shifts.
  bool finishing =
      survey.not_emptied && first_archive_begins_live_log(folder_fd, base, live_fd, live.st_size);

  HiddenFile copy;
  int error = copy_with_room_made(copy, folder_fd, base, live, live_fd, archive_time, keep_count, survey, finishing);
  if (error != 0) return error;
  // Where the file system has no second names, a rotation that is not
  // emptied cannot be told later: the next one shifts as usual.
  Name mark;
  MarkAttempt marking{folder_fd, copy.name.text};
  bool marked = on_new_hidden_name(base, NOT_EMPTIED_MARK, mark, link_mark, &marking) == 0;

  // Only now does anything move. Should we die from here on, the copy is
  // left under its hidden name, and a later rotation removes it and fills
  // the hole the shift may have left.
  Shift shift(folder_fd, base);
  Name first;
  error = finishing ? name_for_good(copy, first.archive(base, 1)) : move_files(shift, survey, keep_count, copy);
  if (error != 0) {
    if (marked) (void)unlinkat(folder_fd, mark.text, 0);  // nothing named: nothing to mark
    return error;
  }
  // The last rotation's mark names no L.1 any more. Left behind, a later
  // rotation removes it, as it does the others below.
  if (survey.not_emptied) (void)unlinkat(folder_fd, survey.not_emptied_mark.text, 0);
  (void)fsync(folder_fd);  // best effort: some file systems, or an O_PATH folder, cannot
  if (ftruncate(live_fd, 0) != 0) return errno;  // the mark stays, for the next rotation
  if (marked) (void)unlinkat(folder_fd, mark.text, 0);
  return 0;
}

void settle_cut_rotation(int folder_fd, const char* base, int64_t live_size) {
  Name first;
  struct stat archive {};
  if (fstatat(folder_fd, first.archive(base, 1), &archive, AT_SYMLINK_NOFOLLOW) != 0) return;
  // Nearly always decided here: no second name, or a live log that may
  // still begin with the copy.
  if (!S_ISREG(archive.st_mode) || archive.st_nlink < 2 || live_size >= archive.st_size) return;
  FolderListing folder(folder_fd);
  if (folder.listing == nullptr) return;  // not listable: the next rotation compares, as before
  while (struct dirent* entry = readdir(folder.listing)) {
    if (is_hidden(entry->d_name, base, NOT_EMPTIED_MARK) && names_one_file(folder_fd, first.text, entry->d_name)) {
      (void)unlinkat(folder_fd, entry->d_name, 0);  // if it stays, the next rotation compares, as before
    }
  }
}

void set_archive_hold(const ArchiveHold& hold) { archive_hold = hold; }

int64_t make_room_for_lines(int folder_fd, const char* base, int32_t keep_count, int64_t wanted) {
  if (keep_count <= 2) return 0;  // L.1 alone: it stays
  return remove_for_lines(folder_fd, base, keep_count, wanted);
}
