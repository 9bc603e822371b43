#include "line_pump.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "line_reader.h"
#include "live_log.h"

volatile sig_atomic_t stop_signal = 0;

namespace {

struct Pump {
  Pump(const RotationConfig& config, int input_fd, Clock clock)
      : config(config), reader(new(std::nothrow) LineReader(input_fd)), clock(clock),
        trigger(config), live(config.log_path) {}

  const RotationConfig& config;
  std::unique_ptr<LineReader> reader;  // 128 KiB: kept off the stack
  Clock clock;
  // Shared input (descriptor 0 open for writing, a FIFO opened read-write,
  // say) takes the input lock; a pipe's read end never could, so its lock
  // requests are skipped rather than refused each time.
  bool shared_input = false;
  bool past_first_piece = false;  // the first piece after start is never checked
  RotationTrigger trigger;
  LiveLog live;
};

// A writer that must not block (a web server) drops the lines it cannot put
// into the pipe while a rotation holds the pump: a wider pipe bridges that.
constexpr int INPUT_PIPE_SIZE = 1 << 20;  // the kernel's default ceiling

void widen_input_pipe(int fd) {
  // Not a pipe, or a ceiling set lower: the pipe stays as it is.
  (void)fcntl(fd, F_SETPIPE_SZ, INPUT_PIPE_SIZE);
}

bool takes_write_lock(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
}

// Appends a batch with the live log locked, rotating before each piece that
// finds the log due, as a piece-by-piece pump would. The size is read once
// and kept up to date with the bytes queued: exact, as nobody else may
// append while the lock is held.
void append_batch(Pump& pump, const Batch& batch, uint32_t now) {
  LiveLog& live = pump.live;
  struct stat status {};
  lock_live_log(live, now, status);
  int64_t size = status.st_size;
  const char* queued = batch.bytes;
  size_t queued_length = 0;
  const char* next = batch.bytes;
  size_t left = batch.length;
  // A rotation is due at most as the batch grows, so when none is due
  // before the last byte, none is due before any piece: one write.
  bool may_rotate = !pump.past_first_piece || rotation_due(pump.trigger, now, size + static_cast<int64_t>(left) - 1);
  while (may_rotate && left > 0) {
    if (pump.past_first_piece && rotation_due(pump.trigger, now, size + static_cast<int64_t>(queued_length))) {
      append_pieces(live, queued, queued_length);
      rotate(pump.trigger, live.fd.get(), now);
      size = fstat(live.fd.get(), &status) == 0 ? status.st_size : 0;
      queued = next;
      queued_length = 0;
    }
    pump.past_first_piece = true;
    size_t piece = batch_piece_length(next, left);
    queued_length += piece;
    next += piece;
    left -= piece;
  }
  append_pieces(live, queued, queued_length + left);
  unlock_live_log(live);
}

// Opens the live log at the first batch, then appends; false when it cannot
// be opened.
bool deliver(Pump& pump, const Batch& batch) {
  if (batch.length == 0) return true;
  uint32_t now = pump.clock();  // once a read: its lines arrived together
  if (!pump.live.fd.valid()) {
    if (pump.config.period_seconds != 0) start_period(pump.trigger, now);
    if (!open_live_log(pump.live, now)) return false;
  }
  append_batch(pump, batch, now);
  return true;
}

enum class InputState { more, ended, failed, stopped };

// Reads until a whole piece waits, the input ends or fails, or a stop signal
// has come. Shared input is locked only for reading, and from the read until
// what has been read ends at a line end, so that no line is split between
// two readers; its whole pieces go out meanwhile when they fill the buffer.
// The input lock is always taken before the live log's, never after.
InputState read_input(Pump& pump, bool& open_failed) {
  LineReader& reader = *pump.reader;
  if (!needs_read(reader)) return InputState::more;
  if (pump.shared_input) set_file_lock(reader.fd, LockMode::exclusive);
  InputState state = InputState::more;
  for (;;) {
    if (stop_signal != 0) {
      state = InputState::stopped;
      break;
    }
    ReadStatus status = read_more(reader);
    if (status == ReadStatus::interrupted) continue;
    if (stop_signal != 0) {  // the end may be the stand-in the signal put there
      state = InputState::stopped;
      break;
    }
    if (status == ReadStatus::end_of_input || status == ReadStatus::read_failed) {
      state = status == ReadStatus::end_of_input ? InputState::ended : InputState::failed;
      break;
    }
    if (!pump.shared_input) {
      if (needs_read(reader)) continue;
      break;
    }
    if (ends_at_line_end(reader)) break;
    if (reader.end == LineReader::CAPACITY && !deliver(pump, take_batch(reader))) {
      open_failed = true;
      break;
    }
  }
  if (pump.shared_input) set_file_lock(reader.fd, LockMode::unlock);
  return state;
}

}  // namespace

int pump_lines(const RotationConfig& config, int input_fd, Clock clock) {
  Pump pump(config, input_fd, clock);
  if (!pump.reader) {
    std::fputs("Problem reading piped input: Cannot allocate memory\n", stderr);
    return EXIT_INPUT_DONE;
  }
  pump.shared_input = takes_write_lock(input_fd);
  widen_input_pipe(input_fd);
  LineReader& reader = *pump.reader;
  for (;;) {
    bool open_failed = false;
    InputState state = read_input(pump, open_failed);
    // Stopped: what has been taken from the input is written, the rest of
    // an unfinished line included; nothing more is read.
    if (state == InputState::stopped) reader.at_end = true;
    if (open_failed || !deliver(pump, take_batch(reader))) {
      std::fputs("Problem opening up log file!\n", stderr);
      return EXIT_OPEN_FAILED;
    }
    switch (state) {
      case InputState::more:
        break;
      case InputState::ended:
        return EXIT_INPUT_DONE;
      case InputState::failed:
        std::fprintf(stderr, "Problem reading piped input: %s\n", std::strerror(reader.error));
        return EXIT_INPUT_DONE;
      case InputState::stopped:
        return -stop_signal;
    }
  }
}

namespace {

// /dev/null, put in place of the input on a stop; open, as the live log
// is, for the life of the process.
int empty_input_fd = -1;

// A read that has not begun yet when the signal comes could wait for input
// for ever: with /dev/null as descriptor 0, it ends at once instead. What
// the input's writer sends from then on is never taken.
void note_stop_signal(int signal_number) {
  int saved_errno = errno;
  stop_signal = signal_number;
  if (empty_input_fd >= 0) (void)dup2(empty_input_fd, 0);
  errno = saved_errno;
}

}  // namespace

void run_pump(const RotationConfig& config) {
  // A message that cannot be written is dropped, and a write past the file
  // size limit fails with EFBIG, like any other failed write.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  empty_input_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);  // none: the read may wait
  struct sigaction stop {};
  stop.sa_handler = note_stop_signal;  // no SA_RESTART: a blocked read returns
  sigemptyset(&stop.sa_mask);
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) (void)sigaction(signal_number, &stop, nullptr);

  int status = pump_lines(config, 0, system_clock);
  if (status < 0) {
    // Ended as the signal would have ended it, so the parent sees why.
    std::signal(-status, SIG_DFL);
    (void)raise(-status);
    status = 128 - status;  // only if the signal was blocked from outside
  }
  std::exit(status);
}
