// The names of a live log's archives in its folder: L.1 to L.(K-1), each
// plain or, from L.2 on, compressed as L.k.gz; and the hidden names
// (.L.<mark>.XXXXXX) of files on their way, which a process that dies
// leaves behind for the next one to find.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <dirent.h>
#include <sys/stat.h>

constexpr size_t SUFFIX_LENGTH = 6;
constexpr char COPY_MARK[] = "1";     // .L.1.XXXXXX: a rotation's copy on its way to L.1
constexpr char ASIDE_MARK[] = "old";  // .L.old.XXXXXX: the oldest, until the shift is done
constexpr char UNCUT_MARK[] = "cut";  // .L.cut.XXXXXX: L.1's second name until the live log is emptied
constexpr char GZIP_MARK[] = "gz";    // .L.gz.XXXXXX: a compression on its way to L.k.gz

// A name inside the log's folder; one that would be too long for the file
// system is cut here and then refused by it.
struct Name {
  char text[NAME_MAX + 16];

  const char* archive(const char* base, int32_t number, bool compressed = false);
  const char* hidden(const char* base, const char* mark, const char* suffix);
};

// Whether `name` is a hidden name of L's with `mark`.
bool is_hidden(const char* name, const char* base, const char* mark);

// Six letters or digits, different at every call.
void random_suffix(char (&suffix)[SUFFIX_LENGTH + 1]);

// The number n of an archive name "<base>.<n>" or "<base>.<n>.gz" (then
// `compressed`), n as "%d" writes it, with 1 <= n <= highest; 0 for any
// other name.
int32_t archive_number(const char* name, const char* base, int32_t highest, bool& compressed);

// Whether archive L.`number`, in the form asked for, is there (a name, not
// followed if a link), and its status in `status` when given.
bool archive_there(int folder_fd, const char* base, int32_t number, bool compressed,
                   struct stat* status = nullptr);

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
