#include "numbered_rotation.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive_names.h"
#include "compression.h"
#include "file_ops.h"

namespace {

constexpr size_t COPY_BUFFER_SIZE = 64 * 1024;
// .L.cut.XXXXXX (UNCUT_MARK): a second name of the new L.1 until the live log
// is emptied. L.1 still under it, and holding the live log's first bytes:
// the emptying did not happen, and the next rotation finishes this one.
// L.1's size is the copy's: a live log found smaller was emptied, and the
// mark is stale (settle_cut_rotation). Only a stale mark that nobody looked
// at before the live log grew past L.1 again, with L.1's bytes at its
// start, would be taken for one cut short.

// An archive found: its number and its form in one key, which sorts by
// number, the plain form first.
int64_t archive_key(int32_t number, bool compressed) { return int64_t{number} * 2 + (compressed ? 1 : 0); }
int32_t key_number(int64_t key) { return static_cast<int32_t>(key >> 1); }
bool key_compressed(int64_t key) { return (key & 1) != 0; }

// Archive `key`'s name, or that of the number `up` above it in its form.
const char* key_name(Name& name, const char* base, int64_t key, int32_t up = 0) {
  return name.archive(base, key_number(key) + up, key_compressed(key));
}

// The archives found, grown as they are found.
struct ArchiveList {
  ArchiveList() = default;
  ~ArchiveList() { std::free(keys); }
  ArchiveList(const ArchiveList&) = delete;
  ArchiveList& operator=(const ArchiveList&) = delete;

  bool add(int32_t number, bool compressed) {
    if (count == capacity) {
      size_t grown = capacity == 0 ? 16 : capacity * 2;
      void* larger = std::realloc(keys, grown * sizeof *keys);
      if (larger == nullptr) return false;
      keys = static_cast<int64_t*>(larger);
      capacity = grown;
    }
    keys[count++] = archive_key(number, compressed);
    return true;
  }
  int32_t number(size_t i) const { return key_number(keys[i]); }

  int64_t* keys = nullptr;
  size_t count = 0;
  size_t capacity = 0;
};

// What a look at the folder found.
struct Survey {
  ArchiveList present;       // L.1 to L.(K-1), ascending, each in one form
  bool interrupted = false;  // a copy left by a rotation that died
  bool uncut = false;        // L.1 has a second name: the live log may not have been emptied
  Name uncut_name;           // that name, removed once a rotation has gone through
};

enum class Listing { listed, unlistable, failed };

// Whether `name` in the folder is a second name of L.1.
bool names_first_archive(int folder_fd, const char* base, const char* name) {
  Name first;
  struct stat archive {}, other {};
  return fstatat(folder_fd, first.archive(base, 1), &archive, AT_SYMLINK_NOFOLLOW) == 0 &&
         fstatat(folder_fd, name, &other, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(archive.st_mode) &&
         archive.st_dev == other.st_dev && archive.st_ino == other.st_ino;
}

// Lists the folder for L.1 to L.(highest), plain or (from L.2 on)
// compressed, removing what a rotation that died left: its copy (noted in
// `survey`), the oldest archive it had set aside, which it would have
// dropped, and the second name of an L.1 whose live log may not have been
// emptied (noted too).
Listing list_folder(int folder_fd, const char* base, int32_t highest, Survey& survey) {
  FolderListing folder(folder_fd);
  if (folder.listing == nullptr) return Listing::unlistable;
  errno = 0;
  while (struct dirent* entry = readdir(folder.listing)) {
    bool copy = is_hidden(entry->d_name, base, COPY_MARK);
    bool uncut = is_hidden(entry->d_name, base, UNCUT_MARK);
    if (uncut && !survey.uncut && names_first_archive(folder_fd, base, entry->d_name)) {
      survey.uncut = true;
      std::snprintf(survey.uncut_name.text, sizeof survey.uncut_name.text, "%s", entry->d_name);
    } else if (copy || uncut || is_hidden(entry->d_name, base, ASIDE_MARK)) {
      survey.interrupted |= copy;
      (void)unlinkat(folder_fd, entry->d_name, 0);  // best effort: it only takes space
      errno = 0;  // what readdir reports is all that counts here
    } else if (is_hidden(entry->d_name, base, GZIP_MARK)) {
      remove_if_abandoned(folder_fd, entry->d_name);
      errno = 0;
    } else if (bool compressed = false; int32_t number = archive_number(entry->d_name, base, highest, compressed)) {
      if (compressed && number == 1) continue;  // L.1 stays plain: not ours
      if (!survey.present.add(number, compressed)) return Listing::failed;
    }
  }
  return errno == 0 ? Listing::listed : Listing::failed;
}

// A folder that may be searched but not listed: L.1, L.2 and so on, in
// either form, up to the first missing one, beyond which nothing can be seen.
bool probe_folder(int folder_fd, const char* base, int32_t highest, Survey& survey) {
  for (int32_t n = 1; n <= highest; ++n) {
    bool plain = archive_there(folder_fd, base, n, false);
    bool compressed = n > 1 && archive_there(folder_fd, base, n, true);
    if (!plain && !compressed) return true;
    if ((plain && !survey.present.add(n, false)) || (compressed && !survey.present.add(n, true))) return false;
  }
  return true;
}

int ascending(const void* a, const void* b) {
  int64_t left = *static_cast<const int64_t*>(a);
  int64_t right = *static_cast<const int64_t*>(b);
  return left < right ? -1 : left > right ? 1 : 0;
}

// An archive in both forms, left by a compression killed between naming its
// result and removing the plain one, is left in one: the compressed one
// when it holds the plain one's bytes, else the plain one. The list is
// sorted, so the two forms of a number are neighbours, plain first.
void keep_one_form_each(int folder_fd, const char* base, ArchiveList& present) {
  size_t kept = 0;
  for (size_t i = 0; i < present.count; ++i) {
    if (i + 1 < present.count && present.number(i + 1) == present.number(i)) {
      Name plain, compressed;
      bool whole = gzip_file_holds(folder_fd, compressed.archive(base, present.number(i), true),
                                   plain.archive(base, present.number(i)));
      // Best effort: a form that stays is moved as this one is, and looked
      // at again by the next rotation.
      (void)unlinkat(folder_fd, whole ? plain.text : compressed.text, 0);
      present.keys[kept++] = present.keys[whole ? i + 1 : i];
      ++i;
      continue;
    }
    present.keys[kept++] = present.keys[i];
  }
  present.count = kept;
}

int survey_folder(int folder_fd, const char* base, int32_t highest, Survey& survey) {
  switch (list_folder(folder_fd, base, highest, survey)) {
    case Listing::listed:
      break;
    case Listing::unlistable:
      // Seen one by one, the archives are the gap-free run from L.1.
      return probe_folder(folder_fd, base, highest, survey) ? 0 : ENOMEM;
    case Listing::failed:
      return errno != 0 ? errno : ENOMEM;
  }
  if (survey.present.count > 1) {
    std::qsort(survey.present.keys, survey.present.count, sizeof *survey.present.keys, ascending);
    keep_one_form_each(folder_fd, base, survey.present);
  }
  return 0;
}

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

bool kernel_cannot_copy(int error) {
  return error == ENOSYS || error == EXDEV || error == EINVAL || error == EOPNOTSUPP;
}

char block[COPY_BUFFER_SIZE];  // one rotation at a time

// Whether L.1 holds exactly the first bytes of the live log, and some: what
// a rotation that was not emptied leaves. Stops at the first block that
// differs, which is nearly always the first.
bool first_archive_begins_live_log(int folder_fd, const char* base, int live_fd, off_t live_size) {
  Name first;
  UniqueFd archive(openat(folder_fd, first.archive(base, 1), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat status {};
  if (!archive.valid() || fstat(archive.get(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  if (status.st_size == 0 || status.st_size > live_size) return false;
  static char live_block[COPY_BUFFER_SIZE];
  for (off_t offset = 0; offset < status.st_size;) {
    size_t want = static_cast<size_t>(std::min<off_t>(sizeof block, status.st_size - offset));
    if (pread(archive.get(), block, want, offset) != static_cast<ssize_t>(want)) return false;
    if (pread(live_fd, live_block, want, offset) != static_cast<ssize_t>(want)) return false;
    if (std::memcmp(block, live_block, want) != 0) return false;
    offset += static_cast<off_t>(want);
  }
  return true;
}

int copy_in_blocks(int from, off_t offset, int to) {
  for (;;) {
    ssize_t got = pread(from, block, sizeof block, offset);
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

// The copy of the live log under its hidden name, removed unless kept.
struct PendingCopy {
  explicit PendingCopy(int folder_fd) : folder_fd(folder_fd) {}
  ~PendingCopy() {
    if (created && !kept) (void)unlinkat(folder_fd, name.text, 0);  // nothing to do if it fails
  }
  PendingCopy(const PendingCopy&) = delete;
  PendingCopy& operator=(const PendingCopy&) = delete;

  int folder_fd;
  Name name;
  UniqueFd fd;
  bool created = false;
  bool kept = false;
};

// Creates ".<base>.1.XXXXXX", new, with the live log's permission bits (the
// umask applies, as to any new file), and its owner and group where this
// process may give them.
int create_copy(PendingCopy& copy, const char* base, const struct stat& live) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[SUFFIX_LENGTH + 1];
    random_suffix(suffix);
    copy.fd.reset(openat(copy.folder_fd, copy.name.hidden(base, COPY_MARK, suffix),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, live.st_mode & 0777));
    if (copy.fd.valid()) {
      copy.created = true;
      // As a normal user this fails, and the copy stays ours.
      (void)fchown(copy.fd.get(), live.st_uid, live.st_gid);
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

// Fills the copy with the live log's bytes, stamps it and flushes it.
int fill_copy(PendingCopy& copy, int live_fd, const struct timespec* archive_time) {
  if (int error = copy_whole_file(live_fd, copy.fd.get())) return error;
  if (archive_time != nullptr) {
    struct timespec times[2] = {*archive_time, *archive_time};
    if (futimens(copy.fd.get(), times) != 0) return errno;
  }
  if (fdatasync(copy.fd.get()) != 0) return errno;
  return 0;
}

// The renames of one rotation, undone in reverse order when one fails.
// Each archive moves in the form it has.
struct Shift {
  Shift(int folder_fd, const char* base) : folder_fd(folder_fd), base(base) {}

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
    for (int attempt = 0; attempt < 100; ++attempt) {
      char suffix[SUFFIX_LENGTH + 1];
      random_suffix(suffix);
      aside.hidden(base, ASIDE_MARK, suffix);
      struct stat taken {};
      if (fstatat(folder_fd, aside.text, &taken, AT_SYMLINK_NOFOLLOW) == 0) continue;
      if (renameat(folder_fd, name.text, folder_fd, aside.text) != 0) return errno;
      aside_taken = true;
      return 0;
    }
    return EEXIST;
  }

  // Puts back the `done` moves of `moved` (the last first) and the oldest.
  void undo(const int64_t* moved, size_t done, int64_t oldest) {
    for (size_t i = 0; i < done; ++i) {
      if (rename_archive(moved[i], true) != 0) return;  // stop: leave the rest
    }
    Name name;
    key_name(name, base, oldest);
    if (aside_taken) (void)renameat(folder_fd, aside.text, folder_fd, name.text);
  }
};

// Moves the archives up and the copy into L.1, or, when a rename fails,
// leaves every file as it was.
int move_files(Shift& shift, const Survey& survey, int32_t keep_count, const char* copy_name) {
  const ArchiveList& present = survey.present;
  const int64_t* keys = present.keys;
  size_t moving = moving_count(survey, keep_count);
  int32_t oldest = keep_count - 1;
  bool oldest_present = present.count > 0 && present.number(present.count - 1) == oldest;
  int64_t oldest_key = oldest_present ? keys[present.count - 1] : 0;
  if (moving > 0 && present.number(moving - 1) == oldest - 1 && oldest_present) {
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
  if (renameat(shift.folder_fd, copy_name, shift.folder_fd, first.archive(shift.base, 1)) != 0) {
    int error = errno;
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
  if (int error = survey_folder(folder_fd, base, keep_count - 1, survey)) return error;
  // The last rotation named its copy L.1 but did not empty the live log
  // (it died, or the truncation failed): this copy, of the same bytes and
  // those since, takes L.1's place, and nothing shifts.
  bool finishing = survey.uncut && first_archive_begins_live_log(folder_fd, base, live_fd, live.st_size);

  PendingCopy copy(folder_fd);
  if (int error = create_copy(copy, base, live)) return error;
  if (int error = fill_copy(copy, live_fd, archive_time)) return error;
  if (int error = copy.fd.close()) return error;
  // Where the file system has no second names, a rotation that is not
  // emptied cannot be told later: the next one shifts as usual.
  char suffix[SUFFIX_LENGTH + 1];
  random_suffix(suffix);
  Name uncut;
  bool marked = linkat(folder_fd, copy.name.text, folder_fd, uncut.hidden(base, UNCUT_MARK, suffix), 0) == 0;

  // Only now does anything move. Should we die from here on, the copy is
  // left under its hidden name, and a later rotation removes it and fills
  // the hole the shift may have left.
  Shift shift(folder_fd, base);
  Name first;
  int error = finishing ? (renameat(folder_fd, copy.name.text, folder_fd, first.archive(base, 1)) == 0 ? 0 : errno)
                        : move_files(shift, survey, keep_count, copy.name.text);
  if (error != 0) {
    if (marked) (void)unlinkat(folder_fd, uncut.text, 0);  // nothing named: nothing to mark
    return error;
  }
  copy.kept = true;
  // The last rotation's mark names no L.1 any more. Left behind, a later
  // rotation removes it, as it does the others below.
  if (survey.uncut) (void)unlinkat(folder_fd, survey.uncut_name.text, 0);
  (void)fsync(folder_fd);  // best effort: some file systems, or an O_PATH folder, cannot
  if (ftruncate(live_fd, 0) != 0) return errno;  // the mark stays, for the next rotation
  if (marked) (void)unlinkat(folder_fd, uncut.text, 0);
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
    if (is_hidden(entry->d_name, base, UNCUT_MARK) && names_first_archive(folder_fd, base, entry->d_name)) {
      (void)unlinkat(folder_fd, entry->d_name, 0);  // if it stays, the next rotation compares, as before
    }
  }
}

int64_t first_archive_mtime(int folder_fd, const char* base) {
  Name name;
  struct stat archive {};
  if (fstatat(folder_fd, name.archive(base, 1), &archive, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  return archive.st_mtim.tv_sec * 1000000000LL + archive.st_mtim.tv_nsec;
}
