#include "line_pump.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_ops.h"

namespace {

constexpr int EXIT_OPEN_FAILED = 2;
constexpr int EXIT_INPUT_DONE = 3;

Piece take(LineReader& reader, size_t length) {
  Piece piece{reader.buffer + reader.begin, length};
  reader.begin += length;
  return piece;
}

// Waits for input on a descriptor that was left non-blocking by its opener.
void wait_readable(int fd) {
  struct pollfd request {fd, POLLIN, 0};
  (void)poll(&request, 1, -1);  // whatever it says, the next read tells
}

void fill(LineReader& reader) {
  if (reader.begin > 0) {
    // Fewer than MAX_PIECE bytes wait here, so the move is short.
    std::memmove(reader.buffer, reader.buffer + reader.begin, reader.end - reader.begin);
    reader.end -= reader.begin;
    reader.begin = 0;
  }
  for (;;) {
    ssize_t got = reader.read(reader.fd, reader.buffer + reader.end, LineReader::CAPACITY - reader.end);
    if (got > 0) {
      reader.end += static_cast<size_t>(got);
      return;
    }
    if (got == 0) {
      reader.at_end = true;
      return;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      wait_readable(reader.fd);
      continue;
    }
    reader.error = errno;
    return;
  }
}

// Descriptor 0 open for reading only, as a pipe's read end is, never takes
// the exclusive lock: the request is skipped rather than refused each time.
bool takes_write_lock(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return flags < 0 || (flags & O_ACCMODE) != O_RDONLY;
}

// Appends the piece, or, when the disk takes only part of it, takes that part
// back: a piece that does not fit is lost whole rather than left torn. The
// caller holds the live log's lock, so nobody has appended behind it.
int append_whole(int live_fd, const Piece& piece) {
  size_t written = 0;
  int error = write_all(live_fd, piece.bytes, piece.length, &written);
  if (error != 0 && written > 0) {
    struct stat live {};
    if (fstat(live_fd, &live) == 0 && live.st_size >= static_cast<off_t>(written)) {
      // Best effort: if this fails too, the torn piece stays, as it was.
      (void)ftruncate(live_fd, live.st_size - static_cast<off_t>(written));
    }
  }
  return error;
}

}  // namespace

PieceStatus next_piece(LineReader& reader, Piece& piece) {
  for (;;) {
    size_t pending = reader.end - reader.begin;
    size_t window = pending < MAX_PIECE ? pending : MAX_PIECE;
    const char* start = reader.buffer + reader.begin;
    if (const void* newline = std::memchr(start, '\n', window)) {
      piece = take(reader, static_cast<size_t>(static_cast<const char*>(newline) - start) + 1);
      return PieceStatus::piece;
    }
    if (pending >= MAX_PIECE) {
      piece = take(reader, MAX_PIECE);
      return PieceStatus::piece;
    }
    if (reader.at_end || reader.error != 0) {
      if (pending > 0) {
        piece = take(reader, pending);
        return PieceStatus::piece;
      }
      return reader.error != 0 ? PieceStatus::read_failed : PieceStatus::end_of_input;
    }
    fill(reader);
  }
}

int pump_lines(const RotationConfig& config, int input_fd, Clock clock) {
  LineReader reader(input_fd);
  const bool lock_input = takes_write_lock(input_fd);
  RotationTrigger trigger(config, clock);
  FailureReport write_report("Problem writing to log file");
  UniqueFd live;

  for (;;) {
    if (lock_input) set_file_lock(input_fd, LockMode::exclusive);
    Piece piece;
    PieceStatus status = next_piece(reader, piece);
    if (lock_input) set_file_lock(input_fd, LockMode::unlock);

    if (status == PieceStatus::end_of_input) return EXIT_INPUT_DONE;
    if (status == PieceStatus::read_failed) {
      std::fprintf(stderr, "Problem reading piped input: %s\n", std::strerror(reader.error));
      return EXIT_INPUT_DONE;
    }

    if (!live.valid()) {
      if (config.period_seconds != 0) start_period(trigger);
      live.reset(open(config.log_path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
      if (!live.valid()) {
        std::fputs("Problem opening up log file!\n", stderr);
        return EXIT_OPEN_FAILED;
      }
    } else {
      check_rotation(trigger, live.get());
    }

    set_file_lock(live.get(), LockMode::exclusive);
    int error = append_whole(live.get(), piece);
    set_file_lock(live.get(), LockMode::unlock);
    if (error == 0) {
      write_report.succeeded();
    } else {
      write_report.failed(error);
    }
  }
}

void run_pump(const RotationConfig& config) { std::exit(pump_lines(config, 0, system_clock)); }
