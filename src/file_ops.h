// Descriptor helpers shared by the line pump and the rotation: an owner that
// closes its descriptor, complete writes, renames that never replace,
// whole-file advisory locks, and the standard descriptors kept taken.
#pragma once

#include <cstddef>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset(int fd) {
    close();
    fd_ = fd;
  }
  // Closes the descriptor now; returns 0 or the errno of a failed close.
  int close();
  // Hands the descriptor over to the caller.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Whether two statuses are of one file: the one identity check.
bool same_file(const struct stat& a, const struct stat& b);

// Writes all `length` bytes, retrying interrupted and short writes.
// Returns 0, or the errno of the write that failed; `written` (when given)
// tells how many bytes went out before it.
int write_all(int fd, const char* bytes, size_t length, size_t* written = nullptr);

// Renames `from` to `to`, both in `folder_fd`, unless `to` is taken: then
// EEXIST, and nothing moves. Where the file system cannot refuse in the
// rename itself (EINVAL), `from` is linked as `to`, which refuses a name
// taken too, and then removed. 0 or errno.
int rename_no_replace(int folder_fd, const char* from, const char* to);

enum class LockMode { exclusive, unlock };

// A record for an advisory lock of `type` (F_WRLCK, F_UNLCK) on the whole
// file, however far it grows.
struct flock whole_file_lock(short type);

// Sets or clears an exclusive advisory lock on the whole file, waiting for a
// lock held elsewhere; a wait that a signal interrupts is taken up again.
// Any other failure is left to the caller, which may go on unlocked, as on
// the read end of a pipe: returns whether the call did what it was asked.
bool set_file_lock(int fd, LockMode mode);

// Tries to take that lock without waiting. `failed`: the file takes no lock
// (the caller goes on unlocked).
enum class LockTry { taken, held_elsewhere, failed };
LockTry try_file_lock(int fd);

// The process that holds a lock on the file `fd` is open on, that this one
// could not take now; 0 when none does. `reads` (when given) tells whether
// that is a read lock, which no writer takes: anyone who may read the file
// can take one.
pid_t lock_holder(int fd, bool* reads = nullptr);

// Opens /dev/null on every one of descriptors 0 to 2 that is closed, so that
// no live log or archive can become standard error and take its messages.
void occupy_standard_descriptors();
