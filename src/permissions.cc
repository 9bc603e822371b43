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

// Copies the access ACL of `from` to `to`, or removes the one `to` has
// when `from` has none. The ACL's mask and the mode's group bits are one
// thing: the mode given after it agrees with it.
int copy_acl(int from, int to) {
  for (int tries = 0; tries < 3; ++tries) {
    ssize_t size = fgetxattr(from, ACCESS_ACL, nullptr, 0);
    if (size < 0) return no_acl_there(errno) ? remove_acl(to) : errno;
    std::unique_ptr<char[]> acl(new (std::nothrow) char[static_cast<size_t>(size) + 1]);
    if (!acl) return ENOMEM;
    ssize_t got = fgetxattr(from, ACCESS_ACL, acl.get(), static_cast<size_t>(size));
    if (got < 0 && errno == ERANGE) continue;  // it grew meanwhile: read it again
    if (got < 0) return no_acl_there(errno) ? remove_acl(to) : errno;
    return fsetxattr(to, ACCESS_ACL, acl.get(), static_cast<size_t>(got), 0) == 0 ? 0 : errno;
  }
  return EAGAIN;
}

}  // namespace

int copy_permissions(int from, const struct stat& from_status, int to) {
  // As a normal user this fails, and the file stays ours. It also clears
  // the set-id bits, which the mode below gives back.
  (void)fchown(to, from_status.st_uid, from_status.st_gid);
  if (int error = copy_acl(from, to)) return error;
  return fchmod(to, from_status.st_mode & 07777) == 0 ? 0 : errno;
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
