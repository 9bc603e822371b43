// Each new archive handed on (-p PROGRAM): after a rotation that this
// process made, L.1 is opened at once, under the live log's lock, so that
// no later shift, compression or removal changes what the program reads;
// a thread of its own then runs `/bin/sh -c PROGRAM` on it, with the
// archive as standard input, standard output and error this process's
// standard error, no other descriptor of ours, every signal at its default
// and none blocked, in a process group of its own, and LOGCYCLE_ARCHIVE and
// LOGCYCLE_LOG in its environment. The pump never waits for a program.
//
// One program at a time: archives made meanwhile wait, their descriptors
// held, at most COUNT - 1 of them; one more drops the oldest waiting. A
// program that fails (another status than 0, a signal, or no start) is said
// once per run of failures and not run again. The input's end waits for the
// waiting archives and the running program; a stop waits for neither: the
// running program goes on, and the waiting archives are said and dropped.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "file_ops.h"

// An archive waiting for its turn: the open archive and the second it was
// made in (the real time, as the rotation's stamp).
struct WaitingArchive {
  int fd = -1;
  uint32_t made_at = 0;
};

// The thread that runs the programs, and what it shares with the pump under
// the mutex: the archives waiting (a ring), whether a program runs, and the
// quit. The thread owns the archive it runs a program on; the waiting ones
// are the ring's until taken.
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
  UniqueFd quit_event;            // readable once the thread is to quit
  bool running = false;
  pthread_t thread{};

  std::mutex mutex;
  std::condition_variable wake;       // for the thread: an archive waits, or quit
  std::condition_variable pump_wake;  // for the pump: a program ended
  WaitingArchive* waiting = nullptr;  // a ring of `capacity`, grown up to most_waiting
  size_t capacity = 0;
  size_t first = 0;
  size_t count = 0;
  bool busy = false;  // a program runs, or is being started
  bool quit = false;
  bool failure_said = false;  // the thread's own: once per run of failures
};

// "YYYY-MM-DDTHH:MM:SSZ" for `seconds` since the epoch, in UTC, into `text`
// (at least 21 bytes).
void utc_time_text(uint32_t seconds, char* text, size_t size);

// Starts the thread that runs `program` on each archive of the live log
// `log_path` (as given), keeping `keep_count` files; false when it cannot
// be had (then no archive is handed on, said once).
bool start_handoff(ArchiveHandoff& handoff, const char* program, const char* log_path, int32_t keep_count);

// On the pump's thread, with the live log's lock held, right after a
// rotation made L.1 (`base`.1 in `folder_fd`) at `made_at`: opens it and
// puts it in the queue, dropping the oldest waiting when the queue is full.
// Never waits for a program.
void hand_on_archive(ArchiveHandoff& handoff, int folder_fd, const char* base, uint32_t made_at);

// Whether nothing waits and no program runs; waits up to `most_ms` for it.
bool await_handoff_idle(ArchiveHandoff& handoff, long most_ms);

// Ends the thread without waiting for a program: one that runs goes on,
// and the archives still waiting are said ("Not processed: N archives")
// and closed.
void end_handoff(ArchiveHandoff& handoff);
