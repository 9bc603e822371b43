#include "numbered_rotation.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_ops.h"

namespace {

constexpr size_t COPY_BUFFER_SIZE = 64 * 1024;
constexpr char COPY_SUFFIX_LETTERS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t COPY_SUFFIX_LENGTH = 6;

// A heap buffer released with its owner.
struct NameBuffer {
  explicit NameBuffer(size_t size) : size(size), text(static_cast<char*>(std::malloc(size))) {}
  ~NameBuffer() { std::free(text); }
  NameBuffer(const NameBuffer&) = delete;
  NameBuffer& operator=(const NameBuffer&) = delete;

  // "<base>.<n>", an archive's name inside the log's folder.
  const char* archive(const char* base, int32_t number) {
    std::snprintf(text, size, "%s.%d", base, number);
    return text;
  }

  size_t size;
  char* text;
};

// The archive numbers found in the log's folder, grown as they are found.
struct ArchiveList {
  ArchiveList() = default;
  ~ArchiveList() { std::free(numbers); }
  ArchiveList(const ArchiveList&) = delete;
  ArchiveList& operator=(const ArchiveList&) = delete;

  bool add(int32_t number) {
    if (count == capacity) {
      size_t grown = capacity == 0 ? 16 : capacity * 2;
      void* larger = std::realloc(numbers, grown * sizeof *numbers);
      if (larger == nullptr) return false;
      numbers = static_cast<int32_t*>(larger);
      capacity = grown;
    }
    numbers[count++] = number;
    return true;
  }

  int32_t* numbers = nullptr;
  size_t count = 0;
  size_t capacity = 0;
};

// An open folder listing, closed with its owner.
struct FolderListing {
  explicit FolderListing(DIR* listing) : listing(listing) {}
  ~FolderListing() {
    if (listing != nullptr) (void)closedir(listing);  // read only: nothing to lose
  }
  FolderListing(const FolderListing&) = delete;
  FolderListing& operator=(const FolderListing&) = delete;

  DIR* listing;
};

// The number n of an archive name "<base>.<n>" as "%d" writes it, with
// 1 <= n <= highest; 0 for any other name.
int32_t archive_number(const char* name, const char* base, size_t base_length, int32_t highest) {
  if (std::strncmp(name, base, base_length) != 0 || name[base_length] != '.') return 0;
  const char* digits = name + base_length + 1;
  if (*digits < '1' || *digits > '9') return 0;
  int64_t number = 0;
  for (const char* at = digits; *at != '\0'; ++at) {
    if (*at < '0' || *at > '9') return 0;
    number = number * 10 + (*at - '0');
    if (number > highest) return 0;
  }
  return static_cast<int32_t>(number);
}

// Whether `name` is a copy left by a rotation that died: ".<base>.1." and
// COPY_SUFFIX_LENGTH suffix letters.
bool is_left_over_copy(const char* name, const char* base, size_t base_length) {
  if (name[0] != '.' || std::strncmp(name + 1, base, base_length) != 0) return false;
  const char* rest = name + 1 + base_length;
  if (std::strncmp(rest, ".1.", 3) != 0) return false;
  const char* suffix = rest + 3;
  return std::strlen(suffix) == COPY_SUFFIX_LENGTH && std::strspn(suffix, COPY_SUFFIX_LETTERS) == COPY_SUFFIX_LENGTH;
}

// Finds the archives L.1 to L.(highest) present, removing the copies that a
// rotation killed half-way left; false when the folder cannot be listed.
bool list_folder(int folder_fd, const char* base, int32_t highest, ArchiveList& found) {
  int listing_fd = dup(folder_fd);
  if (listing_fd < 0) return false;
  FolderListing folder(fdopendir(listing_fd));
  if (folder.listing == nullptr) {
    (void)close(listing_fd);  // fdopendir took nothing: an O_PATH folder, say
    return false;
  }
  size_t base_length = std::strlen(base);
  errno = 0;
  while (struct dirent* entry = readdir(folder.listing)) {
    if (is_left_over_copy(entry->d_name, base, base_length)) {
      (void)unlinkat(folder_fd, entry->d_name, 0);  // best effort: it only takes space
      errno = 0;  // what readdir reports is all that counts here
    } else if (int32_t number = archive_number(entry->d_name, base, base_length, highest)) {
      if (!found.add(number)) return false;
    }
  }
  return errno == 0;
}

int by_number_descending(const void* a, const void* b) {
  int32_t left = *static_cast<const int32_t*>(a);
  int32_t right = *static_cast<const int32_t*>(b);
  return left < right ? 1 : left > right ? -1 : 0;
}

// Renames L.n to L.(n+1) for every archive below L.(K-1) that `present`
// lists (every number when the folder could not be listed), the oldest
// first, so each one lands on a name already moved up. A rename that fails
// for another reason than a missing archive stops the shift, so that nothing
// later can land on the archive that stayed.
int shift_archives(int folder_fd, const char* base, int32_t keep_count, ArchiveList* present) {
  size_t name_size = std::strlen(base) + 13;  // ".", up to ten digits, a terminator
  NameBuffer older(name_size);
  NameBuffer newer(name_size);
  if (older.text == nullptr || newer.text == nullptr) return ENOMEM;
  auto shift = [&](int32_t n) {
    bool moved = renameat(folder_fd, older.archive(base, n), folder_fd, newer.archive(base, n + 1)) == 0;
    return moved || errno == ENOENT ? 0 : errno;
  };
  if (present == nullptr) {
    for (int32_t n = keep_count - 2; n >= 1; --n) {
      if (int error = shift(n)) return error;
    }
    return 0;
  }
  if (present->count > 1) {
    std::qsort(present->numbers, present->count, sizeof *present->numbers, by_number_descending);
  }
  for (size_t i = 0; i < present->count; ++i) {
    if (int error = shift(present->numbers[i])) return error;
  }
  return 0;
}

bool kernel_cannot_copy(int error) {
  return error == ENOSYS || error == EXDEV || error == EINVAL || error == EOPNOTSUPP;
}

int copy_in_blocks(int from, off_t offset, int to) {
  static char block[COPY_BUFFER_SIZE];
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
  PendingCopy(int folder_fd, size_t name_size) : folder_fd(folder_fd), name(name_size) {}
  ~PendingCopy() {
    if (created && !kept) (void)unlinkat(folder_fd, name.text, 0);  // nothing to do if it fails
  }
  PendingCopy(const PendingCopy&) = delete;
  PendingCopy& operator=(const PendingCopy&) = delete;

  int folder_fd;
  NameBuffer name;
  UniqueFd fd;
  bool created = false;
  bool kept = false;
};

// Creates ".<base>.1.XXXXXX", new, with the live log's permission bits (the
// umask applies, as to any new file).
int create_copy(PendingCopy& copy, const char* base, mode_t mode) {
  static uint64_t salt = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    struct timespec now {};
    (void)clock_gettime(CLOCK_REALTIME, &now);  // any value will do
    uint64_t seed = (static_cast<uint64_t>(now.tv_nsec) << 20) ^ (static_cast<uint64_t>(getpid()) << 8) ^ ++salt;
    char suffix[COPY_SUFFIX_LENGTH + 1];
    for (size_t i = 0; i < COPY_SUFFIX_LENGTH; ++i) {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      suffix[i] = COPY_SUFFIX_LETTERS[(seed >> 33) % (sizeof COPY_SUFFIX_LETTERS - 1)];
    }
    suffix[COPY_SUFFIX_LENGTH] = '\0';
    std::snprintf(copy.name.text, copy.name.size, ".%s.1.%s", base, suffix);
    copy.fd.reset(openat(copy.folder_fd, copy.name.text, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (copy.fd.valid()) {
      copy.created = true;
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

// Fills the copy with the live log's bytes, stamps it and flushes it.
int fill_copy(PendingCopy& copy, int live_fd, const time_t* archive_time) {
  if (int error = copy_whole_file(live_fd, copy.fd.get())) return error;
  if (archive_time != nullptr) {
    struct timespec times[2] = {{*archive_time, 0}, {*archive_time, 0}};
    if (futimens(copy.fd.get(), times) != 0) return errno;
  }
  if (fdatasync(copy.fd.get()) != 0) return errno;
  return 0;
}

// The log's folder: for the renames, and for a sync that makes the new
// archive's name as durable as its data. A folder we may search but not
// read still serves for the renames.
int open_folder(const char* log_name, UniqueFd& folder) {
  const char* slash = std::strrchr(log_name, '/');
  size_t length = slash == nullptr ? 1 : slash == log_name ? 1 : static_cast<size_t>(slash - log_name);
  NameBuffer path(length + 1);
  if (path.text == nullptr) return ENOMEM;
  std::memcpy(path.text, slash == nullptr ? "." : log_name, length);
  path.text[length] = '\0';
  folder.reset(open(path.text, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) folder.reset(open(path.text, O_PATH | O_DIRECTORY | O_CLOEXEC));
  return folder.valid() ? 0 : errno;
}

}  // namespace

int rotate_logs(const char* log_name, int32_t keep_count, int live_fd, const time_t* archive_time) {
  if (keep_count <= 1) return 0;

  struct stat live {};
  if (fstat(live_fd, &live) != 0) return errno;
  // A live log that cannot be emptied (append-only) would be copied again at
  // every rotation, pushing real archives out: find it out first.
  if (ftruncate(live_fd, live.st_size) != 0) return errno;

  UniqueFd folder;
  if (int error = open_folder(log_name, folder)) return error;
  const char* slash = std::strrchr(log_name, '/');
  const char* base = slash == nullptr ? log_name : slash + 1;
  ArchiveList present;
  bool listed = list_folder(folder.get(), base, keep_count - 2, present);

  PendingCopy copy(folder.get(), std::strlen(base) + 5 + COPY_SUFFIX_LENGTH);
  if (copy.name.text == nullptr) return ENOMEM;
  if (int error = create_copy(copy, base, live.st_mode & 0777)) return error;
  if (int error = fill_copy(copy, live_fd, archive_time)) return error;
  if (int error = copy.fd.close()) return error;

  // Only now does anything move. Should we die from here on, the copy is
  // left under its hidden name, and a later rotation removes it.
  if (keep_count > 2) {
    if (int error = shift_archives(folder.get(), base, keep_count, listed ? &present : nullptr)) return error;
  }
  NameBuffer first(std::strlen(base) + 3);
  if (first.text == nullptr) return ENOMEM;
  if (renameat(folder.get(), copy.name.text, folder.get(), first.archive(base, 1)) != 0) return errno;
  copy.kept = true;
  (void)fsync(folder.get());  // best effort: some file systems cannot sync a folder
  if (ftruncate(live_fd, 0) != 0) return errno;
  return 0;
}

int64_t first_archive_mtime(const char* log_name) {
  NameBuffer name(std::strlen(log_name) + 3);
  if (name.text == nullptr) return -1;
  struct stat archive {};
  if (stat(name.archive(log_name, 1), &archive) != 0) return -1;
  return archive.st_mtime;
}
