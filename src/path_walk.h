// The path walk: a path followed one name at a time from a folder held,
// never through a link that anyone but root or the user we run as made, so
// that a folder's owner cannot point a logcycle run as root elsewhere. Used
// at start only; after that, everything works relative to what it found.
#pragma once

#include <string>
#include <sys/stat.h>
#include <sys/types.h>

#include "file_ops.h"

// Only root and the user we run as may point us elsewhere.
bool trusted_owner(uid_t owner);

struct PathWalk {
  UniqueFd folder;    // where the walk stands
  std::string shown;  // the path as walked, for messages
  int links = 0;      // followed so far
  std::string why;    // the reason a step failed

  // Sets `why` to "<shown><name>: <reason>"; returns false.
  bool refuse(const std::string& name, const char* reason);

  // The link `name` in `folder`, whose status is `link`, read into
  // `target` when a trusted user owns it.
  bool read_link(const std::string& name, const struct stat& link, std::string& target);

  // Walks every name of `path` but the last, which is left in `last`. An
  // absolute path starts at the root, a relative one where the walk stands
  // (at first the current folder).
  bool to_parent(std::string path, std::string& last);

 private:
  bool begin(const std::string& path);
};
