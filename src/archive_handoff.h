// Each new archive handed on (-p PROGRAM): the rotation that this process
// made gives its own copy, open read-only at its start, taken before
// anything could move it, so that no later shift, compression, removal or
// file put at L.1 changes what the program reads; a thread of its own then
// runs `/bin/sh -c PROGRAM` on it, with the archive as standard input,
// standard output and error this process's standard error, no other
// descriptor of ours, every signal at its default and none blocked, in a
// process group of its own, and LOGCYCLE_ARCHIVE and LOGCYCLE_LOG in its
// environment. The pump never waits for a program.
//
// One program at a time: archives made meanwhile wait in the list of what
// this process holds (held_archives.h), at most COUNT - 1 of them; one more
// drops the oldest waiting, and so does a rotation or a removal for room
// that takes a waiting one's name. A program that fails (another status
// than 0, a signal, or no start) is said once per run of failures and not
// run again. The input's end waits for the waiting archives and the running
// program; a stop waits for neither: the running program goes on, and the
// waiting archives are said and dropped.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "file_ops.h"
#include "held_archives.h"

// The thread that runs the programs, and what it shares with the pump under
// the mutex: whether an archive came, whether a program runs, and the quit.
// The archives waiting are the list's (`held`) until the thread takes one,
// which it owns then until the program has started.
struct ArchiveHandoff {
  ArchiveHandoff() = default;
  ~ArchiveHandoff();  // ended first
  ArchiveHandoff(const ArchiveHandoff&) = delete;
  ArchiveHandoff& operator=(const ArchiveHandoff&) = delete;

  // Set before the thread starts, then read-only.
  const char* program = nullptr;
  std::string archive_path;       // L.1 as given: named in the environment and the messages
  char** environment = nullptr;   // this process's, with LOGCYCLE_ARCHIVE and LOGCYCLE_LOG
  std::string archive_variable;   // "LOGCYCLE_ARCHIVE=..."
  std::string log_variable;       // "LOGCYCLE_LOG=..."
  size_t most_waiting = 0;        // COUNT - 1
  HeldArchives* held = nullptr;   // the writer's, which outlives the thread
  UniqueFd quit_event;            // readable once the thread is to quit
  bool running = false;
  pthread_t thread{};

  std::mutex mutex;  // taken before the list's, never after
  std::condition_variable wake;       // for the thread: an archive came, or quit
  std::condition_variable pump_wake;  // for the pump: a program ended
  bool busy = false;  // a program runs, or is being started
  bool quit = false;
  bool failure_said = false;  // the thread's own: once per run of failures
};

// Starts the thread that runs `program` on each archive of the live log
// `log_path` (as given), keeping `keep_count` files, the archives waiting
// kept in `held`; false when it cannot be had (then no archive is handed on,
// said once).
bool start_handoff(ArchiveHandoff& handoff, const char* program, const char* log_path, int32_t keep_count,
                   HeldArchives& held);

// On the pump's thread, right after a rotation of this process made L.1 at
// `made_at`: the rotation's copy, `archive`, open read-only at its start, is
// taken into the list of those waiting, dropping the oldest waiting when
// COUNT - 1 wait. Where the rotation could not open its copy so
// (`open_error`), that is said. Never waits for a program.
void hand_on_archive(ArchiveHandoff& handoff, UniqueFd& archive, int open_error, uint32_t made_at);

// Whether nothing waits and no program runs; waits up to `most_ms` for it.
bool await_handoff_idle(ArchiveHandoff& handoff, long most_ms);

// Ends the thread without waiting for a program: one that runs goes on,
// and the archives still waiting are said ("Not processed: N archives")
// and closed.
void end_handoff(ArchiveHandoff& handoff);
