#include "compression.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zlib.h>

#include "messages.h"
#include "signals.h"

namespace {

constexpr size_t BLOCK_BYTES = 256 * 1024;
constexpr size_t MOST_PER_PASS = 4096;  // the rest in the next pass
constexpr int LOWEST_PRIORITY = 19;

std::unique_ptr<char[]> new_block() { return std::unique_ptr<char[]>(new (std::nothrow) char[BLOCK_BYTES]); }

uint32_t little_endian(const unsigned char* bytes) {
  return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// Whether writing `bytes` more would leave the disk less than its last room.
bool takes_last_room(int fd, size_t bytes) {
  struct statvfs disk {};
  if (fstatvfs(fd, &disk) != 0) return false;  // cannot tell: the write tells
  int64_t total = static_cast<int64_t>(disk.f_blocks) * static_cast<int64_t>(disk.f_frsize);
  int64_t free = static_cast<int64_t>(disk.f_bavail) * static_cast<int64_t>(disk.f_frsize);
  int64_t least = total / 8 < LEAST_ROOM_LEFT ? total / 8 : LEAST_ROOM_LEFT;
  return free - static_cast<int64_t>(bytes) < least;
}

int write_out(int fd, const char* bytes, size_t length) {
  if (takes_last_room(fd, length)) return ENOSPC;
  return write_all(fd, bytes, length);
}

// Creates the hidden file, new, and takes its flock, which shows that its
// maker lives.
int create_hidden(int folder_fd, const char* base, Compressed& result) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[SUFFIX_LENGTH + 1];
    random_suffix(suffix);
    result.hidden_fd.reset(openat(folder_fd, result.hidden.hidden(base, GZIP_MARK, suffix),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (result.hidden_fd.valid()) {
      result.folder_fd = folder_fd;
      (void)flock(result.hidden_fd.get(), LOCK_EX);  // a new file nobody else locks: cannot wait
      return 0;
    }
    if (errno != EEXIST) break;
  }
  result.hidden.text[0] = '\0';
  return errno;
}

// Deflates `from` into `to` as one gzip member.
int deflate_file(int from, int to, bool (*cut_short)(void*), void* context, bool& stopped) {
  std::unique_ptr<char[]> in = new_block(), out = new_block();
  if (!in || !out) return ENOMEM;
  z_stream stream {};
  if (deflateInit2(&stream, GZIP_LEVEL, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return ENOMEM;
  int error = 0;
  for (int flush = Z_NO_FLUSH; flush != Z_FINISH && error == 0;) {
    if (cut_short != nullptr && cut_short(context)) {
      stopped = true;
      break;
    }
    ssize_t got = read(from, in.get(), BLOCK_BYTES);
    if (got < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    flush = got == 0 ? Z_FINISH : Z_NO_FLUSH;
    stream.next_in = reinterpret_cast<Bytef*>(in.get());
    stream.avail_in = static_cast<uInt>(got);
    do {
      stream.next_out = reinterpret_cast<Bytef*>(out.get());
      stream.avail_out = BLOCK_BYTES;
      (void)deflate(&stream, flush);  // with room and input given, only Z_OK or Z_STREAM_END
      size_t made = BLOCK_BYTES - stream.avail_out;
      if (made > 0) error = write_out(to, out.get(), made);
    } while (error == 0 && stream.avail_out == 0);
  }
  (void)deflateEnd(&stream);  // frees its memory; the outcome is known already
  return error;
}

}  // namespace

void remove_if_abandoned(int folder_fd, const char* name) {
  UniqueFd left(openat(folder_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // Best effort: one that stays is looked at again by the next pass.
  if (left.valid() && flock(left.get(), LOCK_EX | LOCK_NB) == 0) (void)unlinkat(folder_fd, name, 0);
}

void Compressed::discard() {
  if (hidden.text[0] == '\0') return;
  (void)unlinkat(folder_fd, hidden.text, 0);  // if it stays, a later compression removes it
  hidden.text[0] = '\0';
  hidden_fd.reset(-1);
}

bool gzip_file_holds(int folder_fd, const char* gz_name, const char* plain_name) {
  UniqueFd gz(openat(folder_fd, gz_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  UniqueFd plain(openat(folder_fd, plain_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat gz_status {}, plain_status {};
  if (!gz.valid() || !plain.valid() || fstat(gz.get(), &gz_status) != 0 || fstat(plain.get(), &plain_status) != 0 ||
      !S_ISREG(gz_status.st_mode) || !S_ISREG(plain_status.st_mode) || gz_status.st_size < 20) {
    return false;
  }
  unsigned char trailer[8];
  if (pread(gz.get(), trailer, sizeof trailer, gz_status.st_size - 8) != 8) return false;
  if (little_endian(trailer + 4) != static_cast<uint32_t>(plain_status.st_size)) return false;
  std::unique_ptr<char[]> block = new_block();
  if (!block) return false;
  uLong crc = crc32(0, nullptr, 0);
  for (ssize_t got; (got = read(plain.get(), block.get(), BLOCK_BYTES)) != 0;) {
    if (got < 0) return false;
    crc = crc32(crc, reinterpret_cast<const Bytef*>(block.get()), static_cast<uInt>(got));
  }
  return crc == little_endian(trailer);
}

bool compress_archive(int folder_fd, const char* base, int32_t number, Compressed& result, int& error,
                      bool (*cut_short)(void*), void* context) {
  error = 0;
  Name plain;
  UniqueFd archive(openat(folder_fd, plain.archive(base, number), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!archive.valid()) {
    if (errno != ENOENT && errno != ELOOP) error = errno;  // moved on meanwhile, or a link: not ours
    return false;
  }
  struct stat status {};
  if (fstat(archive.get(), &status) != 0) {
    error = errno;
    return false;
  }
  // Not a regular file, or another writer compresses it: left alone.
  if (!S_ISREG(status.st_mode) || flock(archive.get(), LOCK_EX | LOCK_NB) != 0) return false;
  if ((error = create_hidden(folder_fd, base, result)) != 0) return false;
  bool stopped = false;
  error = deflate_file(archive.get(), result.hidden_fd.get(), cut_short, context, stopped);
  if (error == 0 && !stopped) {
    int fd = result.hidden_fd.get();
    // As a normal user the owner cannot be given, and the file stays ours.
    (void)fchown(fd, status.st_uid, status.st_gid);
    struct timespec times[2] = {status.st_atim, status.st_mtim};
    if (fchmod(fd, status.st_mode & 07777) != 0 || futimens(fd, times) != 0 || fdatasync(fd) != 0) error = errno;
  }
  if (error != 0 || stopped) {
    result.discard();
    return false;
  }
  result.archive = status;
  return true;
}

void name_compressed(const char* base, int32_t keep_count, Compressed& result) {
  int folder_fd = result.folder_fd;
  int32_t found = 0;
  auto is_the_archive = [&](const struct stat& named) {
    return named.st_dev == result.archive.st_dev && named.st_ino == result.archive.st_ino;
  };
  struct stat named {};
  FolderListing folder(folder_fd);
  if (folder.listing != nullptr) {
    while (struct dirent* entry = readdir(folder.listing)) {
      bool compressed = false;
      int32_t number = archive_number(entry->d_name, base, keep_count - 1, compressed);
      if (number >= 2 && !compressed && entry->d_ino == result.archive.st_ino &&
          archive_there(folder_fd, base, number, false, &named) && is_the_archive(named)) {
        found = number;
        break;
      }
    }
  } else {
    // Seen one by one, the archives are the gap-free run from L.2.
    for (int32_t number = 2; number < keep_count && found == 0; ++number) {
      if (archive_there(folder_fd, base, number, false, &named)) {
        if (is_the_archive(named)) found = number;
      } else if (!archive_there(folder_fd, base, number, true)) {
        break;
      }
    }
  }
  if (found == 0) {
    result.discard();  // dropped by a rotation, or compressed by another writer
    return;
  }
  Name plain, compressed;
  if (renameat(folder_fd, result.hidden.text, folder_fd, compressed.archive(base, found, true)) != 0) {
    result.discard();  // the plain archive stays; a later pass tries again
    return;
  }
  result.hidden.text[0] = '\0';
  result.hidden_fd.reset(-1);
  // Only now, with the compressed one named: should we die before, both stay.
  (void)unlinkat(folder_fd, plain.archive(base, found), 0);  // if it stays, a later rotation removes it
  (void)fsync(folder_fd);  // best effort: some file systems, or an O_PATH folder, cannot
}

size_t plain_archives(int folder_fd, const char* base, int32_t keep_count, int32_t* numbers, size_t most) {
  size_t found = 0;
  FolderListing folder(folder_fd);
  if (folder.listing == nullptr) {
    // Seen one by one, the archives are the gap-free run from L.2.
    for (int32_t number = 2; number < keep_count && found < most; ++number) {
      if (archive_there(folder_fd, base, number, false)) {
        numbers[found++] = number;
      } else if (!archive_there(folder_fd, base, number, true)) {
        break;
      }
    }
    return found;
  }
  while (struct dirent* entry = readdir(folder.listing)) {
    bool compressed = false;
    int32_t number = archive_number(entry->d_name, base, keep_count - 1, compressed);
    if (number >= 2 && !compressed && found < most) numbers[found++] = number;
    if (is_hidden(entry->d_name, base, GZIP_MARK)) remove_if_abandoned(folder_fd, entry->d_name);
  }
  std::qsort(numbers, found, sizeof *numbers, [](const void* a, const void* b) {
    int32_t left = *static_cast<const int32_t*>(a), right = *static_cast<const int32_t*>(b);
    return left < right ? -1 : left > right ? 1 : 0;
  });
  return found;
}

namespace {

bool quit_asked(void* context) {
  Compressor& compressor = *static_cast<Compressor*>(context);
  std::lock_guard lock(compressor.mutex);
  return compressor.quit;
}

// Hands `result` to the pump and waits until it has named it; false when
// the pump quits meanwhile (then the pump drops it).
bool hand_to_pump(Compressor& compressor, Compressed* result) {
  {
    std::lock_guard lock(compressor.mutex);
    if (compressor.quit) {
      delete result;
      return false;
    }
    compressor.ready = result;
  }
  wake_pump(compressor.pump);
  std::unique_lock lock(compressor.mutex);
  compressor.wake.wait(lock, [&] { return compressor.quit || compressor.ready == nullptr; });
  return !compressor.quit;
}

void* compressor_body(void* argument) {
  Compressor& compressor = *static_cast<Compressor*>(argument);
  // The lines come first: this thread runs only where the CPU has nothing
  // better to do. A failure leaves it at the pump's priority.
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), LOWEST_PRIORITY);
  FailureReport report{"Problem compressing log file"};
  std::unique_ptr<int32_t[]> numbers(new (std::nothrow) int32_t[MOST_PER_PASS]);
  for (bool going = numbers != nullptr; going;) {
    {
      std::unique_lock lock(compressor.mutex);
      compressor.wake.wait(lock, [&] { return compressor.quit || compressor.pass_asked; });
      if (compressor.quit) break;
      compressor.pass_asked = false;
    }
    size_t count = plain_archives(compressor.folder_fd.get(), compressor.base, compressor.keep_count, numbers.get(),
                                  MOST_PER_PASS);
    for (size_t i = 0; i < count && going; ++i) {
      std::unique_ptr<Compressed> result(new (std::nothrow) Compressed);
      int error = result ? 0 : ENOMEM;
      if (result && compress_archive(compressor.folder_fd.get(), compressor.base, numbers[i], *result, error,
                                     quit_asked, &compressor)) {
        report.succeeded();
        going = hand_to_pump(compressor, result.release());
      } else if (error != 0) {
        report.failed(error);
        break;  // tried again after the next rotation
      }
      going = going && !quit_asked(&compressor);
    }
  }
  return nullptr;
}

}  // namespace

bool start_compressor(Compressor& compressor, int folder_fd, const char* base, int32_t keep_count) {
  compressor.folder_fd.reset(fcntl(folder_fd, F_DUPFD_CLOEXEC, 0));
  if (!compressor.folder_fd.valid()) return false;
  compressor.base = base;
  compressor.keep_count = keep_count;
  compressor.pump = pthread_self();
  compressor.running = start_thread_without_signals(compressor.thread, 0, compressor_body, &compressor);
  return compressor.running;
}

void ask_to_compress(Compressor& compressor) {
  if (!compressor.running) return;
  {
    std::lock_guard lock(compressor.mutex);
    compressor.pass_asked = true;
  }
  compressor.wake.notify_one();
}

bool compression_ready(Compressor& compressor) { return compressor.ready.load(std::memory_order_relaxed) != nullptr; }

void name_ready_compression(Compressor& compressor) {
  Compressed* result = nullptr;
  {
    std::lock_guard lock(compressor.mutex);
    result = compressor.ready.exchange(nullptr);
  }
  if (result != nullptr) {
    name_compressed(compressor.base, compressor.keep_count, *result);
    delete result;
  }
  compressor.wake.notify_one();
}

void stop_compressor(Compressor& compressor) {
  if (!compressor.running) return;
  {
    std::lock_guard lock(compressor.mutex);
    compressor.quit = true;
  }
  compressor.wake.notify_one();
  (void)pthread_join(compressor.thread, nullptr);  // a joinable thread of ours: cannot fail
  compressor.running = false;
  delete compressor.ready.exchange(nullptr);  // made and not named: its hidden file goes
}
