/*
 * Starts a program as a child process and watches it from outside, through its pipes, the files it
 * leaves and what /proc shows of it. start() wires the child's input and standard error to pipes
 * or to descriptors the caller hands in; send() then feeds the input, and wait() closes it,
 * collects the error output and reaps the child. Tests act between those steps once a polling
 * helper has seen the child read, wait for a lock or end. The file locks are fcntl locks, which
 * belong to a whole process, so they hold up the child but not other code in the test. Further
 * helpers call the rotation code directly in the test's own process.
 */
#include "test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <zlib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <ftw.h>
#include <gtest/gtest.h>

#include "input_queue.h"
#include "numbered_rotation.h"

// mkdtemp() writes the chosen name over the X's, so path_ is set from the pattern only after the
// call. An empty TMPDIR counts as unset.
TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/logcycle-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // Returning 0 keeps the walk going after a failed removal. FTW_DEPTH hands over a folder after
  // its contents, so remove() finds it empty, and FTW_PHYS keeps the walk from following links out
  // of the folder.
  auto remove_one = [](const char* path, const struct stat*, int, struct FTW*) {
    (void)::remove(path);  // best effort: a leftover file only costs space
    return 0;
  };
  (void)nftw(path_.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS);
}

// A file that cannot be opened reads as empty, so a caller that must tell the two apart needs
// file_exists() or file_size().
std::string read_file(const std::string& path) {
  std::string content;
  // Not held up by a FIFO: it reads as empty.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return content;
  char block[65536];
  // Reads until nothing more comes instead of asking for the size first: files under /proc give
  // their size as 0.
  for (ssize_t got; (got = read(fd, block, sizeof block)) > 0;) content.append(block, static_cast<size_t>(got));
  close(fd);
  return content;
}

// Truncates in place: the inode stays, so a process that already has the file open sees the new
// content.
void write_file(const std::string& path, const std::string& content) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot write " + path);
  size_t done = 0;
  while (done < content.size()) {
    ssize_t put = write(fd, content.data() + done, content.size() - done);
    if (put <= 0) break;
    done += static_cast<size_t>(put);
  }
  close(fd);
}

// lstat() looks at the link itself, so a dangling link counts as existing.
bool file_exists(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0;
}

mode_t file_mode(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

// A missing file gives -1, which keeps it apart from an empty one at 0.
off_t file_size(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 ? status.st_size : -1;
}

// Maps each name to its content. A subfolder is listed too, with empty content, since reading a
// directory fails; a missing folder gives an empty map.
Files files_in(const std::string& folder) {
  Files files;
  DIR* listing = opendir(folder.c_str());
  if (listing == nullptr) return files;
  while (struct dirent* entry = readdir(listing)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") files[name] = read_file(folder + "/" + name);
  }
  closedir(listing);
  return files;
}

void pause_briefly() {
  struct timespec step {0, 5 * 1000 * 1000};
  nanosleep(&step, nullptr);
}

namespace {

// The words as a null-terminated argument vector; valid while they are.
std::vector<const char*> argument_vector(const std::vector<std::string>& words) {
  std::vector<const char*> argv;
  for (const std::string& word : words) argv.push_back(word.c_str());
  argv.push_back(nullptr);
  return argv;
}

// logcycle's argument vector: the binary, then `args`.
std::vector<std::string> logcycle_words(const std::vector<std::string>& args) {
  std::vector<std::string> words{LOGCYCLE_BINARY};
  words.insert(words.end(), args.begin(), args.end());
  return words;
}

}  // namespace

// The words are kept in a local because the argument vector points into them. They may go once
// start() returns: from the fork on, the child has its own copy of memory.
Logcycle::Logcycle(const std::vector<std::string>& args, int stdin_fd, const std::string& workdir) {
  std::vector<std::string> words = logcycle_words(args);
  start(LOGCYCLE_BINARY, argument_vector(words), stdin_fd, workdir);
}

Logcycle Logcycle::with_argv(const std::vector<const char*>& argv, int stdin_fd) {
  Logcycle process;
  std::vector<const char*> terminated = argv;
  terminated.push_back(nullptr);
  process.start(LOGCYCLE_BINARY, terminated, stdin_fd, "");
  return process;
}

// argv must not be empty: its first word is also the program, looked up in PATH when it has no
// slash.
Logcycle Logcycle::command(const std::vector<std::string>& argv, int stdin_fd) {
  Logcycle process;
  process.start(argv[0].c_str(), argument_vector(argv), stdin_fd, "");
  return process;
}

Logcycle Logcycle::with_stderr(const std::vector<std::string>& args, int stderr_fd) {
  Logcycle process;
  std::vector<std::string> words = logcycle_words(args);
  process.start(LOGCYCLE_BINARY, argument_vector(words), -1, "", stderr_fd);
  return process;
}

void Logcycle::start(const char* program, const std::vector<const char*>& argv, int stdin_fd,
                     const std::string& workdir, int stderr_fd) {
  // A refused run may end before it reads: writing to it must not kill us.
  signal(SIGPIPE, SIG_IGN);
  int input[2] = {-1, -1};
  int error[2];
  if (stdin_fd < 0 && pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Made even when standard error goes elsewhere, since wait() reads this pipe to its end. In that
  // case the end comes as soon as the child's copy closes on exec.
  if (pipe2(error, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // dup2() leaves close-on-exec off on the new descriptor, so 0 and 2 outlive the exec while the
    // pipe ends themselves close. Were the child to keep its copy of input[1], its own input would
    // never end.
    dup2(stdin_fd >= 0 ? stdin_fd : input[0], 0);
    if (stderr_fd == CLOSED) {
      close(2);
    } else {
      dup2(stderr_fd >= 0 ? stderr_fd : error[1], 2);
    }
    // As a service manager starts it, whatever started the tests (a shell's
    // background job ignores SIGINT): a test that wants a signal ignored or
    // blocked says so.
    for (int signal_number : {SIGPIPE, SIGINT, SIGQUIT, SIGHUP, SIGTERM}) signal(signal_number, SIG_DFL);
    // Failures here show up as exit status 126 (no such working folder) or 127 (program not
    // started), as in a shell. _exit() skips the exit handlers and buffered output copied from the
    // test process.
    if (!workdir.empty() && chdir(workdir.c_str()) != 0) _exit(126);
    execvp(program, const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  // The parent lets go of the child's ends. With input[0] still open here, send() would never get
  // EPIPE from a child that has ended; with error[1] open, the read in wait() would never end.
  if (stdin_fd < 0) {
    close(input[0]);
    input_ = input[1];
  }
  close(error[1]);
  error_ = error[0];
}

// The emptied source has no pid and no descriptors, so its destructor neither kills the child nor
// closes pipes that now belong to the new object.
Logcycle::Logcycle(Logcycle&& other) noexcept : pid_(other.pid_), input_(other.input_), error_(other.error_) {
  other.pid_ = -1;
  other.input_ = -1;
  other.error_ = -1;
}

// wait() sets pid_ to -1, so a child already reaped is not signalled again, when its pid might
// belong to another process.
Logcycle::~Logcycle() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    wait();
  }
  close_input();
  if (error_ >= 0) close(error_);
}

// Blocks while the pipe is full, until the child reads. False means that no reader is left; this
// comes as EPIPE because start() ignores SIGPIPE.
bool Logcycle::send(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t put = write(input_, bytes.data() + done, bytes.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && errno == EPIPE) return false;
    if (put <= 0) throw std::runtime_error("cannot write to logcycle");
    done += static_cast<size_t>(put);
  }
  return true;
}

void Logcycle::close_input() {
  if (input_ >= 0) close(input_);
  input_ = -1;
}

// The order matters: closing the input lets a child that reads to the end finish, and the error
// output is drained before waitpid(), because a child blocked on a full pipe would never exit.
RunResult Logcycle::wait() {
  close_input();
  RunResult result;
  char block[4096];
  for (ssize_t got; (got = read(error_, block, sizeof block)) > 0;) result.error_output.append(block, static_cast<size_t>(got));
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  // Death by a signal and an exit with 128 plus its number look the same here: SIGTERM, 15, gives
  // 143 either way.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

RunResult run_logcycle(const std::vector<std::string>& args, const std::string& input, const std::string& workdir) {
  Logcycle process(args, -1, workdir);
  process.send(input);
  return process.wait();
}

// The word after the script becomes its $0, so args start at $1. unshare gives the script its own
// mounts, with the user mapped to root, so what it mounts is not seen outside.
Logcycle in_private_namespace(const std::string& script, const std::vector<std::string>& args, int stdin_fd) {
  std::vector<std::string> argv{"unshare", "-rm", "sh", "-c", script, "sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  return Logcycle::command(argv, stdin_fd);
}

bool private_namespaces_work() {
  int null_input = open("/dev/null", O_RDONLY | O_CLOEXEC);
  RunResult probe = in_private_namespace("mount -t tmpfs tmpfs /mnt", {}, null_input).wait();
  close(null_input);
  return probe.status == 0;
}

// The path as the process sees it in its own mount namespace. It must be absolute, as it is
// appended directly after "root".
std::string seen_by(pid_t pid, const std::string& path) { return "/proc/" + std::to_string(pid) + "/root" + path; }

// The kernel counts a read when it returns, so one still blocked is not in the number yet. An
// unreadable file, as for a process that is gone, gives -1.
long reads_so_far(pid_t pid) {
  std::string io = read_file("/proc/" + std::to_string(pid) + "/io");
  size_t at = io.find("syscr: ");
  return at == std::string::npos ? -1 : std::stol(io.substr(at + 7));
}

namespace {

// The state letter of a thread, from /proc/PID/task/TID/stat.
char thread_state(const std::string& task) {
  std::string stat = read_file(task + "/stat");
  // The name stands in parentheses and may itself hold spaces or parentheses, so the last ')' is
  // the one to go by. In "12 (sh) S 1" it is at 6, and the state at 8.
  size_t name_end = stat.rfind(')');
  return name_end == std::string::npos || name_end + 2 >= stat.size() ? '?' : stat[name_end + 2];
}

// Whether `pid` sits idle in read(0, ...), or in a poll before it (7): one
// thread asleep there, and the others asleep but not waiting for a lock
// (fcntl, 72): they wait for that one (or, under a sanitizer, for their own
// work). The state is read before
// the call: a thread woken but not yet run still shows the call it slept in,
// yet its state is no longer S.
bool idle_in_read(pid_t pid) {
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* listing = opendir(tasks.c_str());
  if (listing == nullptr) return false;
  int reading = 0, busy = 0;
  while (struct dirent* entry = readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    std::string task = tasks + "/" + entry->d_name;
    bool asleep = thread_state(task) == 'S';
    std::string call = read_file(task + "/syscall");
    // The numbers are those of x86-64. "0 0x0 " is a read whose first argument is descriptor 0; a
    // thread asleep in some other call, or reading another descriptor, counts neither as reading
    // nor as busy.
    if (!asleep || call.rfind("running", 0) == 0 || call.rfind("72 ", 0) == 0) {
      ++busy;
    } else if (call.rfind("0 0x0 ", 0) == 0 || call.rfind("7 ", 0) == 0) {
      ++reading;
    }
  }
  closedir(listing);
  return reading == 1 && busy == 0;
}

}  // namespace

// Take reads_before ahead of the send: with 12 reads counted then, the wait needs a 13th, so the
// idleness from before the bytes came is not mistaken for the one after. A failed assertion leaves
// only this helper, not the calling test.
void await_idle_after_read(pid_t pid, long reads_before) {
  // Threads are read one after another: the pump may be seen asleep
  // before the reader wakes it and is seen back in its read. A second read
  // then sees the pump woken.
  ASSERT_TRUE(eventually([&] { return reads_so_far(pid) > reads_before && idle_in_read(pid) && idle_in_read(pid); }));
}

// 'Z' is a child that has ended but is not yet reaped; '?' is one whose stat file can no longer be
// read.
bool has_ended(pid_t pid) {
  char state = thread_state("/proc/" + std::to_string(pid));
  return state == 'Z' || state == '?';
}

void await_waiting_for_input(pid_t pid) {
  ASSERT_TRUE(eventually([&] { return idle_in_read(pid) && idle_in_read(pid); }));
}

void send_lines_one_by_one(Logcycle& process, int count) {
  for (int line = 0; line < count; ++line) {
    long reads = reads_so_far(process.pid());
    process.send("line " + std::to_string(line) + "\n");
    await_idle_after_read(process.pid(), reads);
  }
}

// A missing file reads as empty, so waiting for empty content succeeds at once even when there is
// no file.
void await_content(const std::string& path, const std::string& content) {
  ASSERT_TRUE(eventually([&] { return read_file(path) == content; })) << path;
}

long peak_resident_kib(pid_t pid) {
  std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmHWM:");
  return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

std::string numbered_line(int writer, int sequence, size_t shortest, size_t longest) {
  // The seed comes from writer and sequence alone, so a checker can build the same line again.
  // Writer 2, sequence 5 seeds with 2000011 and gives "w2 5 " followed by a run of 'f'.
  Random random{static_cast<uint64_t>(writer) * 1000003u + static_cast<uint64_t>(sequence)};
  char head[32];
  std::snprintf(head, sizeof head, "w%d %d ", writer, sequence);
  std::string line = head;
  line.append(shortest + random.below(static_cast<uint32_t>(longest - shortest)), static_cast<char>('a' + sequence % 26));
  return line + "\n";
}

// Expects lines of writer 0 in any order, each compared whole with a rebuilt one. A missing line
// does not fail here: as none may come twice, a count equal to `lines` is what shows that all
// came.
void expect_numbered_lines_once(const std::string& log, int lines, size_t shortest, size_t longest, int* count) {
  std::vector<bool> seen(static_cast<size_t>(lines), false);
  int found = 0;
  for (size_t at = 0; at < log.size(); ++found) {
    size_t end = log.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "a torn last line";
    std::string line = log.substr(at, end + 1 - at);
    int writer = -1, number = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "w%d %d ", &writer, &number), 2) << line.substr(0, 40);
    ASSERT_TRUE(number >= 0 && number < lines) << line.substr(0, 40);
    ASSERT_TRUE(line == numbered_line(0, number, shortest, longest)) << "torn: line " << number;
    ASSERT_FALSE(seen[static_cast<size_t>(number)]) << "twice: line " << number;
    seen[static_cast<size_t>(number)] = true;
    at = end + 1;
  }
  if (count != nullptr) *count = found;
}

// A second signal of the same number merges with one still pending, so a test that sends two waits
// for this to turn false in between. A process that is gone also gives false.
bool signal_pending(pid_t pid, int signal_number) {
  std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  for (const char* field : {"SigPnd:", "ShdPnd:"}) {
    size_t at = status.find(field);
    // The field is a hexadecimal mask with signal n at bit n - 1: SIGTERM, 15, is bit 14, so a
    // mask of 4000 shows it pending. Both field names are 7 characters long.
    if (at != std::string::npos && (std::stoull(status.substr(at + 7), nullptr, 16) >> (signal_number - 1) & 1)) {
      return true;
    }
  }
  return false;
}

namespace {

// Whether a line of /proc/locks ("N: [-> ]POSIX  ADVISORY  WRITE <pid>
// <dev>:<inode> ...") is of process `pid`, a waiter's or a holder's as
// `waiting` says, and holds `also` (empty: anything).
bool locks_show(pid_t pid, bool waiting, const std::string& also) {
  std::string locks = read_file("/proc/locks");
  // The spaces on both sides keep pid 12 from matching 123 or 312.
  std::string needle(1, ' ');  // built in steps: g++ 12 misreads " " + ...
  needle += std::to_string(pid);
  needle += ' ';
  for (size_t start = 0; start < locks.size();) {
    size_t end = locks.find('\n', start);
    if (end == std::string::npos) end = locks.size();
    std::string line = locks.substr(start, end - start);
    // The kernel marks a waiter's line with "->"; a holder's has none. Finding an empty `also`
    // succeeds on any line.
    if ((line.find("->") != std::string::npos) == waiting && line.find(needle) != std::string::npos &&
        line.find(also) != std::string::npos) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

}  // namespace

bool waiting_for_lock(pid_t pid) { return locks_show(pid, true, ""); }

bool holding_lock(pid_t pid, const std::string& path) {
  struct stat file {};
  if (stat(path.c_str(), &file) != 0) return false;
  std::string inode(1, ':');
  inode += std::to_string(file.st_ino);
  inode += ' ';
  return locks_show(pid, false, inode);
}

// Locks the whole file, since start and length stay 0, and creates it if missing. The lock belongs
// to the process: closing any descriptor of this file in the test lets it go, so read_file() or
// write_file() on the path would end it early.
LockedFile::LockedFile(const std::string& path) : fd_(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  // Waits as a writer does, so that the kernel shows it waiting.
  int result = -1;
  while (fd_ >= 0 && (result = fcntl(fd_, F_SETLKW, &lock)) != 0 && errno == EINTR) {
  }
  locked_ = result == 0;
}

LockedFile::~LockedFile() {
  if (fd_ >= 0) close(fd_);  // closing lets go of the lock too
}

void LockedFile::release() {
  struct flock lock {};
  lock.l_type = F_UNLCK;
  lock.l_whence = SEEK_SET;
  (void)fcntl(fd_, F_SETLK, &lock);
  locked_ = false;
}

// Puts the prefix before each line: for log L, "a\nb\n" becomes "logcycle: L: a\nlogcycle: L:
// b\n". A last line without a newline stays without one.
std::string said_of(const std::string& log, const std::string& lines) {
  std::string said;
  for (size_t at = 0; at < lines.size();) {
    size_t end = lines.find('\n', at);
    end = end == std::string::npos ? lines.size() : end + 1;
    said += "logcycle: " + log + ": " + lines.substr(at, end - at);
    at = end;
  }
  return said;
}

std::string usage_text(const std::string& program) {
  return "Usage: program | " + program +
         " [-z] [-l] [-s <size in MB>] [-p <program>] <log> {<rotate time in secs>|<rotate size in MB>} "
         "<# of logs to keep>\n\n"
         "Add this to a server's piped log setting:\n\n\"|" + program + " /some/where 86400 7\"\n\n"
         "or \n\n\"|" + program + " /some/where 5M 7\"\n\n";
}

int open_folder_of(const std::string& path) {
  size_t slash = path.rfind('/');
  // "a/b/log" gives "a/b", "/log" gives "/", and "log" gives ".".
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder that may be searched but not read refuses O_RDONLY. O_PATH still gives a descriptor
  // to name files by, though not one to list the folder with.
  return fd >= 0 ? fd : open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

namespace {

// Points into `path`, so it is valid only while that string lives unchanged.
const char* base_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
}

}  // namespace

int rotate_path(const std::string& path, int32_t keep_count, int live_fd, const time_t* stamp) {
  int folder = open_folder_of(path);
  if (folder < 0) return errno;
  struct timespec at {stamp != nullptr ? *stamp : 0, 0};
  RotationContext context;
  context.folder_fd = folder;
  context.base = base_of(path);
  context.keep_count = keep_count;
  int error = rotate_logs(context, live_fd, stamp != nullptr ? &at : nullptr).error;
  close(folder);
  return error;
}

// Plans, rotates and reports back in that order; rotation_done() hears of a failed rotation too,
// but nothing is reported when the plan says no. line() calls this with the live log's lock held.
bool rotate_as_decided(RotationTrigger& trigger, int folder_fd, const char* base, int live_fd, RotationCause cause,
                       const Now& now, int64_t requested_ns) {
  struct stat live {};
  fstat(live_fd, &live);
  RotationPlan plan = plan_rotation(trigger, folder_fd, base, cause, now, live.st_size, requested_ns);
  if (!plan.go) return false;
  RotationContext context;
  context.folder_fd = folder_fd;
  context.base = base;
  context.keep_count = trigger.config.keep_count;
  RotationMade made = rotate_logs(context, live_fd, &plan.stamp);
  rotation_done(trigger, plan, made.error, now);
  return made.made && made.error == 0;
}

// Whole seconds, or -1 when there is no first archive.
int64_t first_archive_mtime_of(const std::string& path) {
  struct stat archive {};
  // The link's own: a link at L.1 is stamped by itself, not its target.
  if (lstat((path + ".1").c_str(), &archive) != 0) return -1;
  return archive.st_mtim.tv_sec;
}

LineByLinePump::~LineByLinePump() {
  if (live_ >= 0) close(live_);
  if (folder_ >= 0) close(folder_);
}

// The LL makes the product 64 bits wide: in 32 bits it would wrap from 4294968 seconds on.
void LineByLinePump::line(uint32_t now, const std::string& bytes) { line(Now{now, now * 1000LL}, bytes); }

// The first line opens the log and is written without asking whether a rotation is due. For later
// ones the size is read and the rotation made under one lock, so no other writer that takes the
// lock can change the log in between; the line itself goes out after the unlock, at the end of the
// file because of O_APPEND.
void LineByLinePump::line(const Now& now, const std::string& bytes) {
  if (live_ < 0) {
    if (config_.period_seconds != 0) start_period(trigger_, now.seconds);
    live_ = open(config_.log_path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    folder_ = open_folder_of(config_.log_path);
    if (live_ < 0 || folder_ < 0) throw std::runtime_error("cannot open the live log");
  } else {
    look_at_local_zone(trigger_, now.seconds);  // as the writer does, before the lock
    set_file_lock(live_, LockMode::exclusive);
    struct stat status {};
    fstat(live_, &status);
    if (rotation_due(trigger_, now, status.st_size)) {
      (void)rotate_as_decided(trigger_, folder_, base_of(config_.log_path), live_, RotationCause::line, now);
    }
    set_file_lock(live_, LockMode::unlock);
  }
  if (write(live_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    throw std::runtime_error("cannot write the live log");
  }
}

// Each piece keeps its newline, and a remainder without one goes out as it is: "a\nbc" becomes
// "a\n" and "bc".
void LineByLinePump::lines(uint32_t now, const std::string& input) {
  for (size_t at = 0; at < input.size();) {
    size_t newline = input.find('\n', at);
    size_t length = newline == std::string::npos ? input.size() - at : newline + 1 - at;
    line(now, input.substr(at, length));
    at += length;
  }
}

std::string gzip_of(const std::string& bytes) {
  z_stream stream {};
  // Window bits of 15 plus 16 ask zlib for a gzip header and trailer instead of its own.
  deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // Room for the largest possible result, so that a single deflate() call with Z_FINISH completes
  // the stream.
  std::string out(deflateBound(&stream, bytes.size()) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// Gives the content only if the input is exactly one complete gzip stream. Damaged or cut input,
// or bytes left after the stream, give an empty string, the same as the gzip of nothing.
std::string gunzip(const std::string& compressed) {
  z_stream stream {};
  inflateInit2(&stream, 15 + 16);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  std::string out, block(65536, '\0');
  int result = Z_OK;
  while (result == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(block.data());
    stream.avail_out = static_cast<uInt>(block.size());
    result = inflate(&stream, Z_NO_FLUSH);
    out.append(block.data(), block.size() - stream.avail_out);
    if (result == Z_BUF_ERROR && stream.avail_in == 0) break;
  }
  bool whole = result == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  return whole ? out : std::string();
}

// Counts the bytes that read calls returned, from the page cache as well. The read of the io file
// counts too, so the difference between two calls includes what the first one read here.
long long bytes_read_by_this_thread() {
  std::string io = read_file("/proc/thread-self/io");
  size_t at = io.find("rchar: ");
  return at == std::string::npos ? -1 : std::stoll(io.substr(at + 7));
}

// Holds the lock from a forked child, since fcntl locks of one process do not conflict with each
// other. The child writes a byte once it has the lock, then blocks until the other pipe ends, and
// its exit frees the lock. The file must exist: without it the child exits with no byte written.
OtherWriter::OtherWriter(const std::string& path) {
  int had[2], told[2];
  if (pipe2(had, O_CLOEXEC) != 0 || pipe2(told, O_CLOEXEC) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    close(told[1]);  // else its own copy keeps the pipe from ending
    close(had[0]);
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    while (fcntl(fd, F_SETLKW, &lock) != 0) {
      if (errno != EINTR) _exit(1);
    }
    char byte = 'h';
    if (write(had[1], &byte, 1) != 1) _exit(1);
    (void)!read(told[0], &byte, 1);  // its end, too, lets the lock go
    _exit(0);
  }
  // With this end closed here, a child that fails shows as the end of the pipe, and has_it()
  // returns false at once instead of after its 60 seconds.
  close(had[1]);
  close(told[0]);
  had_it_fd_ = had[0];
  tell_fd_ = told[1];
}

OtherWriter::~OtherWriter() {
  // Comes before waitpid(): the child sits in its read until this pipe closes, and the wait would
  // never return.
  let_go();
  if (had_it_fd_ >= 0) close(had_it_fd_);
  if (pid_ > 0) waitpid(pid_, nullptr, 0);
}

// Takes the byte out of the pipe, so one lock is confirmed once.
bool OtherWriter::has_it() {
  char byte = 0;
  struct pollfd had {had_it_fd_, POLLIN, 0};
  return had_it_fd_ >= 0 && poll(&had, 1, 60 * 1000) == 1 && read(had_it_fd_, &byte, 1) == 1;
}

// The lock goes when the child has seen the pipe end and exited, which may be shortly after this
// returns. A second call does nothing.
void OtherWriter::let_go() {
  if (tell_fd_ >= 0) close(tell_fd_);
  tell_fd_ = -1;
}
