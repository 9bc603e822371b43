#include "archive_names.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <unistd.h>
#include <zlib.h>

#include "permissions.h"

namespace {

constexpr char SUFFIX_LETTERS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Hidden names hold L shortened to this, so that they fit wherever L's archives do.
constexpr size_t HIDDEN_BASE_LIMIT = NAME_MAX - (1 + 1 + sizeof ASIDE_MARK - 1 + 1 + SUFFIX_LENGTH);
constexpr char COMPRESSED_SUFFIX[] = ".gz";
constexpr int NAME_TRIES = 100;
constexpr size_t INFLATE_BLOCK_BYTES = 256 * 1024;

// Six letters or digits, different at every call.
void random_suffix(char (&suffix)[SUFFIX_LENGTH + 1]) {
  static std::atomic<uint64_t> salt{0};  // the pump's rotations and the compressions both draw
  struct timespec now {};
  (void)clock_gettime(CLOCK_REALTIME, &now);  // any value will do
  uint64_t seed = (static_cast<uint64_t>(now.tv_nsec) << 20) ^ (static_cast<uint64_t>(getpid()) << 8) ^ ++salt;
  for (size_t i = 0; i < SUFFIX_LENGTH; ++i) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    suffix[i] = SUFFIX_LETTERS[(seed >> 33) % (sizeof SUFFIX_LETTERS - 1)];
  }
  suffix[SUFFIX_LENGTH] = '\0';
}

// The most that gzip's deflate makes of `length` bytes: stored blocks, a
// header and a trailer (zlib's deflateBound, rounded up).
off_t deflate_bound(off_t length) { return length + (length >> 10) + 64; }

uint32_t little_endian(const unsigned char* bytes) {
  return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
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

bool is_hidden(const char* name, const char* base, const char* mark) {
  Name pattern;
  pattern.hidden(base, mark, "");
  size_t prefix = std::strlen(pattern.text);
  if (std::strncmp(name, pattern.text, prefix) != 0) return false;
  const char* suffix = name + prefix;
  return std::strlen(suffix) == SUFFIX_LENGTH && std::strspn(suffix, SUFFIX_LETTERS) == SUFFIX_LENGTH;
}

int32_t archive_number(const char* name, const char* base, int32_t highest, bool& compressed) {
  size_t base_length = std::strlen(base);
  if (std::strncmp(name, base, base_length) != 0 || name[base_length] != '.') return 0;
  const char* digits = name + base_length + 1;
  if (*digits < '1' || *digits > '9') return 0;
  int64_t number = 0;
  const char* at = digits;
  for (; *at >= '0' && *at <= '9'; ++at) {
    number = number * 10 + (*at - '0');
    if (number > highest) return 0;
  }
  compressed = std::strcmp(at, COMPRESSED_SUFFIX) == 0;
  if (*at != '\0' && !compressed) return 0;
  return static_cast<int32_t>(number);
}

bool archive_there(int folder_fd, const char* base, int32_t number, bool compressed, struct stat* status) {
  Name name;
  struct stat found {};
  return fstatat(folder_fd, name.archive(base, number, compressed), status != nullptr ? status : &found,
                 AT_SYMLINK_NOFOLLOW) == 0;
}

bool names_one_file(int folder_fd, const char* name, const char* other) {
  struct stat one {}, two {};
  return fstatat(folder_fd, name, &one, AT_SYMLINK_NOFOLLOW) == 0 &&
         fstatat(folder_fd, other, &two, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(one.st_mode) && same_file(one, two);
}

bool gzip_file_whole(int folder_fd, const char* gz_name, const char* plain_name) {
  UniqueFd gz(openat(folder_fd, gz_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat gz_status {}, plain_status {};
  if (!gz.valid() || fstat(gz.get(), &gz_status) != 0 || !S_ISREG(gz_status.st_mode) ||
      fstatat(folder_fd, plain_name, &plain_status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(plain_status.st_mode) ||
      gz_status.st_size < 20 || gz_status.st_size > deflate_bound(plain_status.st_size)) {
    return false;
  }
  unsigned char trailer[8];
  if (pread(gz.get(), trailer, sizeof trailer, gz_status.st_size - 8) != 8) return false;
  if (little_endian(trailer + 4) != static_cast<uint32_t>(plain_status.st_size)) return false;
  std::unique_ptr<char[]> in(new (std::nothrow) char[INFLATE_BLOCK_BYTES]), out(new (std::nothrow) char[INFLATE_BLOCK_BYTES]);
  if (!in || !out) return false;
  z_stream stream{};
  if (inflateInit2(&stream, 15 + 16) != Z_OK) return false;
  // Inflated, it must end where the file ends, no longer than the plain
  // one: so no more is read than the compressed file's own bytes, and no
  // more made than the plain one's length.
  uLong crc = crc32(0, nullptr, 0);
  int64_t made = 0;
  int status = Z_OK;
  for (off_t offset = 0; status == Z_OK && made <= plain_status.st_size;) {
    if (stream.avail_in == 0) {
      ssize_t got = pread(gz.get(), in.get(), INFLATE_BLOCK_BYTES, offset);
      if (got <= 0) break;
      offset += got;
      stream.next_in = reinterpret_cast<Bytef*>(in.get());
      stream.avail_in = static_cast<uInt>(got);
    }
    stream.next_out = reinterpret_cast<Bytef*>(out.get());
    stream.avail_out = INFLATE_BLOCK_BYTES;
    status = inflate(&stream, Z_NO_FLUSH);
    size_t length = INFLATE_BLOCK_BYTES - stream.avail_out;
    crc = crc32(crc, reinterpret_cast<const Bytef*>(out.get()), static_cast<uInt>(length));
    made += static_cast<int64_t>(length);
    if (status == Z_BUF_ERROR && stream.avail_in != 0) break;
    if (status == Z_BUF_ERROR) status = Z_OK;  // more input wanted
  }
  bool whole = status == Z_STREAM_END && stream.avail_in == 0 && made == plain_status.st_size &&
               crc == little_endian(trailer) &&
               static_cast<off_t>(stream.total_in) == gz_status.st_size;
  (void)inflateEnd(&stream);  // frees its memory; the outcome is known already
  return whole;
}

FolderListing::FolderListing(int folder_fd) {
  int listing_fd = openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return;
  listing = fdopendir(listing_fd);
  if (listing == nullptr) (void)close(listing_fd);  // fdopendir took nothing
}

FolderListing::~FolderListing() {
  if (listing != nullptr) (void)closedir(listing);  // read only: nothing to lose
}

// ---- hidden files ----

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

namespace {

// Where the kernel links an open file by its descriptor: /proc's name of
// it, which needs no privilege, else AT_EMPTY_PATH, which needs
// CAP_DAC_READ_SEARCH.
int link_open_file(int fd, int folder_fd, const char* name) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  if (linkat(AT_FDCWD, path, folder_fd, name, AT_SYMLINK_FOLLOW) == 0) return 0;
  if (errno == EEXIST) return EEXIST;
  return linkat(fd, "", folder_fd, name, AT_EMPTY_PATH) == 0 ? 0 : errno;
}

// Whether a file opened with O_TMPFILE can be linked later: /proc shows it.
bool can_link_later(int fd) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  struct stat by_proc {}, by_fd {};
  return stat(path, &by_proc) == 0 && fstat(fd, &by_fd) == 0 && same_file(by_proc, by_fd);
}

constexpr mode_t NO_PERMISSIONS = 0;  // until copy_permissions gives them

int create_named(void* context, const char* name) {
  HiddenFile& file = *static_cast<HiddenFile*>(context);
  file.fd.reset(openat(file.folder_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                       NO_PERMISSIONS));
  if (!file.fd.valid()) return errno;
  // Between the create and the flock, another writer's survey may take the
  // new file for abandoned and remove it: then it is made again.
  (void)flock(file.fd.get(), LOCK_EX);  // held by a survey at most: it waits for no one long
  struct stat opened {};
  if (fstat(file.fd.get(), &opened) != 0) return errno;
  if (opened.st_nlink == 0) {
    file.fd.reset(-1);
    return EEXIST;  // a new name, as for a name taken
  }
  return 0;
}

int link_new_name(void* context, const char* name) {
  HiddenFile& file = *static_cast<HiddenFile*>(context);
  return link_open_file(file.fd.get(), file.folder_fd, name);
}

}  // namespace

void HiddenFile::discard() {
  if (has_name()) (void)unlinkat(folder_fd, name.text, 0);  // if it stays, a later survey removes it
  name.text[0] = '\0';
  fd.reset(-1);
  unnamed = false;
}

namespace {

int make_file(int folder_fd, const char* base, const char* mark, HiddenFile& file) {
  file.discard();
  file.folder_fd = folder_fd;
  file.base = base;
  std::snprintf(file.mark, sizeof file.mark, "%s", mark);
  file.fd.reset(openat(folder_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, NO_PERMISSIONS));
  if (file.fd.valid() && can_link_later(file.fd.get())) {
    (void)flock(file.fd.get(), LOCK_EX);  // a file nobody else can open: cannot wait
    file.unnamed = true;
    return 0;
  }
  // No O_TMPFILE here (EOPNOTSUPP, or EISDIR from an old kernel), or no way
  // to link it: a named file from the start.
  file.fd.reset(-1);
  return on_new_hidden_name(base, mark, file.name, create_named, &file);
}

}  // namespace

int make_hidden_file(int folder_fd, const char* base, const char* mark, int like, HiddenFile& file) {
  if (int error = make_file(folder_fd, base, mark, file)) return error;
  struct stat like_status {};
  int error = fstat(like, &like_status) == 0 ? copy_permissions(like, like_status, file.fd.get()) : errno;
  if (error != 0) file.discard();
  return error;
}

int give_hidden_name(HiddenFile& file) {
  if (!file.unnamed) return 0;
  int error = on_new_hidden_name(file.base, file.mark, file.name, link_new_name, &file);
  if (error == 0) file.unnamed = false;
  return error;
}

int name_for_good(HiddenFile& file, const char* to) {
  if (int error = give_hidden_name(file)) return error;
  if (renameat(file.folder_fd, file.name.text, file.folder_fd, to) != 0) return errno;
  file.name.text[0] = '\0';
  return 0;
}

// ---- the survey ----

int64_t archive_key(int32_t number, bool compressed) { return int64_t{number} * 2 + (compressed ? 1 : 0); }
int32_t key_number(int64_t key) { return static_cast<int32_t>(key >> 1); }
bool key_compressed(int64_t key) { return (key & 1) != 0; }

const char* key_name(Name& name, const char* base, int64_t key, int32_t up) {
  return name.archive(base, key_number(key) + up, key_compressed(key));
}

ArchiveList::~ArchiveList() { std::free(keys); }

bool ArchiveList::add(int32_t number, bool compressed) {
  if (count == capacity) {
    size_t grown = capacity == 0 ? 16 : capacity * 2;
    void* larger = std::realloc(keys, grown * sizeof *keys);
    if (larger == nullptr) return false;
    keys = static_cast<int64_t*>(larger);
    capacity = grown;
  }
  keys[count++] = archive_key(number, compressed);
  return true;
}

void ArchiveList::remove(size_t i) {
  std::memmove(keys + i, keys + i + 1, (count - i - 1) * sizeof *keys);
  --count;
}

namespace {

enum class Listing { listed, unlistable, failed };

// Removes the hidden file `name` whose maker has gone: nobody holds its flock.
void remove_if_abandoned(int folder_fd, const char* name) {
  UniqueFd left(openat(folder_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat status {};
  // What is not a regular file is none of ours: left as it is. Best
  // effort: one that stays is surveyed again by the next survey.
  if (left.valid() && fstat(left.get(), &status) == 0 && S_ISREG(status.st_mode) &&
      flock(left.get(), LOCK_EX | LOCK_NB) == 0) {
    (void)unlinkat(folder_fd, name, 0);
  }
}

// Whether `name` in the folder is a second name of L.1.
bool names_first_archive(int folder_fd, const char* base, const char* name) {
  Name first;
  return names_one_file(folder_fd, first.archive(base, 1), name);
}

Listing list_folder(int folder_fd, const char* base, int32_t highest, Sweep sweep, Survey& survey) {
  FolderListing folder(folder_fd);
  if (folder.listing == nullptr) return Listing::unlistable;
  bool everything = sweep == Sweep::everything;
  errno = 0;
  while (struct dirent* entry = readdir(folder.listing)) {
    const char* name = entry->d_name;
    bool copy = is_hidden(name, base, COPY_MARK);
    bool mark = is_hidden(name, base, NOT_EMPTIED_MARK);
    bool aside = is_hidden(name, base, ASIDE_MARK);
    bool gzip = is_hidden(name, base, GZIP_MARK);
    if (copy || mark || aside || gzip) {
      if (gzip) {
        remove_if_abandoned(folder_fd, name);
      } else if (!everything) {
        // Without the lock, a rotation may be working on it.
      } else if (mark && !survey.not_emptied && names_first_archive(folder_fd, base, name)) {
        survey.not_emptied = true;
        std::snprintf(survey.not_emptied_mark.text, sizeof survey.not_emptied_mark.text, "%s", name);
      } else {
        survey.interrupted |= copy;
        (void)unlinkat(folder_fd, name, 0);  // best effort: it only takes space
      }
      errno = 0;  // what readdir reports is all that counts here
    } else if (bool compressed = false; int32_t number = archive_number(name, base, highest, compressed)) {
      if (compressed && number == 1) continue;  // L.1 stays plain: not ours
      if (!survey.present.add(number, compressed)) return Listing::failed;
    }
  }
  return errno == 0 ? Listing::listed : Listing::failed;
}

bool probe_folder(int folder_fd, const char* base, int32_t highest, Survey& survey) {
  for (int32_t n = 1; n <= highest; ++n) {
    bool plain = archive_there(folder_fd, base, n, false);
    bool compressed = n > 1 && archive_there(folder_fd, base, n, true);
    if (!plain && !compressed && n > 1) return true;
    if ((plain && !survey.present.add(n, false)) || (compressed && !survey.present.add(n, true))) return false;
  }
  return true;
}

int ascending(const void* a, const void* b) {
  int64_t left = *static_cast<const int64_t*>(a);
  int64_t right = *static_cast<const int64_t*>(b);
  return left < right ? -1 : left > right ? 1 : 0;
}

// An archive in both forms, left by a compression killed between naming its
// result and removing the plain one, is left in one. The list is sorted, so
// the two forms of a number are neighbours, plain first.
void keep_one_form_each(int folder_fd, const char* base, ArchiveList& present) {
  size_t kept = 0;
  for (size_t i = 0; i < present.count; ++i) {
    if (i + 1 < present.count && present.number(i + 1) == present.number(i)) {
      Name plain, compressed;
      bool whole = gzip_file_whole(folder_fd, compressed.archive(base, present.number(i), true),
                                   plain.archive(base, present.number(i)));
      // Best effort: a form that stays is moved as this one is, and surveyed
      // again by the next rotation.
      (void)unlinkat(folder_fd, whole ? plain.text : compressed.text, 0);
      present.keys[kept++] = present.keys[whole ? i + 1 : i];
      ++i;
      continue;
    }
    present.keys[kept++] = present.keys[i];
  }
  present.count = kept;
}

}  // namespace

int survey_folder(int folder_fd, const char* base, int32_t highest, Sweep sweep, Survey& survey) {
  switch (list_folder(folder_fd, base, highest, sweep, survey)) {
    case Listing::listed:
      break;
    case Listing::unlistable:
      if (!probe_folder(folder_fd, base, highest, survey)) return ENOMEM;
      break;
    case Listing::failed:
      return errno != 0 ? errno : ENOMEM;
  }
  if (survey.present.count > 1) {
    std::qsort(survey.present.keys, survey.present.count, sizeof *survey.present.keys, ascending);
    if (sweep == Sweep::everything) keep_one_form_each(folder_fd, base, survey.present);
  }
  return 0;
}

int32_t find_plain_archive(int folder_fd, const char* base, int32_t highest, const struct stat& held) {
  Survey survey;
  if (survey_folder(folder_fd, base, highest, Sweep::abandoned, survey) != 0) return 0;
  for (size_t i = 0; i < survey.present.count; ++i) {
    int64_t key = survey.present.keys[i];
    struct stat named {};
    if (key_number(key) >= 2 && !key_compressed(key) && archive_there(folder_fd, base, key_number(key), false, &named) &&
        same_file(named, held)) {
      return key_number(key);
    }
  }
  return 0;
}
