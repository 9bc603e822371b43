#include "line_pump.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log_writer.h"
#include "messages.h"
#include "name_watch.h"
#include "read_ahead.h"
#include "rotate_now_request.h"
#include "signals.h"

namespace {

struct Pump {
  Pump(const RotationConfig& config, Clock pump_clock, ReadAhead& reading)
      : clock(pump_clock), input(reading), writer(config, pump_clock, BeforeWaiting{hand_over_reading_before, this}) {}

  // Before the writer may be held up (a rotation, a wait for the lock):
  // the thread reads meanwhile.
  static void hand_over_reading_before(void* pump) { hand_over_reading(static_cast<Pump*>(pump)->input); }

  Clock clock;
  ReadAhead& input;
  LogWriter writer;
  // A second stop signal ended a wait for a read lock: the lines read and
  // not written are told as the pump ends.
  bool gave_up_lock = false;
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

bool stopping() { return stop_so_far().count > 0; }

// The requests that the signals have made since the last look.
Requests requests_seen() {
  return Requests{rotation_requested() ? take_rotation_request() : 0, stopping()};
}

// Between batches: what the signals asked for, and the writer's chores.
void between_batches(Pump& pump) { between_batches(pump.writer, requests_seen()); }

// Opens the live log at the first batch, then appends; false when it cannot
// be opened, or a second stop signal ended a wait for a read lock (the batch
// stays in the queue, and is counted with the rest).
bool deliver(Pump& pump, const Batch& batch) {
  // The rules decide on when its lines were read; the lock's turn on now.
  BatchOutcome outcome = write_batch(pump.writer, batch.bytes, batch.length, batch.read_at, pump.clock());
  if (outcome == BatchOutcome::lock_given_up) pump.gave_up_lock = true;
  return outcome == BatchOutcome::written;
}

// The lines of a batch, the last one counted though unfinished.
unsigned long long lines_in(const Batch& batch) {
  unsigned long long lines = 0;
  for (const char* at = batch.bytes; const void* newline = std::memchr(at, '\n', static_cast<size_t>(batch.bytes + batch.length - at));) {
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
    batch_written(pump.input, batch);
  }
  say("Stopped waiting for the lock on %s: %llu %s not written", pump.writer.config.log_path, lines,
      lines == 1 ? "line" : "lines");
}

// Whether the pump, waiting for the thread's reads, has something else to do.
bool pump_has_work(void* context) {
  Pump& pump = *static_cast<Pump*>(context);
  Requests requests{rotation_requested() ? 1 : 0, stopping()};
  return has_chores(pump.writer, requests);
}

// Delivers every batch that is ready; false when the live log cannot be opened.
bool deliver_ready(Pump& pump) {
  for (Batch batch; (batch = take_batch(pump.input)).length > 0;) {
    if (!deliver(pump, batch)) return false;
    batch_written(pump.input, batch);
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
    between_batches(pump);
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
    between_batches(pump);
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
    if (!deliver_ready(pump)) return false;
    if (input_state(input) != InputState::reading) return true;
    between_batches(pump);
    if (pump_read(input)) continue;
    let_go(pump.writer);  // the thread reads: no telling how long the pump waits
    wait_for_reader(input, pump_has_work, &pump);
  }
}

// Shared input: a FIFO or a regular file that others may read too.
bool is_shared_input(int fd) {
  struct stat status {};
  return takes_write_lock(fd) && fstat(fd, &status) == 0 && (S_ISFIFO(status.st_mode) || S_ISREG(status.st_mode));
}

int report_open_failure(const char* why) {
  say("Problem opening up log file!");
  say("%s", why);
  return EXIT_OPEN_FAILED;
}

}  // namespace

int pump_lines(const RotationConfig& config, int input_fd, Clock clock) {
  ReadAhead input(input_fd);
  input.clock = clock;
  Pump pump(config, clock, input);
  LogWriter& writer = pump.writer;
  // What the signals note, the rooms that wait or check read through what
  // the pump hands them: they know no signal.
  input.stop = observe_stop;
  writer.turn.stop = observe_stop;
  writer.live.look_up_asked = take_name_look_up_request;
  bool wake_ups = catch_wake_ups();  // if not, no timer is had
  // If not, no name watch is had: every batch reads the status.
  if (catch_name_change_signal()) writer.live.names.changes_signalled = name_change_signals;
  if (config.program != nullptr) wait_for_children();
  if (std::string why; !start_writer(writer, clock(), why)) return report_open_failure(why.c_str());
  bool shared_input = is_shared_input(input_fd);
  if (shared_input) input.most_per_read = SHARED_READ;
  widen_input_pipe(input_fd);
  // Shared input reads nothing ahead; nor does a process that cannot have
  // a second thread.
  bool opened;
  if (!shared_input && start_read_ahead(input)) {
    if (wake_ups) keep_lock_between_batches(writer);  // else the lock is let go after every batch
    opened = pump_with_reader(pump);
    stop_watching_name(writer);  // its end takes the kernel a while: begun now
    end_read_ahead(input);
  } else {
    opened = pump_in_turn(pump);
  }
  // The input's end finishes the compressions and the programs; a stop
  // drops them.
  if (opened) {
    finish_compressions(writer, stopping);
    finish_handoffs(writer, stopping);
  }
  finish_writing(writer);
  if (pump.gave_up_lock) {
    tell_lines_not_written(pump);
  } else if (!opened) {
    return report_open_failure(writer.why_not_made.text);
  }
  InputState state = input_state(input);
  if (state == InputState::failed) say("Problem reading piped input: %s", std::strerror(input.queue.error));
  int stop = stop_so_far().signal;
  return stop != 0 ? -stop : EXIT_INPUT_DONE;
}

void run_pump(const RotationConfig& config) {
  start_stop_ticks();  // the dispositions are main's first act
  int status = pump_lines(config, 0, system_now);
  if (status < 0) end_by_signal(-status);  // so that the parent sees why
  std::exit(status);
}
