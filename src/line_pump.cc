#include "line_pump.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "input.h"
#include "live_log.h"
#include "messages.h"

namespace {

struct Pump {
  Pump(const RotationConfig& config, Clock clock, InputQueue& input)
      : config(config), clock(clock), input(input), trigger(config), live(config.log_path) {
    live.lock_wait = {[](void* queue) { hand_over_reading(*static_cast<InputQueue*>(queue)); }, &input};
  }

  const RotationConfig& config;
  Clock clock;
  InputQueue& input;
  bool started = false;           // the first batch has come
  bool past_first_line = false;  // the first line after start is never checked
  std::string why_not_opened;
  RotationTrigger trigger;
  LiveLog live;
};

// A burst that comes faster than even the reader takes it waits in the pipe.
constexpr int INPUT_PIPE_SIZE = 1 << 20;  // the kernel's default ceiling
constexpr size_t READER_STACK_SIZE = 256 * 1024;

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

// Appends a batch with the live log locked, rotating before each line that
// finds the log due, as a line-by-line pump would; so an archive ends at a
// line end. A batch begins a line, or goes on with a line longer than
// LONGEST_WHOLE_LINE, which may be cut there. The size is exact, as nobody
// else may append while the lock is held; while a reader thread runs, the
// lock is kept for the next batch, and the thread lets it go.
void append_batch(Pump& pump, const Batch& batch, uint32_t now) {
  LiveLog& live = pump.live;
  lock_live_log(live, now, lock_still_kept(pump.input, live.fd.get()));
  // A rotation is due at most as the batch grows, so when none is due
  // before the last byte, none is due before any piece: one write.
  auto may_rotate = [&] {
    return !pump.past_first_line || rotation_due(pump.trigger, now, live.size + static_cast<int64_t>(batch.length) - 1);
  };
  bool rotating = may_rotate();
  // Whatever a rotation empties must still be LOG: look once more, and
  // decide again on the file found.
  if (rotating && pump.past_first_line) {
    LiveName name = confirm_name(live);
    if (name == LiveName::switched) rotating = may_rotate();
    if (name == LiveName::lost) rotating = false;
  }
  const char* queued = batch.bytes;
  size_t queued_length = 0;
  const char* next = batch.bytes;
  size_t left = batch.length;
  while (rotating && left > 0) {
    if (pump.past_first_line && rotation_due(pump.trigger, now, live.size + static_cast<int64_t>(queued_length))) {
      append_pieces(live, queued, queued_length);
      hand_over_reading(pump.input);  // the copy and its flush take a while
      rotate(pump.trigger, live.folder.get(), live.base.c_str(), live.fd.get(), now);
      reread_size(live);
      queued = next;
      queued_length = 0;
    }
    pump.past_first_line = true;
    size_t piece = line_length(next, left);
    queued_length += piece;
    next += piece;
    left -= piece;
  }
  pump.past_first_line = true;
  append_pieces(live, queued, queued_length + left);
  if (!live.locked || !keep_lock(pump.input, live.fd.get())) unlock_live_log(live);
}

// Opens the live log at the first batch, then appends; false when it cannot
// be opened.
bool deliver(Pump& pump, const Batch& batch) {
  if (batch.length == 0) return true;
  uint32_t now = pump.clock();  // once a batch: its lines arrived together
  if (!pump.started) {
    if (pump.config.period_seconds != 0) start_period(pump.trigger, now);
    if (!open_for_first_line(pump.live, now, pump.why_not_opened)) return false;
    pump.started = true;
  }
  append_batch(pump, batch, now);
  return true;
}

// Delivers every batch that is ready; false when the live log cannot be opened.
bool deliver_ready(Pump& pump, InputQueue& input) {
  for (Batch batch; (batch = take_batch(input)).length > 0;) {
    if (!deliver(pump, batch)) return false;
    batch_written(input, batch);
    pump_stepped(input);
  }
  return true;
}

// Reads and writes in turn, nothing read ahead. Shared input is locked only
// for reading, and from the read until what has been read ends at a line
// end, so that no line is split between two readers; the whole lines before
// that end go out meanwhile (the input lock is always taken before the live
// log's, never after). Once what has been read ends at a line end, the
// input lock is let go before the live log's is waited for.
bool pump_in_turn(Pump& pump, InputQueue& input, bool shared_input) {
  while (input_state(input) == InputState::reading) {
    if (shared_input) set_file_lock(input.fd, LockMode::exclusive);
    bool opened = true;
    for (;;) {
      InputState state = read_into_queue(input, Reader::pump);
      if (!shared_input || state != InputState::reading || ends_at_line_end(input)) break;
      opened = deliver_ready(pump, input);
      if (!opened) break;
    }
    if (shared_input) set_file_lock(input.fd, LockMode::unlock);
    if (!opened || !deliver_ready(pump, input)) return false;
  }
  return true;
}

void catch_wake_ups() {
  struct sigaction wake {};
  wake.sa_handler = break_off_read;  // no SA_RESTART: the read returns EINTR
  sigemptyset(&wake.sa_mask);
  (void)sigaction(SIGALRM, &wake, nullptr);  // cannot fail for SIGALRM
}

// The pump reads while nothing holds it up, and takes what the reader
// thread read while something did, until it has caught up.
bool pump_with_reader(Pump& pump, InputQueue& input) {
  for (;;) {
    if (!deliver_ready(pump, input)) return false;
    if (input_state(input) != InputState::reading) return true;
    if (pump_begin_read(input)) {
      (void)read_into_queue(input, Reader::pump);  // what it brought, or why not, is in the queue
      pump_end_read(input);
      continue;
    }
    (void)wait_batch(input);  // what came, deliver_ready takes
  }
}

void* reader_body(void* queue) {
  // Stop signals go to the pump, which sends a SIGALRM on when this thread reads.
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  (void)pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr);  // a valid set: cannot fail
  return read_ahead(queue);
}

bool start_reader(InputQueue& input, pthread_t& reader) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  (void)pthread_attr_setstacksize(&attributes, READER_STACK_SIZE);  // else the default
  sigset_t stops, before;
  sigemptyset(&stops);
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, signal_number);
  (void)pthread_sigmask(SIG_BLOCK, &stops, &before);  // a valid set: cannot fail
  reader_started(input);
  bool started = pthread_create(&reader, &attributes, reader_body, &input) == 0;
  if (!started) reader_ended(input);
  (void)pthread_sigmask(SIG_SETMASK, &before, nullptr);
  (void)pthread_attr_destroy(&attributes);  // cannot fail on Linux
  return started;
}

// Shared input: a FIFO or a regular file that others may read too.
bool is_shared_input(int fd) {
  struct stat status {};
  return takes_write_lock(fd) && fstat(fd, &status) == 0 && (S_ISFIFO(status.st_mode) || S_ISREG(status.st_mode));
}

int report_open_failure(const std::string& why) {
  say("Problem opening up log file!");
  say("%s", why.c_str());
  return EXIT_OPEN_FAILED;
}

}  // namespace

int pump_lines(const RotationConfig& config, int input_fd, Clock clock) {
  InputQueue input(input_fd);
  Pump pump(config, clock, input);
  if (!open_at_start(pump.live, clock(), pump.why_not_opened)) return report_open_failure(pump.why_not_opened);
  bool shared_input = is_shared_input(input_fd);
  if (shared_input) input.most_per_read = SHARED_READ;
  widen_input_pipe(input_fd);
  catch_wake_ups();
  pthread_t reader;
  // Shared input reads nothing ahead; nor does a process that cannot have
  // a second thread.
  bool opened;
  if (!shared_input && start_reader(input, reader)) {
    opened = pump_with_reader(pump, input);
    stop_watching_name(pump.live);  // its end takes the kernel a while: begun now
    stop_reader(input, reader);
  } else {
    opened = pump_in_turn(pump, input, shared_input);
  }
  if (!opened) return report_open_failure(pump.why_not_opened);
  InputState state = input_state(input);
  if (state == InputState::failed) {
    say("Problem reading piped input: %s", std::strerror(input.error));
  }
  return stop_signal != 0 ? -stop_signal : EXIT_INPUT_DONE;
}

void run_pump(const RotationConfig& config) {
  // A message that cannot be written is dropped, and a write past the file
  // size limit fails with EFBIG, like any other failed write.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  struct sigaction stop {};
  stop.sa_handler = note_stop_signal;  // no SA_RESTART: a blocked read returns
  sigemptyset(&stop.sa_mask);
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stop.sa_mask, signal_number);
  sigset_t relied_on;
  sigemptyset(&relied_on);
  sigaddset(&relied_on, SIGALRM);
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction before {};
    // A signal ignored at start (nohup, a shell's background job) stays so.
    if (sigaction(signal_number, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    (void)sigaction(signal_number, &stop, nullptr);
    sigaddset(&relied_on, signal_number);
  }
  // What the parent blocked is blocked here too: unblocked, or no stop
  // signal would come, nor a read be broken off.
  (void)sigprocmask(SIG_UNBLOCK, &relied_on, nullptr);  // a valid set: cannot fail

  int status = pump_lines(config, 0, system_clock);
  if (status < 0) {
    // Ended as the signal would have ended it, so the parent sees why.
    std::signal(-status, SIG_DFL);
    sigset_t unblocked;
    sigemptyset(&unblocked);
    sigaddset(&unblocked, -status);
    (void)sigprocmask(SIG_UNBLOCK, &unblocked, nullptr);
    (void)raise(-status);
    status = 128 - status;  // not reached: the signal ends the process
  }
  std::exit(status);
}
