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

// Whether the shift drops the oldest archive, L.(K-1): it moves L.(K-2)
// onto it, or with a count of 2, the copy.
bool shift_drops_oldest(const Survey& survey, int32_t keep_count) {
  const ArchiveList& present = survey.present;
  if (present.count == 0 || present.number(present.count - 1) != keep_count - 1) return false;
  if (keep_count == 2) return true;
  size_t moving = moving_count(survey, keep_count);
  return moving > 0 && present.number(moving - 1) == keep_count - 2;
}

bool kernel_cannot_copy(int error) {
  return error == ENOSYS || error == EXDEV || error == EINVAL || error == EOPNOTSUPP;
}

// The context's two blocks, had at the first need; null without memory.
char* copy_blocks(RotationContext& context) {
  if (!context.blocks) context.blocks.reset(new (std::nothrow) char[2 * COPY_BUFFER_SIZE]);
  return context.blocks.get();
}

// Whether L.1 holds exactly the first bytes of the live log, and some: what
// a rotation that was not emptied leaves; its identity in `first`. Ends at
// the first block that differs, which is nearly always the first.
bool first_archive_begins_live_log(RotationContext& context, int live_fd, off_t live_size, struct stat& first) {
  Name name;
  UniqueFd archive(
      openat(context.folder_fd, name.archive(context.base, 1), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!archive.valid() || fstat(archive.get(), &first) != 0 || !S_ISREG(first.st_mode)) return false;
  if (first.st_size == 0 || first.st_size > live_size) return false;
  char* archive_block = copy_blocks(context);
  if (archive_block == nullptr) return false;  // cannot tell: shifted as usual
  char* live_block = archive_block + COPY_BUFFER_SIZE;
  for (off_t offset = 0; offset < first.st_size;) {
    size_t want = static_cast<size_t>(std::min<off_t>(COPY_BUFFER_SIZE, first.st_size - offset));
    if (pread(archive.get(), archive_block, want, offset) != static_cast<ssize_t>(want)) return false;
    if (pread(live_fd, live_block, want, offset) != static_cast<ssize_t>(want)) return false;
    if (std::memcmp(archive_block, live_block, want) != 0) return false;
    offset += static_cast<off_t>(want);
  }
  return true;
}

int copy_in_blocks(RotationContext& context, int from, off_t offset, int to) {
  char* block = copy_blocks(context);
  if (block == nullptr) return ENOMEM;
  for (;;) {
    ssize_t got = pread(from, block, COPY_BUFFER_SIZE, offset);
    if (got == 0) return 0;
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (int error = write_all(to, block, static_cast<size_t>(got))) return error;
    offset += got;
  }
}

// Copies the whole of `from` into `to`, which is empty and at offset 0.
int copy_whole_file(RotationContext& context, int from, int to) {
  off_t offset = 0;
  for (;;) {
    ssize_t copied = copy_file_range(from, &offset, to, nullptr, SIZE_MAX >> 2, 0);
    if (copied > 0) continue;
    if (copied == 0) return 0;
    if (errno == EINTR) continue;
    if (kernel_cannot_copy(errno)) return copy_in_blocks(context, from, offset, to);
    return errno;
  }
}

// Makes the copy of the live log, whole and on disk, and then gives it its
// hidden name (.L.1.XXXXXX): with exactly the live log's permissions, given
// before its first byte (make_hidden_file). Before its descriptor is closed,
// a read-only one of the very same file is taken for `made`.
int copy_live_log(RotationContext& context, HiddenFile& copy, int live_fd, const struct timespec* archive_time,
                  RotationMade& made) {
  if (int error = make_hidden_file(context.folder_fd, context.base, COPY_MARK, live_fd, copy)) return error;
  int fd = copy.fd.get();
  if (int error = copy_whole_file(context, live_fd, fd)) return error;
  if (archive_time != nullptr) {
    struct timespec times[2] = {*archive_time, *archive_time};
    if (futimens(fd, times) != 0) return errno;
  }
  if (fdatasync(fd) != 0) return errno;
  if (int error = give_hidden_name(copy)) return error;
  if (fstat(fd, &made.identity) != 0) return errno;
  made.copy_error = open_for_reading(copy, made.copy);
  // Kept open, and with it the flock that tells a survey meanwhile (another
  // writer's, or ours after a name found taken) that it is under way; it
  // is on disk already.
  return 0;
}

bool out_of_room(int error) { return error == ENOSPC || error == EDQUOT; }

// What removing an archive frees, as far as can be told, and the file it is.
struct Removal {
  int64_t frees = 0;
  struct stat status {};
  bool later = false;  // freed once another process's compression sees it gone
};

// What removing the archive `name` frees: nothing for what is not a regular
// file, has a second name, or is what -p's program reads; else its blocks,
// once what holds it here lets it go (let_go_for_removal, after the name is
// gone). One that a compression of another process holds (flocked) frees
// them once that one sees it gone, between its blocks.
Removal weigh_removal(RotationContext& context, const char* name) {
  Removal removal;
  UniqueFd archive(openat(context.folder_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat& status = removal.status;
  if (!archive.valid() || fstat(archive.get(), &status) != 0) return removal;
  if (!S_ISREG(status.st_mode) || status.st_nlink != 1) return removal;
  if (context.held != nullptr && held_by(*context.held, Holder::running, status)) return removal;
  // Our compression's flock conflicts with our own try, as another open
  // file description's: held by us, it is not another process's.
  bool ours = context.held != nullptr && held_by(*context.held, Holder::compression, status);
  // Our flock goes with the descriptor; a compression that tries it
  // meanwhile leaves the archive to a later pass.
  removal.later = !ours && flock(archive.get(), LOCK_EX | LOCK_NB) != 0;
  removal.frees = static_cast<int64_t>(status.st_blocks) * 512;
  return removal;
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
bool removals_free_enough(RotationContext& context, const ArchiveList& present, size_t lowest_kept, int64_t room,
                          int64_t needed) {
  for (size_t i = present.count; room < needed && i-- > lowest_kept;) {
    Name name;
    room += weigh_removal(context, key_name(name, context.base, present.keys[i])).frees;
  }
  return room >= needed;
}

// Removes the archives of the survey from the oldest, down to index
// `lowest_kept`, that free room, until `needed` is free beside `room`; the
// one the shift drops anyway goes silently, the others are said with
// `for_what`. What holds a removed one here lets it go before the next.
// Returns what the removals freed; each removed one leaves the list.
int64_t remove_oldest_for_room(RotationContext& context, Survey& survey, int32_t keep_count, size_t lowest_kept,
                               int64_t room, int64_t needed, const char* for_what) {
  ArchiveList& present = survey.present;
  int64_t freed = 0;
  bool freed_later = false;
  for (size_t i = present.count; room + freed < needed && i-- > lowest_kept;) {
    Name name;
    key_name(name, context.base, present.keys[i]);
    bool dropped_anyway = i + 1 == present.count && shift_drops_oldest(survey, keep_count);
    Removal removal = weigh_removal(context, name.text);
    if (removal.frees == 0) continue;  // a second name, -p's program's, or no file: it stays
    if (unlinkat(context.folder_fd, name.text, 0) != 0) continue;  // not ours to remove: the next one
    if (context.held != nullptr) let_go_for_removal(*context.held, removal.status);
    if (!dropped_anyway) say("Removed %s to make room for %s", name.text, for_what);
    present.remove(i);
    freed += removal.frees;
    freed_later |= removal.later;
  }
  // Until another process's compression has let go of what was removed,
  // a retry would find no room, and remove newer archives than need go.
  if (freed_later) await_room(context.folder_fd, room + freed);
  return freed;
}

// Makes the copy; where it does not fit, makes room and tries again: the
// waiting archives that no name shows first, then the archive that this
// rotation drops anyway, without a word, then the oldest others, each said,
// but only where that makes room enough.
int copy_with_room_made(RotationContext& context, HiddenFile& copy, const struct stat& live, int live_fd,
                        const struct timespec* archive_time, int32_t keep_count, Survey& survey, bool finishing,
                        RotationMade& made) {
  for (bool nameless_dropped = false;;) {
    int error = copy_live_log(context, copy, live_fd, archive_time, made);
    if (!out_of_room(error)) return error;
    copy.discard();
    made.copy.reset(-1);
    if (!nameless_dropped && context.held != nullptr) {
      nameless_dropped = true;
      if (drop_nameless_waiting(*context.held) > 0) continue;
    }
    // A rotation that finishes the last one drops nothing.
    if (finishing) return error;
    int64_t room = 0, block_bytes = 0;
    if (!free_room(context.folder_fd, room, block_bytes)) return error;
    // The copy's blocks, and a few for the file system's own records.
    int64_t needed = (static_cast<int64_t>(live.st_size) + block_bytes - 1) / block_bytes * block_bytes +
                     16 * block_bytes;
    if (!removals_free_enough(context, survey.present, 0, room, needed)) return error;
    if (remove_oldest_for_room(context, survey, keep_count, 0, room, needed, "a rotation") == 0) return error;
  }
}

// The lowest number at which something that is no archive stands (a
// folder: it can be neither moved onto another name nor removed); 0 where
// there is none.
int32_t planted_number(const RotationContext& context, const ArchiveList& present) {
  for (size_t i = 0; i < present.count; ++i) {
    Name name;
    struct stat status {};
    if (fstatat(context.folder_fd, key_name(name, context.base, present.keys[i]), &status, AT_SYMLINK_NOFOLLOW) ==
            0 &&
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
int32_t count_below_planted(RotationContext& context, Survey& survey) {
  int32_t planted = planted_number(context, survey.present);
  if (planted == 0) return context.keep_count;
  if (planted == 1) return 1;
  Name name;
  struct stat status {};
  if (fstatat(context.folder_fd, name.archive(context.base, planted), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    (void)fstatat(context.folder_fd, name.archive(context.base, planted, true), &status, AT_SYMLINK_NOFOLLOW);
  }
  if (!same_file(status, context.folder_said)) {
    context.folder_said = status;
    say("%s is a folder, not an archive: it stays, and the archives below it are kept", name.text);
  }
  ArchiveList& present = survey.present;
  while (present.count > 0 && present.number(present.count - 1) >= planted) present.remove(present.count - 1);
  return planted;
}

// Surveys the archives afresh into `survey`, with the lock held: 0 or
// errno; the count they rotate under in `keep_count`.
int survey_archives(RotationContext& context, Survey& survey, int32_t& keep_count) {
  survey.present.count = 0;
  survey.interrupted = false;
  survey.not_emptied = false;
  survey.not_emptied_mark.text[0] = '\0';
  if (int error = survey_folder(context.folder_fd, context.base, context.keep_count - 1, Sweep::everything, survey)) {
    return error;
  }
  keep_count = count_below_planted(context, survey);
  return 0;
}

// Removes archives, oldest first, to free `wanted` bytes for lines: the
// one the next rotation drops anyway silently, the others said; L.1 stays.
int64_t remove_for_lines(RotationContext& context, int64_t wanted) {
  Survey survey;
  int32_t keep_count = 0;
  if (survey_archives(context, survey, keep_count) != 0) return 0;
  int64_t room = 0, block_bytes = 0;
  if (!free_room(context.folder_fd, room, block_bytes)) return 0;
  int64_t needed = room + wanted + block_bytes;
  size_t lowest_kept = survey.present.count > 0 && survey.present.number(0) == 1 ? 1 : 0;
  return remove_oldest_for_room(context, survey, keep_count, lowest_kept, room, needed, "lines");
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

int rename_aside(void* context, const char* name) {
  AsideAttempt& attempt = *static_cast<AsideAttempt*>(context);
  return rename_no_replace(attempt.folder_fd, attempt.from, name);
}

// The renames of one rotation, undone in reverse order when one fails.
// Each archive moves in the form it has. None replaces a file: a name taken
// fails with EEXIST.
struct Shift {
  explicit Shift(const RotationContext& context)
      : folder_fd(context.folder_fd), base(context.base), held(context.held) {}

  int folder_fd;
  const char* base;
  HeldArchives* held;
  Name aside;
  Name aside_from;  // the name the file set aside had
  bool aside_taken = false;

  // Moves the archive `key` up by one, or (`back`) down again.
  int rename_archive(int64_t key, bool back = false) {
    Name older, newer;
    key_name(older, base, key);
    key_name(newer, base, key, 1);
    return back ? rename_no_replace(folder_fd, newer.text, older.text)
                : rename_no_replace(folder_fd, older.text, newer.text);
  }

  // Moves the file named `name` aside; with `expected`, only where it is
  // that file (else EEXIST: another has taken its place). A folder in its
  // place is no archive, and is left alone.
  int set_aside(const char* name, const struct stat* expected = nullptr) {
    struct stat status {};
    if (fstatat(folder_fd, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode)) return 0;
    std::snprintf(aside_from.text, sizeof aside_from.text, "%s", name);
    AsideAttempt attempt{folder_fd, name};
    int error = on_new_hidden_name(base, ASIDE_MARK, aside, rename_aside, &attempt);
    aside_taken = error == 0;
    if (error != 0 || expected == nullptr) return error;
    if (fstatat(folder_fd, aside.text, &status, AT_SYMLINK_NOFOLLOW) == 0 && same_file(status, *expected)) return 0;
    put_back_aside();
    return EEXIST;
  }

  void put_back_aside() {
    if (aside_taken) (void)rename_no_replace(folder_fd, aside.text, aside_from.text);  // taken meanwhile: it stays aside, for the next rotation
    aside_taken = false;
  }

  // Puts back the `done` moves of `moved` (the last first) and the oldest.
  void undo(const int64_t* moved, size_t done) {
    for (size_t i = 0; i < done; ++i) {
      if (rename_archive(moved[i], true) != 0) return;  // give up: leave the rest, nothing replaced
    }
    put_back_aside();
  }

  // Once every file is in place: the one set aside goes, and with it any
  // hold of ours that only waits on it, so that its blocks are freed.
  void drop_aside() {
    if (!aside_taken) return;
    struct stat status {};
    bool seen = fstatat(folder_fd, aside.text, &status, AT_SYMLINK_NOFOLLOW) == 0;
    if (unlinkat(folder_fd, aside.text, 0) != 0) return;  // a later rotation removes it
    if (seen && held != nullptr && S_ISREG(status.st_mode) && status.st_nlink == 1) drop_waiting_on(*held, status);
  }
};

// Moves the archives up and the copy into L.1, or, when a rename fails,
// leaves every file as it was.
int move_files(Shift& shift, const Survey& survey, int32_t keep_count, HiddenFile& copy) {
  const ArchiveList& present = survey.present;
  const int64_t* keys = present.keys;
  size_t moving = moving_count(survey, keep_count);
  if (shift_drops_oldest(survey, keep_count)) {
    Name oldest;
    if (int error = shift.set_aside(key_name(oldest, shift.base, keys[present.count - 1]))) return error;
  }
  // The oldest first, so each one lands on a name already moved up.
  size_t done = 0;
  for (size_t i = moving; i-- > 0; ++done) {
    if (int error = shift.rename_archive(keys[i])) {
      shift.undo(keys + i + 1, done);
      return error;
    }
  }
  Name first;
  if (int error = name_for_good(copy, first.archive(shift.base, 1))) {
    shift.undo(keys, done);
    return error;
  }
  shift.drop_aside();
  return 0;
}

// Puts the copy in the place of L.1, which a rotation cut short named and
// did not empty (`first` its identity): L.1 is set aside first, so that no
// other file there is ever replaced.
int finish_cut_rotation(Shift& shift, const struct stat& first, HiddenFile& copy) {
  Name name;
  if (int error = shift.set_aside(name.archive(shift.base, 1), &first)) return error;
  if (int error = name_for_good(copy, name.text)) {
    shift.put_back_aside();
    return error;
  }
  shift.drop_aside();
  return 0;
}

// How often a shift is tried again from a fresh survey, when another writer
// took a name meanwhile.
constexpr int SHIFT_TRIES = 8;

}  // namespace

RotationMade rotate_logs(RotationContext& context, int live_fd, const struct timespec* archive_time) {
  RotationMade made;
  if (context.keep_count <= 1) return made;

  struct stat live {};
  if (fstat(live_fd, &live) != 0) {
    made.error = errno;
    return made;
  }
  // An append-only or immutable live log cannot be emptied: find it out
  // before anything is copied.
  int flags = 0;
  if (ioctl(live_fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0) {
    made.error = EPERM;
    return made;
  }

  Survey survey;
  int32_t keep_count = 0;
  if ((made.error = survey_archives(context, survey, keep_count)) != 0) return made;
  if (keep_count == 1) {
    made.error = EISDIR;  // L.1 itself is a folder
    return made;
  }
  // The last rotation named its copy L.1 but did not empty the live log
  // (it died, or the truncation failed): this copy, of the same bytes and
  // those since, takes L.1's place, and nothing shifts.
  struct stat first {};
  bool finishing = survey.not_emptied && first_archive_begins_live_log(context, live_fd, live.st_size, first);

  HiddenFile copy;
  made.error = copy_with_room_made(context, copy, live, live_fd, archive_time, keep_count, survey, finishing, made);
  if (made.error != 0) {
    made.copy.reset(-1);
    return made;
  }
  // Where the file system has no second names, a rotation that is not
  // emptied cannot be told later: the next one shifts as usual.
  Name mark;
  MarkAttempt marking{context.folder_fd, copy.name.text};
  bool marked = on_new_hidden_name(context.base, NOT_EMPTIED_MARK, mark, link_mark, &marking) == 0;

  // Only now does anything move. Should we die from here on, the copy is
  // left under its hidden name, and a later rotation removes it and fills
  // the hole the shift may have left. A name found taken: another writer
  // rotated meanwhile, and the shift goes from what is there now.
  Name not_emptied_mark = survey.not_emptied_mark;
  bool was_not_emptied = survey.not_emptied;
  for (int tries = 1;; ++tries) {
    Shift shift(context);
    made.error = finishing ? finish_cut_rotation(shift, first, copy) : move_files(shift, survey, keep_count, copy);
    if (made.error != EEXIST || tries == SHIFT_TRIES) break;
    if (int error = survey_archives(context, survey, keep_count)) {
      made.error = error;
      break;
    }
    if (keep_count == 1) {
      made.error = EISDIR;
      break;
    }
    finishing = survey.not_emptied && first_archive_begins_live_log(context, live_fd, live.st_size, first);
    if (survey.not_emptied) {
      not_emptied_mark = survey.not_emptied_mark;
      was_not_emptied = true;
    }
  }
  if (made.error != 0) {
    if (marked) (void)unlinkat(context.folder_fd, mark.text, 0);  // nothing named: nothing to mark
    made.copy.reset(-1);
    return made;
  }
  // The last rotation's mark names no L.1 any more. Left behind, a later
  // rotation removes it, as it does the others below.
  if (was_not_emptied) (void)unlinkat(context.folder_fd, not_emptied_mark.text, 0);
  (void)fsync(context.folder_fd);  // best effort: some file systems, or an O_PATH folder, cannot
  made.made = true;
  if (ftruncate(live_fd, 0) != 0) {
    made.error = errno;  // the mark stays, for the next rotation; L.1 is made all the same
    return made;
  }
  if (marked) (void)unlinkat(context.folder_fd, mark.text, 0);
  return made;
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

int64_t make_room_for_lines(RotationContext& context, int64_t wanted) {
  int64_t freed = context.held != nullptr ? drop_nameless_waiting(*context.held) : 0;
  if (freed >= wanted || context.keep_count <= 2) return freed;  // L.1 alone: it stays
  return freed + remove_for_lines(context, wanted - freed);
}
