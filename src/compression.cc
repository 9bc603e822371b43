#include "compression.h"

#include <cerrno>
#include <chrono>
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
#include "wake_ups.h"

namespace {

constexpr size_t BLOCK_BYTES = 256 * 1024;
constexpr size_t MOST_PER_PASS = 4096;  // the rest in the next pass
constexpr int LOWEST_PRIORITY = 19;

std::unique_ptr<char[]> new_block() { return std::unique_ptr<char[]>(new (std::nothrow) char[BLOCK_BYTES]); }

// Whether writing `bytes` more would leave the disk less than its last room.
bool takes_last_room(int fd, size_t bytes) {
  struct statvfs disk {};
  if (fstatvfs(fd, &disk) != 0) return false;  // cannot tell: the write tells
  int64_t total = static_cast<int64_t>(disk.f_blocks) * static_cast<int64_t>(disk.f_frsize);
  int64_t free = static_cast<int64_t>(disk.f_bavail) * static_cast<int64_t>(disk.f_frsize);
  int64_t least = total / 8 < LEAST_ROOM_LEFT ? total / 8 : LEAST_ROOM_LEFT;
  return free - static_cast<int64_t>(bytes) < least;
}

bool has_holes(int fd, const struct stat& status) {
  off_t hole = lseek(fd, 0, SEEK_HOLE);  // the size where there is none, or the file system cannot tell
  // Back to the start, where the compression reads; a descriptor that took
  // the first seek takes this one.
  (void)lseek(fd, 0, SEEK_SET);
  return hole >= 0 && hole < status.st_size;
}

int write_out(int fd, const char* bytes, size_t length) {
  if (takes_last_room(fd, length)) return ENOSPC;
  return write_all(fd, bytes, length);
}

// Deflates `from` into `to` as one gzip member.
int deflate_file(int from, int to, bool (*give_up)(void*), void* context, bool& gave_up) {
  std::unique_ptr<char[]> in = new_block(), out = new_block();
  if (!in || !out) return ENOMEM;
  z_stream stream {};
  if (deflateInit2(&stream, GZIP_LEVEL, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return ENOMEM;
  int error = 0;
  for (int flush = Z_NO_FLUSH; flush != Z_FINISH && error == 0;) {
    if (give_up != nullptr && give_up(context)) {
      gave_up = true;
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

bool compress_archive(int folder_fd, const char* base, int32_t number, Compressed& compressed, int& error,
                      bool (*give_up)(void*), void* context) {
  error = 0;
  Name plain;
  compressed.archive.reset(
      openat(folder_fd, plain.archive(base, number), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  int archive = compressed.archive.get();
  if (archive < 0) {
    if (errno != ENOENT && errno != ELOOP) error = errno;  // moved on meanwhile, or a link: not ours
    return false;
  }
  struct stat& status = compressed.archive_status;
  if (fstat(archive, &status) != 0) {
    error = errno;
    return false;
  }
  // Not a regular file, one with holes (a sparse file, which no rotation
  // makes: its holes would cost the compression as much as its bytes), or
  // another writer compresses it: left alone.
  if (!S_ISREG(status.st_mode) || has_holes(archive, status) || flock(archive, LOCK_EX | LOCK_NB) != 0) {
    compressed.archive.reset(-1);
    return false;
  }
  HiddenFile& result = compressed.result;
  // With the archive's permissions, which are the live log's, from its first byte.
  if ((error = make_hidden_file(folder_fd, base, GZIP_MARK, archive, result)) != 0) return false;
  bool gave_up = false;
  error = deflate_file(archive, result.fd.get(), give_up, context, gave_up);
  if (error == 0 && !gave_up) {
    int fd = result.fd.get();
    struct timespec times[2] = {status.st_atim, status.st_mtim};
    if (futimens(fd, times) != 0 || fdatasync(fd) != 0) error = errno;
  }
  if (error == 0 && !gave_up) error = give_hidden_name(result);
  if (error != 0 || gave_up) {
    result.discard();
    compressed.archive.reset(-1);
    return false;
  }
  return true;
}

bool name_compressed(int folder_fd, const char* base, int32_t keep_count, Compressed& compressed) {
  int32_t number = find_plain_archive(folder_fd, base, keep_count - 1, compressed.archive_status);
  Name plain, gzipped;
  int error = number == 0 ? ENOENT : name_for_good(compressed.result, gzipped.archive(base, number, true));
  // Never onto another archive: a compressed form there already stands,
  // and where it is whole, of this very archive (a compression killed
  // before it removed the plain one), the plain one goes as it would have.
  bool there_already = error == EEXIST && gzip_file_whole(folder_fd, gzipped.text, plain.archive(base, number));
  if (error != 0) {
    compressed.result.discard();  // dropped by a rotation; or the plain archive stays, and a later pass tries again
    if (!there_already) return false;
  }
  // Only now, with the compressed one named: should we die before, both
  // stay. The archive is still open, so this only removes a name: its
  // close frees it (name_ready_compression's, at once).
  (void)unlinkat(folder_fd, plain.archive(base, number), 0);  // if it stays, a later rotation removes it
  (void)fsync(folder_fd);  // best effort: some file systems, or an O_PATH folder, cannot
  return true;
}

size_t plain_archives(int folder_fd, const char* base, int32_t keep_count, int32_t* numbers, size_t most) {
  Survey survey;
  if (survey_folder(folder_fd, base, keep_count - 1, Sweep::abandoned, survey) != 0) return 0;
  size_t found = 0;
  for (size_t i = 0; i < survey.present.count && found < most; ++i) {
    int64_t key = survey.present.keys[i];
    if (key_number(key) >= 2 && !key_compressed(key)) numbers[found++] = key_number(key);
  }
  return found;
}

namespace {

bool quit_asked(void* context) {
  Compressor& compressor = *static_cast<Compressor*>(context);
  std::lock_guard lock(compressor.mutex);
  return compressor.quit;
}

// A compression under way, asked between its blocks whether to give up.
struct UnderWay {
  Compressor& compressor;
  Compressed& compressed;
  bool holding = false;  // told to the list
};

// Whether the archive under compression is wanted back: removed meanwhile
// (another writer made room; its blocks are freed once we let it go), or
// asked for by a removal of ours.
bool archive_wanted_back(Compressor& compressor, const Compressed& compressed) {
  struct stat now {};
  return (fstat(compressed.archive.get(), &now) == 0 && now.st_nlink == 0) ||
         let_go_asked(*compressor.held, compressed.archive_status);
}

// Asked first once the archive is open and flocked: from then on until
// let_archive_go, the list tells that the thread holds it.
bool quit_or_drop_asked(void* context) {
  UnderWay& under_way = *static_cast<UnderWay*>(context);
  Compressor& compressor = under_way.compressor;
  if (!under_way.holding) {
    hold_for_compression(*compressor.held, under_way.compressed.archive_status);
    under_way.holding = true;
  }
  if (quit_asked(&compressor)) return true;
  return archive_wanted_back(compressor, under_way.compressed);
}

// The thread has closed the archive: a removal waits no more.
void let_archive_go(Compressor& compressor, UnderWay& under_way) {
  if (under_way.holding) let_go_of_compressed(*compressor.held, under_way.compressed.archive_status);
  under_way.holding = false;
}

// Hands `compressed` to the pump and waits until it has named it or dropped
// it; false when the pump quits meanwhile. The thread closes it either way.
bool hand_to_pump(Compressor& compressor, Compressed* compressed) {
  {
    std::lock_guard lock(compressor.mutex);
    if (compressor.quit) return false;
    compressor.ready = compressed;
  }
  compressor.pump_wake.notify_one();
  wake_pump(compressor.pump);
  std::unique_lock lock(compressor.mutex);
  // The pump may wait long for the lock that another writer holds, while
  // that writer removes the archive to make room: taken back then, so
  // that its blocks are freed.
  constexpr auto REMOVAL_LOOK = std::chrono::milliseconds(10);
  while (!compressor.wake.wait_for(lock, REMOVAL_LOOK, [&] { return compressor.quit || compressor.ready == nullptr; })) {
    if (!compressor.naming && archive_wanted_back(compressor, *compressed)) break;
  }
  compressor.ready = nullptr;
  return !compressor.quit;
}

void end_pass(Compressor& compressor) {
  {
    std::lock_guard lock(compressor.mutex);
    compressor.in_pass = false;
  }
  compressor.pump_wake.notify_one();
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
      compressor.in_pass = true;
    }
    size_t count = plain_archives(compressor.folder_fd.get(), compressor.base, compressor.keep_count, numbers.get(),
                                  MOST_PER_PASS);
    for (size_t i = 0; i < count && going; ++i) {
      std::unique_ptr<Compressed> compressed(new (std::nothrow) Compressed);
      if (!compressed) {
        report.failed(ENOMEM);
        break;  // tried again after the next rotation
      }
      int error = 0;
      UnderWay under_way{compressor, *compressed};
      bool made = compress_archive(compressor.folder_fd.get(), compressor.base, numbers[i], *compressed, error,
                                   quit_or_drop_asked, &under_way);
      if (made) {
        report.succeeded();
        going = hand_to_pump(compressor, compressed.get());
      }
      compressed->archive.reset(-1);  // closed: its blocks are free once it has no name
      compressed->result.discard();
      let_archive_go(compressor, under_way);
      compressed.reset();
      if (!made && error != 0) {
        report.failed(error);
        break;  // tried again after the next rotation
      }
      going = going && !quit_asked(&compressor);
    }
    end_pass(compressor);
  }
  end_pass(compressor);
  return nullptr;
}

}  // namespace

bool start_compressor(Compressor& compressor, int folder_fd, const char* base, int32_t keep_count,
                      HeldArchives& held) {
  compressor.folder_fd.reset(fcntl(folder_fd, F_DUPFD_CLOEXEC, 0));
  if (!compressor.folder_fd.valid()) return false;
  compressor.base = base;
  compressor.keep_count = keep_count;
  compressor.held = &held;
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

namespace {

// Whether the disk has less room free than twice `archive` takes: the next
// rotation's copy may need its blocks.
bool short_of_room(int folder_fd, const struct stat& archive) {
  struct statvfs disk {};
  if (fstatvfs(folder_fd, &disk) != 0) return true;  // cannot tell: freed at once
  int64_t free = static_cast<int64_t>(disk.f_bavail) * static_cast<int64_t>(disk.f_frsize);
  return free < 2 * static_cast<int64_t>(archive.st_blocks) * 512;
}

}  // namespace

bool compression_ready(Compressor& compressor) { return compressor.ready.load(std::memory_order_relaxed) != nullptr; }

void name_ready_compression(Compressor& compressor, int folder_fd) {
  // The thread waits until `ready` is cleared, so the result stays ours
  // once claimed.
  Compressed* compressed = nullptr;
  {
    std::lock_guard lock(compressor.mutex);
    compressed = compressor.ready.load();
    if (compressed == nullptr) return;
    compressor.naming = true;
  }
  (void)name_compressed(folder_fd, compressor.base, compressor.keep_count, *compressed);
  // A plain archive without a name holds its blocks while open. Where the
  // disk is short of them, they are freed now, not when the thread runs
  // next (at the lowest priority, on a busy machine, that may be late).
  if (short_of_room(folder_fd, compressed->archive_status)) compressed->archive.reset(-1);
  {
    std::lock_guard lock(compressor.mutex);
    compressor.ready = nullptr;
    compressor.naming = false;
  }
  compressor.wake.notify_one();
}

CompressorState await_compressor(Compressor& compressor, long most_ms) {
  if (!compressor.running) return CompressorState::done;
  std::unique_lock lock(compressor.mutex);
  auto state = [&] {
    if (compressor.ready != nullptr) return CompressorState::result_ready;
    if (!compressor.pass_asked && !compressor.in_pass) return CompressorState::done;
    return CompressorState::working;
  };
  (void)compressor.pump_wake.wait_for(lock, std::chrono::milliseconds(most_ms),
                                      [&] { return state() != CompressorState::working; });
  return state();
}

void end_compressor(Compressor& compressor) {
  if (!compressor.running) return;
  {
    std::lock_guard lock(compressor.mutex);
    compressor.quit = true;
  }
  compressor.wake.notify_one();
  (void)pthread_join(compressor.thread, nullptr);  // a joinable thread of ours: cannot fail
  compressor.running = false;
}
