#include "line_pump.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive_handoff.h"
#include "compression.h"
#include "read_ahead.h"
#include "rotate_now_request.h"
#include "rotation_trigger.h"
#include "signals.h"
#include "live_log.h"
#include "lock_turn.h"
#include "messages.h"
#include "name_watch.h"
#include "numbered_rotation.h"

namespace {

struct Pump {
  Pump(const RotationConfig& config, Clock clock, ReadAhead& input)
      : config(config), clock(clock), input(input), trigger(config), live(config.log_path) {}

  const RotationConfig& config;
  Clock clock;
  ReadAhead& input;
  bool started = false;          // the first batch has come
  bool past_first_line = false;  // the first line after start is never checked
  std::string why_not_opened;
  RotationTrigger trigger;
  LiveLog live;
  LockTurn turn;
  Compressor compressor;  // running with -z
  // A second stop signal ended a wait for a read lock: the lines read and
  // not written are told as the pump ends.
  bool gave_up_lock = false;
  ArchiveHandoff handoff;  // running with -p
};

// A burst that comes faster than even the reader takes it waits in the pipe.
constexpr int INPUT_PIPE_SIZE = 1 << 20;  // the kernel's default ceiling

void widen_input_pipe(int fd) {
  // Not a pipe, or a ceiling set lower: the pipe stays as it is.
  (void)fcntl(fd, F_SETPIPE_SZ, INPUT_PIPE_SIZE);
}

bool takes_write_lock(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
}

// The length of the line that begins the `length` bytes at `bytes`, its
// newline included; all of them for a line that goes on in a later batch.
size_t line_length(const char* bytes, size_t length) {
  const void* newline = std::memchr(bytes, '\n', length);
  return newline == nullptr ? length : static_cast<size_t>(static_cast<const char*>(newline) - bytes) + 1;
}

// Before a wait for another writer's lock: the thread reads meanwhile.
void hand_over_reading_before_waiting(void* pump) { hand_over_reading(static_cast<Pump*>(pump)->input); }

BeforeWaiting reading_handed_over(Pump& pump) { return BeforeWaiting{hand_over_reading_before_waiting, &pump}; }

// With the lock held: a live log found smaller than it was, or first seen,
// settles the mark of a rotation that a kill cut short.
void settle_mark_if_shrank(LiveLog& live) {
  if (!live.shrank) return;
  settle_cut_rotation(live.folder.get(), live.base.c_str(), live.size);
  live.shrank = false;
}

// Takes the live log's lock for a batch, unless it is kept from the last
// one, and makes sure the file held is LOG. `until_stop`: for what a stop
// need not wait for; false when a stop signal ended the wait.
bool take_lock(Pump& pump, const Now& now, bool until_stop = false) {
  if (!take_turn(pump.turn, pump.live, now, reading_handed_over(pump), until_stop)) return false;
  settle_mark_if_shrank(pump.live);
  return true;
}

// Before a rotation, with the lock held: LOG looked up once more, and taken
// on, locked and checked, when it came to mean another file.
LiveName confirm_live_name(Pump& pump, const Now& now) {
  LiveName name = confirm_name(pump.live);
  if (name == LiveName::switched) take_turn_on_switched_file(pump.turn, pump.live, now, reading_handed_over(pump));
  settle_mark_if_shrank(pump.live);
  return name;
}

// Ends a batch, or a read that the turn's timer broke off (`length` 0), as
// the lock's turn decides at `now`.
void end_batch(Pump& pump, const Now& now, size_t length) { end_batch_turn(pump.turn, pump.live, now, length); }

// Lets the lock go where the pump may wait long: nobody waits for it then.
void let_lock_go(Pump& pump) { let_turn_go(pump.turn, pump.live); }

// Right after a rotation, with the lock still held: the L.1 that this
// process made, if it made one, goes to -p's program.
void hand_on_new_archive(Pump& pump, bool made, uint32_t now) {
  if (made) hand_on_archive(pump.handoff, pump.live.folder.get(), pump.live.base.c_str(), now);
}

// Appends a batch with the live log locked, rotating before each line that
// finds the log due, as a line-by-line pump would; so an archive ends at a
// line end. The size is exact, as nobody else may append while the lock is
// held. The rules decide on the second the lines were read in, so that lines
// read before a boundary go before its rotation however long the lock was
// waited for.
bool append_batch(Pump& pump, const Batch& batch, const Now& now) {
  LiveLog& live = pump.live;
  if (!take_lock(pump, now)) return false;
  const Now read_now{batch.read_at, now.ms};
  // A rotation is due at most as the batch grows, so when none is due
  // before the last byte, none is due before any line: one write.
  auto may_rotate = [&] {
    return !pump.past_first_line ||
           rotation_due(pump.trigger, read_now, live.size + static_cast<int64_t>(batch.length) - 1);
  };
  bool split_at_lines = may_rotate();
  // Whatever a rotation empties must still be LOG: look it up once more, and
  // decide again on the file found.
  if (split_at_lines && pump.past_first_line) {
    LiveName name = confirm_live_name(pump, now);
    if (name == LiveName::switched) split_at_lines = may_rotate();
    if (name == LiveName::lost) split_at_lines = false;
    if (!live.may_append) return false;  // the wait for the file switched to ended without its lock
  }
  const char* queued = batch.bytes;
  size_t queued_length = 0;
  const char* next = batch.bytes;
  size_t left = batch.length;
  while (split_at_lines && left > 0) {
    if (pump.past_first_line && rotation_due(pump.trigger, read_now, live.size + static_cast<int64_t>(queued_length))) {
      append_lines(live, queued, queued_length);
      // The copy and its flush take a while: the thread reads meanwhile.
      hand_over_reading(pump.input);
      end_turn_for_rotation(pump.turn);
      bool made = rotate(pump.trigger, live.folder.get(), live.base.c_str(), live.fd.get(), read_now);
      hand_on_new_archive(pump, made, read_now.seconds);
      reread_size(live);
      settle_mark_if_shrank(live);
      ask_to_compress(pump.compressor);
      queued = next;
      queued_length = 0;
    }
    pump.past_first_line = true;
    size_t line = line_length(next, left);
    queued_length += line;
    next += line;
    left -= line;
  }
  pump.past_first_line = true;
  append_lines(live, queued, queued_length + left);
  // A write to a slow disk takes a while too: a turn is over by the time
  // the batch was written, not when it came.
  end_batch(pump, pump.clock(), batch.length);
  return true;
}

// A rotation that SIGALRM asked for: at once, between batches, under the
// lock, with the thread reading while it copies.
void rotate_if_asked(Pump& pump) {
  if (!rotation_requested()) return;
  long long requested_ns = take_rotation_request();
  LiveLog& live = pump.live;
  if (!live.fd.valid()) return;  // LOG is made at the first line: nothing to rotate yet
  Now now = pump.clock();
  if (!take_lock(pump, now)) return;  // a stop ended the wait: no rotation
  if (confirm_live_name(pump, now) != LiveName::lost && pump.live.may_append) {
    hand_over_reading(pump.input);
    end_turn_for_rotation(pump.turn);
    // Stamped with the second it is made in: the lock may have been waited
    // for across a boundary.
    now = pump.clock();
    bool made = rotate_now(pump.trigger, live.folder.get(), live.base.c_str(), live.fd.get(), live.size,
                           requested_ns, now.seconds);
    hand_on_new_archive(pump, made, now.seconds);
    reread_size(live);
    settle_mark_if_shrank(live);
    ask_to_compress(pump.compressor);
  }
  end_batch(pump, pump.clock(), 0);
}

// Whether a compressed archive waits to be named. LOG is made at the first
// line: until then, there is no lock to name it under. A stop names none:
// the plain archive stays for the next run.
bool compression_to_name(Pump& pump) {
  return compression_ready(pump.compressor) && pump.live.fd.valid() && stop_so_far().count == 0;
}

// Names a compressed archive that waits: under the lock, between batches,
// with the thread reading meanwhile. A stop signal ends a wait for the lock.
void name_compression_if_ready(Pump& pump) {
  if (!compression_to_name(pump)) return;
  hand_over_reading(pump.input);
  Now now = pump.clock();
  if (take_lock(pump, now, true)) name_ready_compression(pump.compressor, pump.live.folder.get());
  end_batch(pump, now, 0);
}

// At the input's end: every archive from L.2 on is compressed, and named,
// before we go. A stop signal ends it at once.
void finish_compressions(Pump& pump) {
  if (!pump.live.fd.valid()) return;  // no live log: no lock to name them under
  let_lock_go(pump);  // nobody waits for us while we wait
  ask_to_compress(pump.compressor);
  while (stop_so_far().count == 0) {
    CompressorState state = await_compressor(pump.compressor, STOP_TICK_MS);
    if (state == CompressorState::done) return;
    if (state == CompressorState::result_ready) {
      name_compression_if_ready(pump);
      let_lock_go(pump);
    }
  }
}

// At the input's end: every archive handed on is processed before we go.
// A stop signal ends the wait at once; the running program goes on.
void finish_handoffs(Pump& pump) {
  if (!pump.live.fd.valid()) return;  // no live log: no archive made
  let_lock_go(pump);                  // nobody waits for us while we wait
  while (stop_so_far().count == 0 && !await_handoff_idle(pump.handoff, STOP_TICK_MS)) {
  }
}

// Whether the pump, waiting for the thread's reads, has something else to do.
bool pump_has_work(void* context) {
  Pump& pump = *static_cast<Pump*>(context);
  return rotation_requested() || compression_to_name(pump);
}

// The lines of a batch, the last one counted though unfinished.
unsigned long long lines_in(const Batch& batch) {
  unsigned long long lines = 0;
  for (const char* at = batch.bytes; const void* newline = std::memchr(at, '\n', batch.bytes + batch.length - at);) {
    at = static_cast<const char*>(newline) + 1;
    ++lines;
  }
  return lines + (batch.bytes[batch.length - 1] != '\n' ? 1 : 0);
}

// Once the pump gave up the lock, and nothing reads any more: tells how
// many lines are left in the queue, not written.
void tell_lines_not_written(Pump& pump) {
  unsigned long long lines = 0;
  for (Batch batch; (batch = take_batch(pump.input)).length > 0;) {
    lines += lines_in(batch);
    batch_done(pump.input, batch);
  }
  say("Stopped waiting for the lock on %s: %llu %s not written", pump.config.log_path, lines,
      lines == 1 ? "line" : "lines");
}

// Opens the live log at the first batch, then appends; false when it cannot
// be opened, or a second stop signal ended a wait for a read lock.
bool deliver(Pump& pump, const Batch& batch) {
  Now now = pump.clock();  // for the lock's turn and the name's look-up
  if (!pump.started) {
    if (pump.config.period_seconds != 0) start_period(pump.trigger, batch.read_at);
    if (!open_for_first_line(pump.live, now.seconds, pump.why_not_opened)) return false;
    pump.started = true;
  }
  if (append_batch(pump, batch, now)) return true;
  pump.gave_up_lock = true;  // the batch stays in the queue, and is counted with the rest
  return false;
}

// Delivers every batch that is ready; false when the live log cannot be
// opened, or the lock was given up.
bool deliver_ready(Pump& pump, bool* delivered = nullptr) {
  for (Batch batch; (batch = take_batch(pump.input)).length > 0;) {
    if (!deliver(pump, batch)) return false;
    batch_done(pump.input, batch);
    if (delivered != nullptr) *delivered = true;
  }
  return true;
}

// Waits for the shared input's lock, which another reader holds, as a
// read waits: a signal breaks the wait off, SIGALRM rotates meanwhile, and
// the stop's rule ends it. False when reading is over.
bool wait_for_input_lock(Pump& pump) {
  for (;;) {
    struct flock lock = whole_file_lock(F_WRLCK);
    // Any failure but a signal's: no lock to be had, and reading goes on
    // unlocked, as on the read end of a pipe.
    if (fcntl(pump.input.fd, F_SETLKW, &lock) == 0 || errno != EINTR) return true;
    if (stop_ends_reading(pump.input)) return false;
    rotate_if_asked(pump);
    name_compression_if_ready(pump);
  }
}

// Shared input: reads and writes in turn, nothing read ahead, and the lock
// let go after every batch. The input is locked only for reading, and from
// the read until what has been read ends at a line end, so that no line is
// split between two readers; the whole lines before that end go out
// meanwhile (the input lock is always taken before the live log's, never
// after). Once what has been read ends at a line end, the input lock is let
// go before the live log's is waited for.
bool pump_in_turn(Pump& pump) {
  ReadAhead& input = pump.input;
  while (input_state(input) == InputState::reading) {
    if (!wait_for_input_lock(pump)) break;
    bool opened = true;
    for (;;) {
      (void)pump_read(input);  // what it brought, or why not, is in the queue
      if (input_state(input) != InputState::reading || ends_at_line_end(input)) break;
      opened = deliver_ready(pump);
      if (!opened) break;
    }
    set_file_lock(input.fd, LockMode::unlock);
    if (!opened || !deliver_ready(pump)) return false;
    rotate_if_asked(pump);
    name_compression_if_ready(pump);
  }
  return true;
}

// The loop: the pump reads while nothing holds it up and writes what came,
// keeping the lock while lines keep coming, as the lock's turn decides.
// Where it may be held up it has handed reading over (a rotation, a wait
// for the lock); then it takes what the thread reads until it has caught
// up.
bool pump_with_reader(Pump& pump) {
  ReadAhead& input = pump.input;
  for (;;) {
    bool delivered = false;
    if (!deliver_ready(pump, &delivered)) return false;
    if (input_state(input) != InputState::reading) return true;
    rotate_if_asked(pump);
    name_compression_if_ready(pump);
    // A read that the turn's timer broke off comes back here with nothing:
    // a batch has had its decision.
    if (!delivered) end_batch(pump, pump.clock(), 0);
    if (pump_read(input)) continue;
    let_lock_go(pump);  // the thread reads: no telling how long the pump waits
    wait_for_reader(input, pump_has_work, &pump);
  }
}

// Shared input: a FIFO or a regular file that others may read too.
bool is_shared_input(int fd) {
  struct stat status {};
  return takes_write_lock(fd) && fstat(fd, &status) == 0 && (S_ISFIFO(status.st_mode) || S_ISREG(status.st_mode));
}

// LOG's folder as given: where the archives go.
std::string folder_of(const char* path) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return ".";
  return slash == path ? "/" : std::string(path, static_cast<size_t>(slash - path));
}

// A live log that is there, in a folder that we may not write in, is
// appended to, but every rotation would fail: said now, so that an empty
// input shows it too.
void foresee_failing_rotations(Pump& pump) {
  std::string why;
  if (!pump.live.fd.valid() || pump.config.keep_count <= 1 || folder_takes_rotations(pump.live, why)) return;
  say("Rotations will fail: %s: %s", folder_of(pump.config.log_path).c_str(), why.c_str());
}

int report_open_failure(const std::string& why) {
  say("Problem opening up log file!");
  say("%s", why.c_str());
  return EXIT_OPEN_FAILED;
}

}  // namespace

int pump_lines(const RotationConfig& config, int input_fd, Clock clock) {
  ReadAhead input(input_fd);
  input.clock = clock;
  Pump pump(config, clock, input);
  pump.turn.clock = clock;
  if (!open_at_start(pump.live, clock().seconds, pump.why_not_opened)) return report_open_failure(pump.why_not_opened);
  foresee_failing_rotations(pump);
  // With fewer than three files kept there is no L.2 to compress.
  if (config.compress && config.keep_count > 2) {
    (void)start_compressor(pump.compressor, pump.live.folder.get(), pump.live.base.c_str(), config.keep_count);
  }
  if (config.program != nullptr && config.keep_count > 1) {
    wait_for_children();
    (void)start_handoff(pump.handoff, config.program, config.log_path, config.keep_count);  // if not, said
  }
  bool shared_input = is_shared_input(input_fd);
  if (shared_input) input.most_per_read = SHARED_READ;
  widen_input_pipe(input_fd);
  (void)catch_wake_ups();            // if not, no timer is had
  (void)catch_name_change_signal();  // if not, no name watch is had
  // Shared input reads nothing ahead; nor does a process that cannot have
  // a second thread.
  bool opened;
  if (!shared_input && start_read_ahead(input)) {
    (void)allow_keeping_lock(pump.turn);  // if not, the lock is let go after every batch
    opened = pump_with_reader(pump);
    unwatch_live_name(pump.live);  // its end takes the kernel a while: begun now
    end_read_ahead(input);
  } else {
    opened = pump_in_turn(pump);
  }
  // The input's end finishes the compressions and the programs; a stop
  // drops them.
  if (opened) {
    finish_compressions(pump);
    finish_handoffs(pump);
  }
  end_compressor(pump.compressor);
  end_handoff(pump.handoff);
  if (pump.gave_up_lock) {
    tell_lines_not_written(pump);
  } else if (!opened) {
    return report_open_failure(pump.why_not_opened);
  }
  let_lock_go(pump);
  finish_appending(pump.live);
  InputState state = input_state(input);
  if (state == InputState::failed) say("Problem reading piped input: %s", std::strerror(input.queue.error));
  int stop = stop_so_far().signal;
  return stop != 0 ? -stop : EXIT_INPUT_DONE;
}

void run_pump(const RotationConfig& config) {
  catch_signals();
  int status = pump_lines(config, 0, system_now);
  if (status < 0) end_by_signal(-status);  // so that the parent sees why
  std::exit(status);
}
