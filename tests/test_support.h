// Helpers for tests: temporary folders, whole-file reads and writes, and
// running the real binary with chosen standard input.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

#include <map>
#include <string>
#include <vector>

#include "rotation_config.h"
#include "rotation_trigger.h"

// A fresh folder, removed with everything in it when the test ends.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
bool file_exists(const std::string& path);
mode_t file_mode(const std::string& path);  // permission bits
off_t file_size(const std::string& path);   // -1 when there is no such file

// Every entry of `folder`, hidden ones included, with its content.
using Files = std::map<std::string, std::string>;
Files files_in(const std::string& folder);

// Waits until `done` holds, checking every few milliseconds for at most
// `seconds`; returns whether it held.
template <typename Predicate>
bool eventually(Predicate done, double seconds = 20);
void pause_briefly();  // a few milliseconds

template <typename Predicate>
bool eventually(Predicate done, double seconds) {
  for (int tries = static_cast<int>(seconds * 200); tries > 0; --tries) {
    if (done()) return true;
    pause_briefly();
  }
  return done();
}

// Runs `body` in a child process and returns its exit status, -1 when a
// signal ended it.
template <typename Body>
int in_child(Body body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string error_output;
};

// A running logcycle. By default its standard input is a pipe that the test
// writes into; `stdin_fd` hands it another descriptor instead.
class Logcycle {
 public:
  explicit Logcycle(const std::vector<std::string>& args, int stdin_fd = -1,
                    const std::string& workdir = "");
  // Like the above, but argv (program name included) is given as is.
  static Logcycle with_argv(const std::vector<const char*>& argv, int stdin_fd);
  // Another command (looked up in PATH) that runs logcycle in its own way.
  static Logcycle command(const std::vector<std::string>& argv, int stdin_fd = -1);
  // Standard error on `stderr_fd`, or closed with CLOSED; nothing is read
  // from it then.
  static constexpr int CLOSED = -2;
  static Logcycle with_stderr(const std::vector<std::string>& args, int stderr_fd);
  ~Logcycle();
  Logcycle(Logcycle&& other) noexcept;
  Logcycle(const Logcycle&) = delete;

  pid_t pid() const { return pid_; }
  int input_fd() const { return input_; }  // the pipe the test writes into; -1 for another input
  bool send(const std::string& bytes);  // false once logcycle has gone
  void close_input();
  RunResult wait();  // closes the input first

 private:
  Logcycle() = default;
  void start(const char* program, const std::vector<const char*>& argv, int stdin_fd,
             const std::string& workdir, int stderr_fd = -1);

  pid_t pid_ = -1;
  int input_ = -1;
  int error_ = -1;
};

// Runs logcycle to its end with `input` on a pipe as standard input.
RunResult run_logcycle(const std::vector<std::string>& args, const std::string& input,
                       const std::string& workdir = "");

// Starts `script` as root of a private user and mount namespace, where it
// may mount a small tmpfs; its words are $1 and on.
Logcycle in_private_namespace(const std::string& script, const std::vector<std::string>& args, int stdin_fd = -1);
bool private_namespaces_work();

// The process's view of its files: a private mount is seen only through it.
std::string seen_by(pid_t pid, const std::string& path);

// How many reads process `pid` has made, all its threads together.
long reads_so_far(pid_t pid);

// Waits until `pid` has read standard input once more and sits idle: one
// thread blocked reading it, any other waiting for that one. Then it has
// handled everything sent before.
void await_idle_after_read(pid_t pid, long reads_before);

// Whether `pid` has ended (and waits to be reaped), or is gone.
bool has_ended(pid_t pid);

// Waits until `pid` sits idle in a read of its input: it has started.
void await_waiting_for_input(pid_t pid);

// Sends `count` lines "line <n>", each only once `process` has handled the
// one before, so that each is a batch of its own.
void send_lines_one_by_one(Logcycle& process, int count);

// Waits until `path` holds `content`.
void await_content(const std::string& path, const std::string& content);

// How many bytes the calling thread has read so far, all its reads of any
// file together (/proc's rchar).
long long bytes_read_by_this_thread();

// The largest resident size process `pid` has had, in KiB.
long peak_resident_kib(pid_t pid);

// `bytes` as one gzip member, and back (empty when it is not one whole).
std::string gzip_of(const std::string& bytes);
std::string gunzip(const std::string& compressed);

// A deterministic source of test data.
struct Random {
  uint64_t state;
  uint32_t next() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(state >> 33);
  }
  uint32_t below(uint32_t bound) { return next() % bound; }
};

// "w<writer> <sequence> <padding>", the line's length fixed by both, from
// about `shortest` to `longest` bytes.
std::string numbered_line(int writer, int sequence, size_t shortest = 10, size_t longest = 910);

// Checks that `log` is made of whole lines numbered_line(0, n, shortest,
// longest), each n below `lines` at most once; `count` gets how many.
void expect_numbered_lines_once(const std::string& log, int lines, size_t shortest, size_t longest, int* count = nullptr);

// Whether `signal_number` is still pending for process `pid`: a second one
// sent before it is taken would merge into it.
bool signal_pending(pid_t pid, int signal_number);

// Whether /proc/locks shows process `pid` waiting for a lock, or holding
// one on the file at `path` (found there without opening it: a descriptor
// closed in a process drops its fcntl locks on the file).
bool waiting_for_lock(pid_t pid);
bool holding_lock(pid_t pid, const std::string& path);

// A file (created when missing) on which the test process holds a
// whole-file write lock until release() or its end. It waits for its turn
// (F_SETLKW) when another process holds the lock, as another logcycle would.
class LockedFile {
 public:
  explicit LockedFile(const std::string& path);
  ~LockedFile();
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;

  bool locked() const { return locked_; }
  int fd() const { return fd_; }
  void release();

 private:
  int fd_ = -1;
  bool locked_ = false;
};

// `lines` (each ending in a newline) as logcycle says them once the command
// line is accepted: each begins with "logcycle: LOG: ", LOG as given.
std::string said_of(const std::string& log, const std::string& lines);

// Another process that holds the lock on `path` once it has had it, until
// let go: a pump in this process waits for it then.
class OtherWriter {
 public:
  explicit OtherWriter(const std::string& path);
  ~OtherWriter();
  OtherWriter(const OtherWriter&) = delete;
  OtherWriter& operator=(const OtherWriter&) = delete;

  bool has_it();  // waits until it has the lock; false when it cannot
  void let_go();

 private:
  pid_t pid_ = -1;
  int had_it_fd_ = -1;
  int tell_fd_ = -1;
};

std::string usage_text(const std::string& program);

// The folder that holds `path`, opened as the live log's is; -1 when it cannot be.
int open_folder_of(const std::string& path);

// rotate_logs for the live log at `path`; L.1's modification time in
// seconds (a link's own), -1 when there is none.
int rotate_path(const std::string& path, int32_t keep_count, int live_fd, const time_t* stamp = nullptr);

// A rotation for `cause` as the writer makes one: the trigger's decision,
// the rotation, its outcome told back. True when L.1 was made.
bool rotate_as_decided(RotationTrigger& trigger, int folder_fd, const char* base, int live_fd, RotationCause cause,
                       const Now& now, int64_t requested_ns = 0);
int64_t first_archive_mtime_of(const std::string& path);

// The live log written one line at a time, as a pump without batches would:
// the first line opens it, every later one is checked for rotation first.
// The reference that the batching pump must match.
class LineByLinePump {
 public:
  explicit LineByLinePump(const RotationConfig& config) : config_(config), trigger_(config_) {}
  ~LineByLinePump();
  LineByLinePump(const LineByLinePump&) = delete;
  LineByLinePump& operator=(const LineByLinePump&) = delete;

  // At `now`, its monotonic milliseconds the seconds' thousands.
  void line(uint32_t now, const std::string& bytes);
  void line(const Now& now, const std::string& bytes);
  // Every line of `input`, one at a time.
  void lines(uint32_t now, const std::string& input);
  int live_fd() const { return live_; }
  RotationTrigger& trigger() { return trigger_; }

 private:
  RotationConfig config_;
  RotationTrigger trigger_;
  int folder_ = -1;
  int live_ = -1;
};
