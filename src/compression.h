// The compression (-z): the archives from L.2 on kept as gzip files, L.k.gz,
// made off the line's path. A thread of its own, at the lowest CPU
// priority, compresses each plain archive into a hidden file in the log's
// folder, which has no name until it is whole and flushed (.L.gz.XXXXXX
// then), and hands it to the pump. The thread keeps the archive open, with
// its flock, until the pump has named the result or dropped it: so no other
// file can take the archive's identity meanwhile, and no other writer
// compresses it too. The pump names the result L.k.gz under the live log's
// lock, where the file at L.k is that open archive (a rotation may have
// moved it up; dropped, it is nowhere), and removes the plain name; the
// thread then closes the archive, so that the disk's work of freeing it is
// done off the pump's thread, but where the disk is short of room: then the
// pump closes it at once.
//
// A kill at any step leaves each archive whole, in one form or both: a later
// rotation leaves it in one, and a later survey removes a hidden file whose
// maker has gone. A compression leaves the disk's last room
// (LEAST_ROOM_LEFT) to the live log: where it would take it, it gives up,
// drops its result, and says so once; it is tried again after the next
// rotation.
#pragma once

#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "folder_survey.h"
#include "held_archives.h"
#include "hidden_files.h"
#include "file_ops.h"

constexpr int GZIP_LEVEL = 6;  // gzip's default
constexpr int64_t LEAST_ROOM_LEFT = 32 * 1024 * 1024;  // or an eighth of a smaller disk

// A compressed archive on its way: the plain archive, held open with its
// flock, and the result, whole and flushed under its hidden name. Dropped,
// the result goes and the archive stays as it is.
struct Compressed {
  UniqueFd archive;  // the plain archive, flocked
  struct stat archive_status {};
  HiddenFile result;
};

// Compresses the plain archive L.`number` into `compressed`; false, with
// errno's reason in `error` (0 when the archive was not there, another
// process was compressing it, or `give_up` said so), when no result was
// made. `give_up` is asked between blocks.
bool compress_archive(int folder_fd, const char* base, int32_t number, Compressed& compressed, int& error,
                      bool (*give_up)(void*) = nullptr, void* context = nullptr);

// With the live log's lock held, in the folder `folder_fd`: names the
// result L.k.gz, where L.k (among L.2 to L.(keep_count - 1)) is the archive
// held, and removes the plain name. True when named; else (the archive
// dropped by a rotation, or the rename failed) the result is dropped.
bool name_compressed(int folder_fd, const char* base, int32_t keep_count, Compressed& compressed);

// The plain archives to compress, L.2 to L.(keep_count - 1), ascending, at
// most `most` of them (gaps allowed); hidden files of compressions whose
// maker has gone are removed on the way. Returns how many were found.
size_t plain_archives(int folder_fd, const char* base, int32_t keep_count, int32_t* numbers, size_t most);

// The thread that compresses, and what it shares with the pump, under the
// mutex: a pass asked for, whether one is under way, the result waiting to
// be named, and the quit. The thread owns its descriptor of the folder and
// every result, which it closes; the pump owns the live log and its lock,
// under which it names a result, through its own descriptor of the folder.
struct Compressor {
  Compressor() = default;
  ~Compressor() = default;  // ended first
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  // Set before the thread starts, then read-only.
  UniqueFd folder_fd;  // its own descriptor of the log's folder
  const char* base = nullptr;
  int32_t keep_count = 0;
  pthread_t pump{};
  bool running = false;
  pthread_t thread{};

  // The plain archive that the thread holds open is in the writer's list
  // of what this process holds, while it does, so that a removal for room
  // has it let go first (held_archives.h).
  HeldArchives* held = nullptr;

  std::mutex mutex;  // taken before the list's, never after
  std::condition_variable wake;       // for the thread: a pass asked for, the result taken, or quit
  std::condition_variable pump_wake;  // for the pump: a result made, or a pass over
  bool pass_asked = true;  // a pass at start: turning -z on compresses what is there
  bool in_pass = false;
  bool quit = false;
  bool naming = false;      // the pump names `ready`: the thread may not take it back
  // Made, waiting for the pump to name it. Set and cleared under the mutex;
  // atomic so that the pump reads it, once a batch, without taking it.
  std::atomic<Compressed*> ready{nullptr};
};

// Starts the thread, which compresses what is there at once, the archive it
// holds told to `held`; false when it cannot be had (then nothing is
// compressed).
bool start_compressor(Compressor& compressor, int folder_fd, const char* base, int32_t keep_count,
                      HeldArchives& held);

// After a rotation: another pass, once the one under way is done.
void ask_to_compress(Compressor& compressor);

// On the pump's thread: whether a result waits to be named, and naming it
// in `folder_fd` with the lock held; the result goes back to the thread.
bool compression_ready(Compressor& compressor);
void name_ready_compression(Compressor& compressor, int folder_fd);

// What the pump found, waiting at the input's end until every archive is
// compressed: a result to name, the work done (nothing asked for or under
// way), or neither yet within `most_ms`.
enum class CompressorState { result_ready, done, working };
CompressorState await_compressor(Compressor& compressor, long most_ms);

// Ends the thread: a compression under way is given up, and a result not
// yet named is dropped, hidden file and all; the plain archives stay.
void end_compressor(Compressor& compressor);
