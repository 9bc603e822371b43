// An archive's names and forms, in the live log's folder: L.1 to L.(K-1),
// each plain or, from L.2 on, compressed as L.k.gz; the hidden files on
// their way (.L.<mark>.XXXXXX), made here and only, which a process that
// dies leaves behind; the folder's survey, which tells which archives there
// are, in which form, and removes what a dead process left. The rotation and the compression
// both work through it, relative to the folder held.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "file_ops.h"

constexpr size_t SUFFIX_LENGTH = 6;
constexpr char COPY_MARK[] = "1";     // .L.1.XXXXXX: a rotation's copy on its way to L.1
constexpr char ASIDE_MARK[] = "old";  // .L.old.XXXXXX: the oldest, until the shift is done
// .L.cut.XXXXXX: L.1's second name until the live log is emptied. The text
// on disk stays "cut", so that marks left by older runs are still found.
constexpr char NOT_EMPTIED_MARK[] = "cut";
constexpr char GZIP_MARK[] = "gz";    // .L.gz.XXXXXX: a compression on its way to L.k.gz

// A name inside the log's folder; one that would be too long for the file
// system is truncated here and then refused by it.
struct Name {
  char text[NAME_MAX + 16];

  const char* archive(const char* base, int32_t number, bool compressed = false);
  const char* hidden(const char* base, const char* mark, const char* suffix);
};

// Whether `name` is a hidden name of L's with `mark`.
bool is_hidden(const char* name, const char* base, const char* mark);

// The number n of an archive name "<base>.<n>" or "<base>.<n>.gz" (then
// `compressed`), n as "%d" writes it, with 1 <= n <= highest; 0 for any
// other name.
int32_t archive_number(const char* name, const char* base, int32_t highest, bool& compressed);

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
// of the plain one's length: so under the lock a check costs no more than
// the smaller form's bytes, and a plain file planted there, sparse or not,
// costs nothing.
bool gzip_file_whole(int folder_fd, const char* gz_name, const char* plain_name);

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

// A file on its way into the folder, made by make_hidden_file. Where the
// file system can, it has no name at all until it is whole (O_TMPFILE):
// then give_hidden_name links it. Its maker holds a flock on it, which shows
// the folder's survey that it lives. Whatever name it has goes with it
// unless it was named for good.
struct HiddenFile {
  HiddenFile() = default;
  ~HiddenFile() { discard(); }
  HiddenFile(const HiddenFile&) = delete;
  HiddenFile& operator=(const HiddenFile&) = delete;

  // Removes its hidden name, if it has one, and closes it.
  void discard();
  bool has_name() const { return name.text[0] != '\0'; }

  int folder_fd = -1;
  char mark[8] = "";
  const char* base = nullptr;
  Name name{};      // empty: no name (yet, or any more)
  UniqueFd fd;      // open for writing, flocked
  bool unnamed = false;  // made without a name: give_hidden_name links it
};

// Tries `attempt(context, name)` on new hidden names with `mark` until it
// does not fail with EEXIST (a name taken), a hundred times at most; the
// name in `name`. Returns what the last attempt returned: 0 or errno.
int on_new_hidden_name(const char* base, const char* mark, Name& name, int (*attempt)(void*, const char*),
                       void* context);

// Makes a new, empty hidden file with `mark`, open for writing and flocked,
// with exactly the permissions of the file open on `like` (permissions.h);
// 0 or errno. It is made with none, so that what a default ACL on the
// folder gives lets nobody open it before they are set.
int make_hidden_file(int folder_fd, const char* base, const char* mark, int like, HiddenFile& file);

// Gives a whole file its hidden name, if it has none yet; 0 or errno.
int give_hidden_name(HiddenFile& file);

// Renames the hidden file to `to` (replacing what is there), for good: it is
// no longer the hidden file's to remove. 0 or errno.
int name_for_good(HiddenFile& file, const char* to);

// The archives found: number and form in one key, which sorts by number,
// the plain form first.
int64_t archive_key(int32_t number, bool compressed);
int32_t key_number(int64_t key);
bool key_compressed(int64_t key);
// Archive `key`'s name, or that of the number `up` above it, in its form.
const char* key_name(Name& name, const char* base, int64_t key, int32_t up = 0);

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
// copy, noted as `interrupted`; the oldest archive it had set aside; a mark
// that names no L.1), and of an archive found in both forms, the form not
// kept: the compressed one when it is whole and as long as the plain one
// (gzip_file_whole), else the plain one.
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
