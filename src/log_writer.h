// The writing side: the live log, its lock and turn, the rotation's rules,
// the compressions and the naming of their results. The pump hands it
// batches of lines with the time it read for them, and between batches the
// requests it has seen (a rotation asked for, a stop); the writer reads no
// signal's state itself. Before anything that may hold it up (a rotation's
// copy, a wait for another writer's lock) it calls the pump's hand-over, so
// that reading goes on meanwhile.
//
// Every rotation, whatever asked for it, is carried out by one sequence,
// here and nowhere else (rotate_live_log): reading handed over, the turn
// ended, the trigger's decision (rotation_trigger.h), the files' work
// (numbered_rotation.h), its outcome told back to the trigger, which
// reports it and sets its waits, the new L.1's own copy handed to -p, the
// status read again, the mark of a rotation cut short settled, a
// compression pass asked for. A write that fails for want of room comes
// back here (append_lines returns at the line it tore), and the writer
// makes room, oldest archives first and L.1 kept (make_room_for_lines), or
// where none can be made and the live log is past its size, rotates, so
// that the newest lines are kept; then it appends the rest. What this
// process holds open of the archives (the compression's, -p's) is one
// list, the writer's, which the room rule reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "archive_handoff.h"
#include "clock.h"
#include "compression.h"
#include "held_archives.h"
#include "live_log.h"
#include "lock_turn.h"
#include "numbered_rotation.h"
#include "rotation_config.h"
#include "rotation_trigger.h"

struct LogWriter {
  LogWriter(const RotationConfig& given, Clock pump_clock, const BeforeWaiting& pump_hand_over);
  ~LogWriter();  // the compressor ended, the lock let go
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  const RotationConfig& config;
  Clock clock;             // the pump's, read again where the writer waits
  BeforeWaiting hand_over;  // the pump's: the thread reads from now on
  LiveLog live;
  LockTurn turn;
  RotationTrigger trigger;
  HeldArchives held;          // outlives the two threads below, which tell it what they hold
  RotationContext rotation;   // the rotations' folder, names, buffers and what they said
  Compressor compressor;  // running with -z
  ArchiveHandoff handoff;  // running with -p
  bool started = false;          // the first batch has come: LOG is open
  bool past_first_line = false;  // the first line after start is never checked
  bool mark_settled = false;     // the mark of a cut rotation was settled under the lock once
  bool rotated_for_room = false;  // since writes began to fail: once at most
  // The last look for room found none: the folder and the held list as they
  // were then. Until either changes, another look finds none either.
  bool room_looked_in_vain = false;
  struct timespec folder_changed_then {};
  uint64_t held_changes_then = 0;
  OpenFailure why_not_made;
};

// What the pump saw between batches: a rotation asked for at
// `rotate_now_ns` (0: none), and whether a stop has come.
struct Requests {
  long long rotate_now_ns = 0;
  bool stopping = false;
};

// At start: opens LOG's folder and LOG if there (open_at_start), says when
// rotations will fail, and starts the compressor with -z. False, with the
// reason in `why`, when the live log cannot be opened.
bool start_writer(LogWriter& writer, const Now& now, std::string& why);

// With a thread to read meanwhile: the lock may be kept between batches.
void keep_lock_between_batches(LogWriter& writer);

// Appends a batch whose lines were read in the second `read_at`, with the
// live log locked: first the batch's cut points, the lines before which a
// rotation falls, then the pieces between them, each rotation made at its
// cut, as a line-by-line writer would. The rules decide on `read_at`, so
// that lines read before a boundary go before this writer's rotation for it
// however long the lock was waited for. Another writer's is another matter:
// the lines that this writer read before a boundary while another process
// held the lock across it go after a rotation that another writer made for
// that boundary meanwhile, into the new period's live log, as L.1 never
// changes once named. Then ends the batch as the lock's turn decides, at
// `now` and again once written. At the first batch LOG is made:
// log_not_made when it cannot be (why_not_made says why); lock_given_up
// when a second stop signal ended a wait for a read lock, with nothing
// written.
enum class BatchOutcome { written, log_not_made, lock_given_up };
BatchOutcome write_batch(LogWriter& writer, const char* bytes, size_t length, uint32_t read_at, const Now& now);

// Between batches: a rotation asked for (made even before the first line,
// where another writer has made LOG meanwhile), a compression's result
// named (unless stopping), and the turn's decision for a read that brought
// nothing. `has_chores` tells whether there is any.
void between_batches(LogWriter& writer, const Requests& requests);
bool has_chores(LogWriter& writer, const Requests& requests);

// Carries out a rotation, whatever asked for it, with the lock held: every
// step, in order. True when it made a new L.1.
bool rotate_live_log(LogWriter& writer, RotationCause cause, const Now& now, long long requested_ns = 0);

// At the input's end: every archive from L.2 on is compressed and named
// before we go; `stopping()` ends it at once.
void finish_compressions(LogWriter& writer, bool (*stopping)());

// At the input's end: every archive handed on (-p) is processed before we
// go; `stopping()` ends the wait at once, the running program going on.
void finish_handoffs(LogWriter& writer, bool (*stopping)());

// Lets the lock go, where the pump may wait long.
void let_go(LogWriter& writer);

// Once nothing more will be written: the name watch ended (its end takes
// the kernel a while: begun early), then the compressor, the programs' thread
// (the waiting archives said), the lock, and the count of lines lost told.
void stop_watching_name(LogWriter& writer);
void finish_writing(LogWriter& writer);
