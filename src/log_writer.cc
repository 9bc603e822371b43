#include "log_writer.h"

#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>

#include "archive_names.h"
#include "messages.h"

namespace {

// How often a wait at the input's end looks whether a stop has come.
constexpr long LOOK_AT_STOP_MS = 100;

// The length of the line that begins the `length` bytes at `bytes`, its
// newline included; all of them for a line that goes on in a later batch.
size_t line_length(const char* bytes, size_t length) {
  const void* newline = std::memchr(bytes, '\n', length);
  return newline == nullptr ? length : static_cast<size_t>(static_cast<const char*>(newline) - bytes) + 1;
}

// With the lock held, after a status read: a live log found smaller than it
// was (emptied by a rotation, ours or another writer's), or seen under the
// lock for the first time, settles the mark of a rotation that a kill cut
// short.
void settle_mark_if_due(LogWriter& writer) {
  LiveLog& live = writer.live;
  if (!writer.turn.held || (!live.found_smaller && writer.mark_settled)) return;
  settle_cut_rotation(live.folder.get(), live.base.c_str(), live.size);
  live.found_smaller = false;
  writer.mark_settled = true;
}

// Takes the live log's lock, unless it is kept from the last batch, and
// makes sure the file held is LOG. `until_stop`: for what a stop need not
// wait for; false when a stop signal ended the wait.
bool take_lock(LogWriter& writer, const Now& now, bool until_stop = false) {
  if (!take_turn(writer.turn, writer.live, now, writer.hand_over, until_stop)) return false;
  settle_mark_if_due(writer);
  return true;
}

// Before a rotation, with the lock held: LOG looked up once more, and taken
// on, locked and checked, when it came to mean another file.
LiveName confirm_live_name(LogWriter& writer, const Now& now) {
  LiveName name = confirm_name(writer.live);
  if (name == LiveName::switched) {
    (void)take_turn_on_switched_file(writer.turn, writer.live, now, writer.hand_over);
    settle_mark_if_due(writer);
  }
  return name;
}

bool over_size(const LogWriter& writer) {
  int32_t limit = writer.config.size_threshold;
  return limit > 0 && writer.live.size > limit;
}

// A write failed for want of `wanted` bytes: archives give way, L.1 kept;
// where none can, a live log past its size rotates, once while writes fail,
// so that its copy takes the room of older lines. A live log past its size
// rotates once room is made too, so that it never grows far past it.
bool make_room(LogWriter& writer, size_t wanted) {
  // A look that found no room, with no archive come or gone since (the
  // folder's change time) and nothing of ours let go: this one would find
  // none either, and a disk that stays full costs a write a line.
  struct stat folder {};
  bool seen = fstat(writer.live.folder.get(), &folder) == 0;
  uint64_t held_changes = writer.held.changes.load();
  if (writer.room_looked_in_vain && seen && folder.st_ctim.tv_sec == writer.folder_changed_then.tv_sec &&
      folder.st_ctim.tv_nsec == writer.folder_changed_then.tv_nsec && held_changes == writer.held_changes_then) {
    return false;
  }
  bool made = make_room_for_lines(writer.rotation, static_cast<int64_t>(wanted)) > 0;
  if (over_size(writer) && (made || !writer.rotated_for_room)) {
    writer.rotated_for_room = true;
    made = rotate_live_log(writer, RotationCause::room, writer.clock()) || made;
  }
  writer.room_looked_in_vain = !made && seen;
  writer.folder_changed_then = folder.st_ctim;
  writer.held_changes_then = held_changes;
  return made;
}

// Appends lines; a write that lacks room comes back, and the writer makes
// room, or rotates, before the rest goes out.
void append(LogWriter& writer, const char* bytes, size_t length) {
  while (length > 0) {
    Appended appended = append_lines(writer.live, bytes, length);
    bytes += appended.done;
    length -= appended.done;
    if (appended.room_wanted == 0) return;
    if (!make_room(writer, appended.room_wanted)) lose_torn_line(writer.live, appended.error);
  }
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
void foresee_failing_rotations(LogWriter& writer) {
  std::string why;
  if (!writer.live.fd.valid() || writer.config.keep_count <= 1 || folder_takes_rotations(writer.live, why)) return;
  say("Rotations will fail: %s: %s", folder_of(writer.config.log_path).c_str(), why.c_str());
}

// Whether a compressed archive waits to be named. LOG is made at the first
// line: until then, there is no lock to name it under. A stop names none:
// the plain archive stays for the next run.
bool compression_to_name(LogWriter& writer, bool stopping) {
  return compression_ready(writer.compressor) && writer.live.fd.valid() && !stopping;
}

// Names a compressed archive that waits, under the lock; a stop signal
// ends a wait for the lock.
void name_compression_if_ready(LogWriter& writer, bool stopping) {
  if (!compression_to_name(writer, stopping)) return;
  if (writer.hand_over.call != nullptr) writer.hand_over.call(writer.hand_over.context);
  Now now = writer.clock();
  if (take_lock(writer, now, true)) name_ready_compression(writer.compressor, writer.live.folder.get());
  end_batch(writer.turn, writer.live, now, 0);
}

// A rotation that SIGALRM asked for at `requested_ns`: at once, under the
// lock. LOG is made at the first line, but another writer (another reader
// of a shared input) may have made it before ours: then it is rotated too.
void rotate_as_asked(LogWriter& writer, long long requested_ns) {
  Now now = writer.clock();
  if (!writer.live.fd.valid() && !open_if_made(writer.live, now.seconds)) return;  // nothing to rotate yet
  if (!take_lock(writer, now)) return;  // a stop ended the wait: no rotation
  if (confirm_live_name(writer, now) != LiveName::lost && writer.turn.held) {
    (void)rotate_live_log(writer, RotationCause::asked, now, requested_ns);
  }
  end_batch(writer.turn, writer.live, writer.clock(), 0);
}

}  // namespace

LogWriter::LogWriter(const RotationConfig& given, Clock pump_clock, const BeforeWaiting& pump_hand_over)
    : config(given), clock(pump_clock), hand_over(pump_hand_over), live(given.log_path), trigger(given) {
  turn.clock = pump_clock;
}

LogWriter::~LogWriter() {
  end_compressor(compressor);
  end_handoff(handoff);
  let_lock_go(turn, live);
}

bool start_writer(LogWriter& writer, const Now& now, std::string& why) {
  if (!open_at_start(writer.live, now.seconds, why)) return false;
  if (!archive_names_fit(writer.live.folder.get(), writer.live.base.c_str(), writer.config.keep_count,
                         writer.config.compress, why)) {
    why.insert(0, ": ").insert(0, writer.config.log_path);
    return false;
  }
  RotationContext& rotation = writer.rotation;
  rotation.folder_fd = writer.live.folder.get();
  rotation.base = writer.live.base.c_str();
  rotation.keep_count = writer.config.keep_count;
  rotation.held = &writer.held;
  foresee_failing_rotations(writer);
  // With fewer than three files kept there is no L.2 to compress.
  if (writer.config.compress && writer.config.keep_count > 2) {
    (void)start_compressor(writer.compressor, writer.live.folder.get(), writer.live.base.c_str(),
                           writer.config.keep_count, writer.held);  // if not, nothing is compressed
  }
  if (writer.config.program != nullptr && writer.config.keep_count > 1) {
    (void)start_handoff(writer.handoff, writer.config.program, writer.config.log_path, writer.config.keep_count,
                        writer.held);  // if not, said
  }
  return true;
}

void keep_lock_between_batches(LogWriter& writer) {
  (void)allow_keeping_lock(writer.turn);  // if not, the lock is let go after every batch
}

bool rotate_live_log(LogWriter& writer, RotationCause cause, const Now& now, long long requested_ns) {
  LiveLog& live = writer.live;
  // The copy and its flush take a while: the thread reads meanwhile.
  if (writer.hand_over.call != nullptr) writer.hand_over.call(writer.hand_over.context);
  end_turn_for_rotation(writer.turn);
  // One asked for is stamped with the second it is made in: the lock may
  // have been waited for across a boundary.
  Now decided = cause == RotationCause::asked ? writer.clock() : now;
  RotationPlan plan =
      plan_rotation(writer.trigger, live.folder.get(), live.base.c_str(), cause, decided, live.size, requested_ns);
  bool made = false;
  if (plan.go) {
    RotationMade rotation = rotate_logs(writer.rotation, live.fd.get(), &plan.stamp);
    rotation_done(writer.trigger, plan, rotation.error, decided);
    made = rotation.made && rotation.error == 0;
    // The very file the rotation made goes to -p's program, whatever is
    // at L.1 by now.
    if (made) {
      hand_on_archive(writer.handoff, rotation.copy, rotation.copy_error, static_cast<uint32_t>(plan.stamp.tv_sec));
    }
  }
  // A rotation of ours removes its own mark; one found smaller otherwise is
  // settled at the next take of the lock.
  reread_status(live);
  ask_to_compress(writer.compressor);
  return made;
}

namespace {

// Where the first piece of the `length` bytes at `bytes` ends: before the
// first line from `from` on that finds a rotation due, the live log grown
// by the lines before it; `length` where none does. The rules decide on
// `read_now`.
size_t next_cut(LogWriter& writer, const char* bytes, size_t length, size_t from, const Now& read_now) {
  const int64_t size = writer.live.size;
  // A rotation is due at most as the live log grows, so when none is due
  // before the last byte, none is due before any line: one write.
  if (from >= length || !rotation_due(writer.trigger, read_now, size + static_cast<int64_t>(length) - 1)) {
    return length;
  }
  for (size_t at = from; at < length; at += line_length(bytes + at, length - at)) {
    if (rotation_due(writer.trigger, read_now, size + static_cast<int64_t>(at))) return at;
  }
  return length;
}

}  // namespace

BatchOutcome write_batch(LogWriter& writer, const char* bytes, size_t length, uint32_t read_at, const Now& now) {
  LiveLog& live = writer.live;
  const Now read_now{read_at, now.ms};
  const size_t batch_length = length;
  if (!writer.started) {
    if (writer.config.period_seconds != 0) start_period(writer.trigger, read_at);
    if (!open_for_first_line(live, now.seconds, writer.why_not_made)) return BatchOutcome::log_not_made;
    writer.started = true;
  }
  if (live.lines_lost == 0) writer.rotated_for_room = writer.room_looked_in_vain = false;
  // The zone's file is read with no lock held: a lock kept from the last
  // batch is let go within its turn, and the look waits for the next.
  if (!writer.turn.held) look_at_local_zone(writer.trigger, read_at);
  if (!take_lock(writer, now)) return BatchOutcome::lock_given_up;
  // The cut points: the first line after start is never checked, and the
  // line a rotation falls before is checked once.
  size_t from = writer.past_first_line ? 0 : line_length(bytes, length);
  writer.past_first_line = true;
  size_t cut = next_cut(writer, bytes, length, from, read_now);
  // Whatever a rotation empties must still be LOG: look it up once more, and
  // decide again on the file found.
  if (cut < length) {
    LiveName name = confirm_live_name(writer, now);
    if (!writer.turn.held) return BatchOutcome::lock_given_up;  // the wait for the file switched to
    if (name == LiveName::switched) cut = next_cut(writer, bytes, length, from, read_now);
    if (name == LiveName::lost) cut = length;
  }
  // The pieces, a rotation between each two: still due once the piece is
  // written, as a rotation for room on the way may have emptied the live
  // log already.
  while (cut < length) {
    append(writer, bytes, cut);
    if (rotation_due(writer.trigger, read_now, live.size)) (void)rotate_live_log(writer, RotationCause::line, read_now);
    bytes += cut;
    length -= cut;
    cut = next_cut(writer, bytes, length, line_length(bytes, length), read_now);
  }
  append(writer, bytes, length);
  // A write to a slow disk takes a while too: a turn is over by the time
  // the batch was written, not when it came.
  end_batch(writer.turn, live, writer.clock(), batch_length);
  return BatchOutcome::written;
}

void between_batches(LogWriter& writer, const Requests& requests) {
  if (requests.rotate_now_ns != 0) rotate_as_asked(writer, requests.rotate_now_ns);
  name_compression_if_ready(writer, requests.stopping);
  // A read that the turn's timer broke off comes back with nothing: the
  // turn has its decision.
  end_batch(writer.turn, writer.live, writer.clock(), 0);
}

bool has_chores(LogWriter& writer, const Requests& requests) {
  return requests.rotate_now_ns != 0 || compression_to_name(writer, requests.stopping);
}

void finish_compressions(LogWriter& writer, bool (*stopping)()) {
  if (!writer.live.fd.valid()) return;  // no live log: no lock to name them under
  let_go(writer);  // nobody waits for us while we wait
  ask_to_compress(writer.compressor);
  while (!stopping()) {
    CompressorState state = await_compressor(writer.compressor, LOOK_AT_STOP_MS);
    if (state == CompressorState::done) return;
    if (state == CompressorState::result_ready) {
      name_compression_if_ready(writer, false);
      let_go(writer);
    }
  }
}

void finish_handoffs(LogWriter& writer, bool (*stopping)()) {
  if (!writer.live.fd.valid()) return;  // no live log: no archive made
  let_go(writer);                       // nobody waits for us while we wait
  while (!stopping() && !await_handoff_idle(writer.handoff, LOOK_AT_STOP_MS)) {
  }
}

void let_go(LogWriter& writer) { let_lock_go(writer.turn, writer.live); }

void stop_watching_name(LogWriter& writer) { unwatch_live_name(writer.live); }

void finish_writing(LogWriter& writer) {
  end_compressor(writer.compressor);
  end_handoff(writer.handoff);
  let_go(writer);
  finish_appending(writer.live);
}
