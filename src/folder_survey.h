// The folder's survey: which archives there are, in which form, looked up
// by listing the folder or, where it may not be listed, name by name; and
// the sweep on its way, which removes what a dead process left and keeps an
// archive found in both forms in one (the gzip file's check). The rotation
// and the compression both work through it, relative to the folder held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <dirent.h>
#include <sys/stat.h>

#include "archive_names.h"
#include "file_ops.h"

// Whether archive L.`number`, in the form asked for, is there (a name, not
// followed if a link), and its status in `status` when given.
bool archive_there(int folder_fd, const char* base, int32_t number, bool compressed,
                   struct stat* status = nullptr);

// Whether `name` and `other` in the folder are names of one regular file.
bool names_one_file(int folder_fd, const char* name, const char* other);

// Whether the gzip file `gz_name` in `folder_fd` is one whole gzip member of
// as many bytes as the regular file `plain_name` there: inflated, its bytes
// match its trailer's CRC and length, and it ends where the file ends. Only
// the gzip file is read, and only where it is no larger than deflate makes
// of the plain one's length, so a plain file planted there, sparse or not,
// costs nothing to read. With `may_inflate`, a check that would inflate more
// than it allows is not made (false), and one made takes its bytes from it:
// so the checks under the lock cost no more than that, whatever gzip file
// is planted beside a plain one.
bool gzip_file_whole(int folder_fd, const char* gz_name, const char* plain_name, int64_t* may_inflate = nullptr);

// What the checks of one survey may inflate in all (Sweep::everything).
constexpr int64_t PAIR_CHECK_BYTES = int64_t{16} << 20;

// The folder's listing, closed with its owner; null when the folder may not
// be listed. Opened afresh: fdopendir keeps the descriptor it is given, and
// the folder held may be open only to work in.
struct FolderListing {
  explicit FolderListing(int folder_fd);
  ~FolderListing();
  FolderListing(const FolderListing&) = delete;
  FolderListing& operator=(const FolderListing&) = delete;

  DIR* listing = nullptr;
};

struct ArchiveList {
  ArchiveList() = default;
  ~ArchiveList();
  ArchiveList(const ArchiveList&) = delete;
  ArchiveList& operator=(const ArchiveList&) = delete;

  bool add(int32_t number, bool compressed);
  void remove(size_t i);
  int32_t number(size_t i) const { return key_number(keys[i]); }

  int64_t* keys = nullptr;
  size_t count = 0;
  size_t capacity = 0;
};

// What a survey removes on its way. `abandoned`, safe at any time: hidden
// files whose maker has gone (nobody holds their flock). `everything`, only
// with the live log's lock held: also what a rotation that died left (its
// copy, noted as `interrupted`, and a mark that names no L.1, each once
// nobody holds its flock; the oldest archive it had set aside), and of an archive found in both forms, the form not
// kept: the compressed one when it is whole and as long as the plain one
// (gzip_file_whole), else the plain one. Beyond PAIR_CHECK_BYTES in all
// the plain one is kept unchecked: in every pair that a compression leaves
// it is whole, as its gzip file is named before it is removed, and -z
// compresses it again, off the lock.
enum class Sweep { abandoned, everything };

struct Survey {
  ArchiveList present;       // L.1 to L.highest, ascending; with Sweep::everything, each in one form
  bool interrupted = false;  // a copy left by a rotation that died
  bool not_emptied = false;  // L.1 has a second name: the live log may not have been emptied
  Name not_emptied_mark;     // that name, removed once a rotation has gone through
};

// Surveys the folder for L.1 to L.`highest` (L.1 plain only); 0 or errno. A
// folder that may be searched but not listed is probed name by name: L.1,
// L.2 and on, to the first one missing from L.2 on, beyond which nothing
// can be seen.
int survey_folder(int folder_fd, const char* base, int32_t highest, Sweep sweep, Survey& survey);

// The number of the plain archive among L.2 to L.`highest` that is the file
// `held` (open, so that no other file can have its identity); 0 for none.
int32_t find_plain_archive(int folder_fd, const char* base, int32_t highest, const struct stat& held);
