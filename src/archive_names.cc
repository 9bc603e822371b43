/*
 * Builds the names of a log's files and recognizes them again: numbered archives such as L.3 or
 * L.3.gz, and hidden names that start with a dot and end in a random suffix. The builders write
 * into the caller's Name and return a pointer into it, good until that Name is written again. The
 * recognizers accept only the exact form the builders produce, so other files in the folder are
 * passed over. Keys pack an archive's number and its compression into one integer, which key_name
 * turns back into a name.
 */
#include "archive_names.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/vfs.h>
#include <unistd.h>

namespace {

constexpr char SUFFIX_LETTERS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Hidden names hold L shortened to this, so that they fit wherever L's archives do.
constexpr size_t HIDDEN_BASE_LIMIT = NAME_MAX - (1 + 1 + sizeof ASIDE_MARK - 1 + 1 + SUFFIX_LENGTH);
constexpr char COMPRESSED_SUFFIX[] = ".gz";
constexpr int NAME_TRIES = 100;

// Six letters or digits, different at every call.
void random_suffix(char (&suffix)[SUFFIX_LENGTH + 1]) {
  static std::atomic<uint64_t> salt{0};  // the pump's rotations and the compressions both draw
  struct timespec now {};
  (void)clock_gettime(CLOCK_REALTIME, &now);  // any value will do
  // The process id tells processes apart, and the counter tells apart calls that read the same
  // clock value.
  uint64_t seed = (static_cast<uint64_t>(now.tv_nsec) << 20) ^ (static_cast<uint64_t>(getpid()) << 8) ^ ++salt;
  for (size_t i = 0; i < SUFFIX_LENGTH; ++i) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    // Taken from the high bits, as the low bits of such a generator repeat after few steps. The -
    // 1 leaves out the terminating NUL.
    suffix[i] = SUFFIX_LETTERS[(seed >> 33) % (sizeof SUFFIX_LETTERS - 1)];
  }
  suffix[SUFFIX_LENGTH] = '\0';
}

}  // namespace

const char* Name::archive(const char* base, int32_t number, bool compressed) {
  std::snprintf(text, sizeof text, "%s.%d%s", base, number, compressed ? COMPRESSED_SUFFIX : "");
  return text;
}

const char* Name::hidden(const char* base, const char* mark, const char* suffix) {
  size_t length = std::strlen(base);
  int kept = static_cast<int>(length < HIDDEN_BASE_LIMIT ? length : HIDDEN_BASE_LIMIT);
  std::snprintf(text, sizeof text, ".%.*s.%s.%s", kept, base, mark, suffix);
  return text;
}

bool archive_names_fit(int folder_fd, const char* base, int32_t keep_count, bool compressed, std::string& why) {
  if (keep_count < 2) return true;  // no rotation: no names
  size_t digits = 1;
  for (int32_t highest = keep_count - 1; highest >= 10; highest /= 10) ++digits;
  // The highest number is keep_count - 1: for "app.log" with 11 files kept and compression,
  // "app.log.10.gz" needs 7 + 1 + 2 + 3 = 13 bytes.
  size_t archive = std::strlen(base) + 1 + digits + (compressed && keep_count > 2 ? sizeof COMPRESSED_SUFFIX - 1 : 0);
  Name hidden;
  size_t longest_hidden = std::strlen(hidden.hidden(base, ASIDE_MARK, "XXXXXX"));  // SUFFIX_LENGTH letters
  size_t needed = archive > longest_hidden ? archive : longest_hidden;
  // The file system's own limit, as fpathconf would tell it: fstatfs
  // directly, as fpathconf brings the C library's scanf into the binary.
  struct statfs file_system {};
  long limit = fstatfs(folder_fd, &file_system) == 0 && file_system.f_namelen > 0 ? file_system.f_namelen : NAME_MAX;
  if (needed <= static_cast<size_t>(limit)) return true;
  char text[128];
  std::snprintf(text, sizeof text, "too long a name for its archives: %zu bytes needed, and the file system takes %ld",
                needed, limit);
  why = text;
  return false;
}

// The pattern is shortened just as hidden() shortens it, so a long base still matches its own
// hidden names.
bool is_hidden(const char* name, const char* base, const char* mark) {
  Name pattern;
  pattern.hidden(base, mark, "");
  size_t prefix = std::strlen(pattern.text);
  if (std::strncmp(name, pattern.text, prefix) != 0) return false;
  const char* suffix = name + prefix;
  return std::strlen(suffix) == SUFFIX_LENGTH && std::strspn(suffix, SUFFIX_LETTERS) == SUFFIX_LENGTH;
}

// Returns 0 for a name that is no archive up to `highest`; `compressed` counts only with a nonzero
// result. A leading zero is refused, so L.01 does not pass for L.1.
int32_t archive_number(const char* name, const char* base, int32_t highest, bool& compressed) {
  size_t base_length = std::strlen(base);
  if (std::strncmp(name, base, base_length) != 0 || name[base_length] != '.') return 0;
  const char* digits = name + base_length + 1;
  if (*digits < '1' || *digits > '9') return 0;
  int64_t number = 0;
  const char* at = digits;
  for (; *at >= '0' && *at <= '9'; ++at) {
    number = number * 10 + (*at - '0');
    // Checked at each digit, so that a long run of digits cannot overflow.
    if (number > highest) return 0;
  }
  compressed = std::strcmp(at, COMPRESSED_SUFFIX) == 0;
  if (*at != '\0' && !compressed) return 0;
  return static_cast<int32_t>(number);
}

// `attempt` returns 0 or an errno value, and only EEXIST draws another suffix. On failure `name`
// is left empty.
int on_new_hidden_name(const char* base, const char* mark, Name& name, int (*attempt)(void*, const char*),
                       void* context) {
  int result = EEXIST;
  for (int tries = 0; tries < NAME_TRIES && result == EEXIST; ++tries) {
    char suffix[SUFFIX_LENGTH + 1];
    random_suffix(suffix);
    result = attempt(context, name.hidden(base, mark, suffix));
  }
  if (result != 0) name.text[0] = '\0';
  return result;
}

// Number 3 gives 6 plain and 7 compressed, so keys sort by number, plain first. The 64 bits hold
// any doubled int32_t.
int64_t archive_key(int32_t number, bool compressed) { return int64_t{number} * 2 + (compressed ? 1 : 0); }
int32_t key_number(int64_t key) { return static_cast<int32_t>(key >> 1); }
bool key_compressed(int64_t key) { return (key & 1) != 0; }

// With `up` 1, key 7 names base.4.gz: the number moves, the compression stays.
const char* key_name(Name& name, const char* base, int64_t key, int32_t up) {
  return name.archive(base, key_number(key) + up, key_compressed(key));
}
