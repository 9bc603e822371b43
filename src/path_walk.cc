/*
 * Walks a path name by name, holding an O_PATH descriptor of the folder reached, and hands back
 * the last name unexamined. Links on the way are spliced into the remaining path here, not by the
 * kernel, so that each one's owner is checked first. On failure `why` has the reason.
 */
#include "path_walk.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int MOST_LINKS = 40;  // as many as the kernel follows in one path

}  // namespace

bool trusted_owner(uid_t owner) { return owner == 0 || owner == geteuid(); }

bool PathWalk::refuse(const std::string& name, const char* reason) {
  why = shown + name + ": " + reason;
  return false;
}

bool PathWalk::read_link(const std::string& name, const struct stat& link, std::string& target) {
  if (!trusted_owner(link.st_uid)) {
    why = shown + name + ": a link that uid " + std::to_string(link.st_uid) + " owns, not followed";
    return false;
  }
  // to_parent does not reset the count, so links add up over its calls.
  if (++links > MOST_LINKS) return refuse(name, std::strerror(ELOOP));
  char text[PATH_MAX];
  ssize_t length = readlinkat(folder.get(), name.c_str(), text, sizeof text);
  if (length < 0) return refuse(name, std::strerror(errno));
  // A full buffer may hold a cut target: readlinkat reports no error for it.
  if (static_cast<size_t>(length) == sizeof text) return refuse(name, std::strerror(ENAMETOOLONG));
  target.assign(text, static_cast<size_t>(length));
  return true;
}

bool PathWalk::begin(const std::string& path) {
  bool absolute = !path.empty() && path[0] == '/';
  // A relative link target goes on from the folder that holds the link.
  if (!absolute && folder.valid()) return true;
  folder.reset(open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  shown.assign(absolute ? 1 : 0, '/');
  return folder.valid() || refuse("", std::strerror(errno));
}

bool PathWalk::to_parent(std::string path, std::string& last) {
  if (!begin(path)) return false;
  size_t at = 0;
  for (;;) {
    while (at < path.size() && path[at] == '/') ++at;
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    std::string name = path.substr(at, end - at);
    // Trailing slashes do not count: "a/b//" gives "b", and "/" an empty name.
    if (path.find_first_not_of('/', end) == std::string::npos) {
      last = name;
      return true;
    }
    at = end;
    if (name == ".") continue;
    struct stat status {};
    if (fstatat(folder.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      return refuse(name, std::strerror(errno));
    }
    if (S_ISLNK(status.st_mode)) {
      std::string target;
      if (!read_link(name, status, target)) return false;
      // `at` is on the slash: "a/l/c" with l pointing to "x" becomes "x/c", walked from a.
      path = target + path.substr(at);
      at = 0;
      if (!begin(path)) return false;
      continue;
    }
    // A link put here since the fstatat makes this fail instead of being followed.
    int next = openat(folder.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return refuse(name, std::strerror(errno));
    folder.reset(next);
    shown += name + "/";
  }
}
