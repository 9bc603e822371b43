#include "file_ops.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>


UniqueFd::~UniqueFd() { close(); }

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

int UniqueFd::close() {
  if (fd_ < 0) return 0;
  // No retry on EINTR: on Linux the descriptor is gone either way.
  int result = ::close(fd_) == 0 ? 0 : errno;
  fd_ = -1;
  return result;
}

int write_all(int fd, const char* bytes, size_t length, size_t* written) {
  size_t done = 0;
  int error = 0;
  while (done < length) {
    ssize_t put = ::write(fd, bytes + done, length - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    done += static_cast<size_t>(put);
  }
  if (written != nullptr) *written = done;
  return error;
}

int rename_no_replace(int folder_fd, const char* from, const char* to) {
  if (renameat2(folder_fd, from, folder_fd, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return errno;
  if (linkat(folder_fd, from, folder_fd, to, 0) != 0) return errno;
  if (unlinkat(folder_fd, from, 0) == 0) return 0;
  int error = errno;
  (void)unlinkat(folder_fd, to, 0);  // the second name we made: `from` still names the file
  return error;
}

struct flock whole_file_lock(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // to the end of the file, however far it grows
  return lock;
}

bool set_file_lock(int fd, LockMode mode) {
  struct flock lock = whole_file_lock(mode == LockMode::exclusive ? F_WRLCK : F_UNLCK);
  for (;;) {
    if (fcntl(fd, F_SETLKW, &lock) == 0) return true;
    if (errno != EINTR) return false;
  }
}

LockTry try_file_lock(int fd) {
  struct flock lock = whole_file_lock(F_WRLCK);
  for (;;) {
    if (fcntl(fd, F_SETLK, &lock) == 0) return LockTry::taken;
    if (errno == EAGAIN || errno == EACCES) return LockTry::held_elsewhere;
    if (errno != EINTR) return LockTry::failed;
  }
}

pid_t lock_holder(int fd, bool* reads) {
  struct flock held = whole_file_lock(F_WRLCK);
  if (reads != nullptr) *reads = false;
  if (fcntl(fd, F_GETLK, &held) != 0 || held.l_type == F_UNLCK) return 0;  // a bad descriptor: nobody seen
  if (reads != nullptr) *reads = held.l_type == F_RDLCK;
  return held.l_pid;
}

void occupy_standard_descriptors() {
  // open returns the lowest free descriptor: while that is one of the three,
  // it fills a gap; the first one above them is not needed.
  for (;;) {
    int fd = open("/dev/null", O_RDWR);
    if (fd < 0) return;  // no /dev/null: nothing better to put there
    if (fd > 2) {
      (void)::close(fd);
      return;
    }
  }
}
