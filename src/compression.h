// The compression (-z): the archives from L.2 on kept as gzip files, L.k.gz,
// made off the line's path. A thread of its own, at the lowest CPU
// priority, compresses each plain archive into a hidden file in the log's
// folder (.L.gz.XXXXXX), flushes it and hands it to the pump, which names it
// L.k.gz under the live log's lock, wherever the archive is by then (a
// rotation may have moved it up), and only then removes the plain archive.
// So no line waits for a compression, no rotation waits for one, and the
// lock is held only to name the result.
//
// A kill at any step leaves each archive whole, in one form or both: a later
// rotation leaves it in one, and a later compression removes a hidden file
// whose maker has gone (its maker holds a flock on it while it works).
// Several writers of one log each hold a flock on the archive they compress,
// so that each is compressed once. A compression leaves the disk's last
// room (LEAST_ROOM_LEFT) to the live log: where it would take it, it stops,
// removes its hidden file, and says so once; it is tried again after the
// next rotation.
#pragma once

#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "archive_names.h"
#include "file_ops.h"

constexpr int GZIP_LEVEL = 6;  // gzip's default
constexpr int64_t LEAST_ROOM_LEFT = 32 * 1024 * 1024;  // or an eighth of a smaller disk

// Whether the gzip file `gz_name` in `folder_fd` holds exactly the bytes of
// `plain_name` there, as its trailer's length and CRC tell.
bool gzip_file_holds(int folder_fd, const char* gz_name, const char* plain_name);

// Removes the hidden file `name` of a compression whose maker has gone:
// nobody holds its flock.
void remove_if_abandoned(int folder_fd, const char* name);

// A compressed archive on its way: the hidden file, whole and flushed, and
// the plain archive it holds, by identity. The hidden file goes with it
// unless named.
struct Compressed {
  Compressed() = default;
  ~Compressed() { discard(); }
  Compressed(const Compressed&) = delete;
  Compressed& operator=(const Compressed&) = delete;
  void discard();

  int folder_fd = -1;
  Name hidden;  // empty: nothing on its way
  UniqueFd hidden_fd;  // holds the flock that shows its maker lives
  struct stat archive {};
};

// Compresses the plain archive L.`number` into `result`; false, with errno's
// reason in `error` (0 when the archive was not there, another process was
// compressing it, or `cut_short` said to stop), when no result was made.
// `cut_short` is asked between blocks.
bool compress_archive(int folder_fd, const char* base, int32_t number, Compressed& result, int& error,
                      bool (*cut_short)(void*) = nullptr, void* context = nullptr);

// With the live log's lock held: names `result` L.k.gz, where k is the
// archive's number now, among L.2 to L.(keep_count - 1), and removes the
// plain archive. Nothing is named when the archive has gone (dropped by a
// rotation, or compressed by another writer).
void name_compressed(const char* base, int32_t keep_count, Compressed& result);

// The plain archives to compress, L.2 to L.(keep_count - 1), ascending, at
// most `most` of them (gaps allowed); hidden files of compressions whose
// maker has gone are removed on the way. Returns how many were found.
size_t plain_archives(int folder_fd, const char* base, int32_t keep_count, int32_t* numbers, size_t most);

// The thread that compresses, and what it shares with the pump, under the
// mutex: a pass asked for, the result waiting to be named, and the quit.
// The thread owns its descriptor of the folder; the pump owns the live log
// and its lock, under which it names the results.
struct Compressor {
  Compressor() = default;
  ~Compressor() = default;  // stopped first
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  // Set before the thread starts, then read-only.
  UniqueFd folder_fd;  // its own descriptor of the log's folder
  const char* base = nullptr;
  int32_t keep_count = 0;
  pthread_t pump{};
  bool running = false;
  pthread_t thread{};

  std::mutex mutex;
  std::condition_variable wake;  // a pass asked for, the result taken, or quit
  bool pass_asked = true;        // a pass at start: turning -z on compresses what is there
  bool quit = false;
  // Made, waiting for the pump to name it. Set and taken under the mutex;
  // atomic so that the pump looks, once a batch, without taking it.
  std::atomic<Compressed*> ready{nullptr};
};

// Starts the thread, which compresses what is there at once; false when it
// cannot be had (then nothing is compressed).
bool start_compressor(Compressor& compressor, int folder_fd, const char* base, int32_t keep_count);

// After a rotation: another pass, once the one under way is done.
void ask_to_compress(Compressor& compressor);

// On the pump's thread: whether a result waits to be named, and naming it,
// with the lock held.
bool compression_ready(Compressor& compressor);
void name_ready_compression(Compressor& compressor);

// Ends the thread: a compression under way is cut short, its hidden file
// removed. A result made and not yet named is dropped, hidden file and all.
void stop_compressor(Compressor& compressor);
