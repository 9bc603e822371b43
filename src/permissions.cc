#include "permissions.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <new>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

constexpr char ACCESS_ACL[] = "system.posix_acl_access";

// A file system without extended attributes or ACLs has none to remove.
bool no_acl_there(int error) { return error == ENODATA || error == ENOTSUP || error == EOPNOTSUPP; }

int remove_acl(int fd) { return fremovexattr(fd, ACCESS_ACL) == 0 || no_acl_there(errno) ? 0 : errno; }

// A file's access ACL as read: its bytes, or none (`size` -1).
struct AccessAcl {
  std::unique_ptr<char[]> bytes;
  ssize_t size = -1;
};

// Reads the access ACL of `fd` into `acl`; 0 or errno.
int read_acl(int fd, AccessAcl& acl) {
  for (int tries = 0; tries < 3; ++tries) {
    acl.size = -1;
    ssize_t size = fgetxattr(fd, ACCESS_ACL, nullptr, 0);
    if (size < 0) return no_acl_there(errno) ? 0 : errno;
    acl.bytes.reset(new (std::nothrow) char[static_cast<size_t>(size) + 1]);
    if (!acl.bytes) return ENOMEM;
    ssize_t got = fgetxattr(fd, ACCESS_ACL, acl.bytes.get(), static_cast<size_t>(size));
    if (got < 0 && errno == ERANGE) continue;  // it grew meanwhile: read it again
    if (got < 0) return no_acl_there(errno) ? 0 : errno;
    acl.size = got;
    return 0;
  }
  return EAGAIN;
}

// Whether nothing of a file's permissions changed between two statuses:
// a change of its mode, owner or ACL moves its change time.
bool unchanged(const struct stat& a, const struct stat& b) {
  return a.st_mode == b.st_mode && a.st_uid == b.st_uid && a.st_gid == b.st_gid &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

constexpr int LOOKS = 3;

}  // namespace

int copy_permissions(int from, int to) {
  // The status and the ACL from one look: read between two statuses that
  // agree, so that the mode given is the one that went with the ACL.
  struct stat before {}, after {};
  AccessAcl acl;
  bool one_look = false;
  for (int look = 0; look < LOOKS && !one_look; ++look) {
    if (fstat(from, &before) != 0) return errno;
    if (int error = read_acl(from, acl)) return error;
    if (fstat(from, &after) != 0) return errno;
    one_look = unchanged(before, after);
  }
  // As a normal user this fails, and the file stays ours. It also clears
  // the set-id bits, which the mode below gives back.
  (void)fchown(to, after.st_uid, after.st_gid);
  mode_t mode = after.st_mode & 07777;
  if (!one_look) {
    // Changed at every look: what the owner had in both, and no ACL, which
    // gives nobody more than either state did.
    acl.size = -1;
    mode = before.st_mode & after.st_mode & 0700;
  }
  // The ACL's mask and the mode's group bits are one thing: the mode given
  // after it agrees with it.
  if (acl.size < 0) {
    if (int error = remove_acl(to)) return error;
  } else if (fsetxattr(to, ACCESS_ACL, acl.bytes.get(), static_cast<size_t>(acl.size), 0) != 0) {
    return errno;
  }
  return fchmod(to, mode) == 0 ? 0 : errno;
}

int set_new_file_mode(int fd, mode_t mode) {
  if (int error = remove_acl(fd)) return error;
  return fchmod(fd, mode & ~current_umask() & 07777) == 0 ? 0 : errno;
}

mode_t current_umask() {
  // Linux shows it in /proc since 4.7; else it is read by setting it and
  // back, which no file made by logcycle meanwhile depends on: each gets
  // its mode by fchmod.
  if (FILE* status = std::fopen("/proc/self/status", "re")) {
    char line[128];
    unsigned mask = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, status) != nullptr) {
      // Read by hand: the C library's scanf would bring its number readers
      // into the static binary.
      if (std::strncmp(line, "Umask:", 6) != 0) continue;
      const char* digit = line + 6;
      while (*digit == ' ' || *digit == '\t') ++digit;
      for (; *digit >= '0' && *digit <= '7'; ++digit) {
        mask = mask * 8 + static_cast<unsigned>(*digit - '0');
        found = true;
      }
    }
    (void)std::fclose(status);  // read only: nothing to lose
    if (found) return static_cast<mode_t>(mask) & 0777;
  }
  mode_t mask = umask(022);
  (void)umask(mask);
  return mask;
}
