// What this process holds open of the log's archives: the one the
// compression reads (-z), those waiting for -p's program, and the one that
// program runs on. An archive held frees none of its blocks when its name is
// removed, until its holder lets it go; so the room rule asks here what a
// removal would free, and lets go itself of what only waits. One list, shared
// by the pump (rotations, the room rule), the compression thread and the
// hand-off thread, under its own mutex, which is taken last: never while
// waiting for anything else. The list owns the descriptors of the archives
// that wait; the hand-off thread takes them in turn.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

enum class Holder { compression, waiting, running };

struct HeldArchive {
  dev_t device = 0;
  ino_t inode = 0;
  Holder holder = Holder::waiting;
  uint32_t made_at = 0;  // waiting and running: the second the rotation made it in (real time)
  int fd = -1;           // waiting: the list's own, read-only, at the start
  bool let_go_asked = false;  // compression: a removal wants its blocks
};

struct HeldArchives {
  HeldArchives() = default;
  ~HeldArchives();  // closes what still waits
  HeldArchives(const HeldArchives&) = delete;
  HeldArchives& operator=(const HeldArchives&) = delete;

  std::mutex mutex;
  std::condition_variable let_go;  // an archive left the list
  HeldArchive* entries = nullptr;  // in the order they came: the oldest waiting first
  size_t count = 0;
  std::atomic<uint64_t> changes{0};  // an archive came or left: counted, for who waits for a change
  size_t capacity = 0;  // grown as needed: where no memory is had, a hold is not taken
};

// A compression holds the archive of `status`; and lets go of it.
void hold_for_compression(HeldArchives& list, const struct stat& status);
// Whether `holder` holds the archive of `status`.
bool held_by(HeldArchives& list, Holder holder, const struct stat& status);
// Whether a removal asked the compression to let the archive go.
bool let_go_asked(HeldArchives& list, const struct stat& status);
void let_go_of_compressed(HeldArchives& list, const struct stat& status);

// A new archive waits for the program: the list takes `fd` (read-only, at
// its start). When `most_waiting` wait already, the oldest of them goes
// first, closed and said ("Not processed: ..."). False, with `fd` closed and
// the archive said, when the list has no room.
bool add_waiting(HeldArchives& list, int fd, uint32_t made_at, size_t most_waiting);

// The oldest waiting archive, which the hand-off thread now runs the program
// on: its descriptor is the caller's, and the list holds it as running until
// end_running. False when none waits.
bool take_oldest_waiting(HeldArchives& list, int& fd, uint32_t& made_at);
void end_running(HeldArchives& list);

// How many archives wait, and whether a program runs on one.
size_t waiting_count(HeldArchives& list);
bool program_running(HeldArchives& list);

// Drops every archive that waits, closed; returns how many.
size_t drop_all_waiting(HeldArchives& list);

// Removing the name of an archive frees none of its blocks while the
// program runs on it (held_by Holder::running); else all of them once its
// holders here let it go, which let_go_for_removal makes them do (after the
// name is gone): a waiting one is dropped at once and said, a compression
// is asked and waited for.
void let_go_for_removal(HeldArchives& list, const struct stat& status);

// A rotation dropped the archive of `status`: where it waits, it is dropped
// at once and said. (A compression of it sees its name gone by itself.)
void drop_waiting_on(HeldArchives& list, const struct stat& status);

// Where room is short: the waiting archives whose every name is gone
// (another writer's rotation dropped them) are dropped, oldest first, each
// said; returns the bytes that frees.
int64_t drop_nameless_waiting(HeldArchives& list);

// "YYYY-MM-DDTHH:MM:SSZ" for `seconds` since the epoch, in UTC, into `text`
// (at least 21 bytes).
void utc_time_text(uint32_t seconds, char* text, size_t size);
