#include "folder_survey.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <unistd.h>
#include <zlib.h>

namespace {

constexpr size_t INFLATE_BLOCK_BYTES = 256 * 1024;

// The most that gzip's deflate makes of `length` bytes: stored blocks, a
// header and a trailer (zlib's deflateBound, rounded up).
off_t deflate_bound(off_t length) { return length + (length >> 10) + 64; }

uint32_t little_endian(const unsigned char* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 | static_cast<uint32_t>(bytes[2]) << 16 |
         static_cast<uint32_t>(bytes[3]) << 24;
}

}  // namespace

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

bool gzip_file_whole(int folder_fd, const char* gz_name, const char* plain_name, int64_t* may_inflate) {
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
  if (may_inflate != nullptr) {
    if (plain_status.st_size > *may_inflate) return false;
    *may_inflate -= plain_status.st_size;
  }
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

// Removes the hidden file `name` whose maker has gone: nobody holds its
// flock. True when removed.
bool remove_if_abandoned(int folder_fd, const char* name) {
  UniqueFd left(openat(folder_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat status {};
  // What is not a regular file is none of ours: left as it is. Best
  // effort: one that stays is surveyed again by the next survey.
  return left.valid() && fstat(left.get(), &status) == 0 && S_ISREG(status.st_mode) &&
         flock(left.get(), LOCK_EX | LOCK_NB) == 0 && unlinkat(folder_fd, name, 0) == 0;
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
        (void)remove_if_abandoned(folder_fd, name);
      } else if (!everything) {
        // Without the lock, a rotation may be working on it.
      } else if (mark && !survey.not_emptied && names_first_archive(folder_fd, base, name)) {
        survey.not_emptied = true;
        std::snprintf(survey.not_emptied_mark.text, sizeof survey.not_emptied_mark.text, "%s", name);
      } else if (copy || mark) {
        // A copy under way, and its mark, are flocked by their maker: ours,
        // or another writer's that holds another file named L (whose lock
        // ours does not exclude). Only what a rotation that died left goes.
        survey.interrupted |= remove_if_abandoned(folder_fd, name) && copy;
      } else {
        (void)unlinkat(folder_fd, name, 0);  // the oldest a rotation set aside: best effort, it only takes space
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
  int64_t may_inflate = PAIR_CHECK_BYTES;  // the lock is held
  for (size_t i = 0; i < present.count; ++i) {
    if (i + 1 < present.count && present.number(i + 1) == present.number(i)) {
      Name plain, compressed;
      bool whole = gzip_file_whole(folder_fd, compressed.archive(base, present.number(i), true),
                                   plain.archive(base, present.number(i)), &may_inflate);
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
