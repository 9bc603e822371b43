// An archive's names in the live log's folder: L.1 to L.(K-1), each plain
// or, from L.2 on, compressed as L.k.gz; the hidden names of the files on
// their way (.L.<mark>.XXXXXX), and new ones tried until one is free; and
// the keys that sort the archives found by number and form. Names only:
// what is made under them is hidden_files.h's, and what the folder holds
// folder_survey.h's.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>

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

// Whether the folder `folder_fd` can hold every name that L's rotations
// make beside it: its archives up to L.(keep_count-1), as gzip files from
// L.2 on with `compressed`, and its hidden files. When it cannot, every
// rotation would fail: `why` says so.
bool archive_names_fit(int folder_fd, const char* base, int32_t keep_count, bool compressed, std::string& why);

// Whether `name` is a hidden name of L's with `mark`.
bool is_hidden(const char* name, const char* base, const char* mark);

// The number n of an archive name "<base>.<n>" or "<base>.<n>.gz" (then
// `compressed`), n as "%d" writes it, with 1 <= n <= highest; 0 for any
// other name.
int32_t archive_number(const char* name, const char* base, int32_t highest, bool& compressed);

// Tries `attempt(context, name)` on new hidden names with `mark` until it
// does not fail with EEXIST (a name taken), a hundred times at most; the
// name in `name`. Returns what the last attempt returned: 0 or errno.
int on_new_hidden_name(const char* base, const char* mark, Name& name, int (*attempt)(void*, const char*),
                       void* context);

// The archives found: number and form in one key, which sorts by number,
// the plain form first.
int64_t archive_key(int32_t number, bool compressed);
int32_t key_number(int64_t key);
bool key_compressed(int64_t key);
// Archive `key`'s name, or that of the number `up` above it, in its form.
const char* key_name(Name& name, const char* base, int64_t key, int32_t up = 0);
