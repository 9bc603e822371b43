#include "numbered_rotation.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_ops.h"

namespace {

constexpr size_t COPY_BUFFER_SIZE = 64 * 1024;

// Room for "<log>.<n>" for any n up to keep_count.
size_t archive_name_size(const char* log_name, int32_t keep_count) {
  return std::strlen(log_name) + 1 + static_cast<size_t>(std::snprintf(nullptr, 0, "%d", keep_count)) + 1;
}

// A heap buffer released with its owner.
struct NameBuffer {
  explicit NameBuffer(size_t size) : size(size), text(static_cast<char*>(std::malloc(size))) {}
  ~NameBuffer() { std::free(text); }
  NameBuffer(const NameBuffer&) = delete;
  NameBuffer& operator=(const NameBuffer&) = delete;

  const char* format(const char* log_name, int32_t number) {
    std::snprintf(text, size, "%s.%d", log_name, number);
    return text;
  }

  size_t size;
  char* text;
};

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

// Makes the new archive's directory entry as durable as its data, so that a
// crash after the truncation cannot leave the lines nowhere.
void sync_directory_of(const char* path, NameBuffer& scratch) {
  const char* slash = std::strrchr(path, '/');
  const char* directory = ".";
  if (slash != nullptr) {
    size_t length = slash == path ? 1 : static_cast<size_t>(slash - path);
    std::memcpy(scratch.text, path, length);
    scratch.text[length] = '\0';
    directory = scratch.text;
  }
  UniqueFd fd(open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Best effort: a directory we may not open, or a file system that cannot
  // sync one, still has the archive's data on disk.
  if (fd.valid()) (void)fsync(fd.get());
}

// Fills `out`, the opened L.1, with the live log's bytes and flushes it;
// 0 or an errno.
int fill_first_archive(UniqueFd& out, int live_fd, mode_t live_mode, const time_t* archive_time) {
  struct stat existing {};
  if (fstat(out.get(), &existing) != 0) return errno;
  if ((existing.st_mode & 07777 & ~live_mode) != 0 &&
      fchmod(out.get(), existing.st_mode & live_mode & 07777) != 0) {
    return errno;
  }

  if (int error = copy_whole_file(live_fd, out.get())) return error;
  if (archive_time != nullptr) {
    struct timespec times[2] = {{*archive_time, 0}, {*archive_time, 0}};
    if (futimens(out.get(), times) != 0) return errno;
  }
  if (fdatasync(out.get()) != 0) return errno;
  return out.close();
}

}  // namespace

int rotate_logs(const char* log_name, int32_t keep_count, int live_fd, const time_t* archive_time) {
  if (keep_count <= 1) return 0;

  size_t size = archive_name_size(log_name, keep_count);
  NameBuffer newer(size);
  NameBuffer older(size);
  if (newer.text == nullptr || older.text == nullptr) return ENOMEM;

  // Oldest first, so each rename lands on a name already moved up. A missing
  // archive simply fails to rename: gaps move up with the archives.
  for (int32_t n = keep_count - 1; n > 1; --n) {
    (void)rename(older.format(log_name, n - 1), newer.format(log_name, n));
  }

  struct stat live {};
  if (fstat(live_fd, &live) != 0) return errno;
  mode_t live_mode = live.st_mode & 07777;

  // O_NOFOLLOW: a link planted in a writable log folder must not send the
  // archive elsewhere. The live log's bits cap the archive's.
  const char* archive = newer.format(log_name, 1);
  UniqueFd out(open(archive, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, live_mode));
  if (!out.valid()) return errno;
  if (int error = fill_first_archive(out, live_fd, live_mode, archive_time)) {
    (void)unlink(archive);  // an incomplete archive is worse than none
    return error;
  }
  sync_directory_of(archive, older);
  if (ftruncate(live_fd, 0) != 0) return errno;
  return 0;
}

int64_t first_archive_mtime(const char* log_name) {
  NameBuffer name(archive_name_size(log_name, 1));
  if (name.text == nullptr) return -1;
  struct stat archive {};
  if (stat(name.format(log_name, 1), &archive) != 0) return -1;
  return archive.st_mtime;
}
