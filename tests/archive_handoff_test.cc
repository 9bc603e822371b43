#include "archive_handoff.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "log_writer.h"
#include "open_hook.h"
#include "test_support.h"

namespace {

TEST(ArchiveHandoff, TimesAreSaidInUtc) {
  struct Case {
    uint32_t seconds;
    const char* text;
  };
  for (const Case& c : {Case{0, "1970-01-01T00:00:00Z"}, Case{951782400, "2000-02-29T00:00:00Z"},
                        Case{1709251199, "2024-02-29T23:59:59Z"}, Case{1800000000, "2027-01-15T08:00:00Z"},
                        Case{4294967295u, "2106-02-07T06:28:15Z"}}) {
    char text[32];
    utc_time_text(c.seconds, text, sizeof text);
    EXPECT_STREQ(text, c.text) << c.seconds;
  }
}

// With a size of 1M, block `number` of 1025 lines of 1024 bytes fills the
// live log just past the size with its last line, so that the next line
// rotates: archive n holds block n exactly.
std::string block(int number) {
  std::string lines;
  for (int line = 0; line < 1025; ++line) {
    char head[32];
    int length = std::snprintf(head, sizeof head, "b%d l%04d ", number, line);
    lines.append(head, static_cast<size_t>(length));
    lines.append(1023 - static_cast<size_t>(length), 'x');
    lines += '\n';
  }
  return lines;
}

// Sends blocks 1 to `rotations` and a last line, and waits until it is in
// the live log: `rotations` rotations have been made by then.
void rotate_times(Logcycle& logcycle, const std::string& log, int rotations, const std::string& last = "last\n") {
  for (int number = 1; number <= rotations; ++number) ASSERT_TRUE(logcycle.send(block(number)));
  ASSERT_TRUE(logcycle.send(last));
  await_content(log, last);
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

std::string in_quotes(const std::string& path) { return "'" + path + "'"; }

// A file renamed onto L.1, in this process's folder, just before any open
// of that name there, once: as a watcher told by inotify the moment L.1
// appears would put it.
std::string planted_name;  // "" once put in place
int put_planted_at_first_archive(int folder_fd, const char* name, int flags) {
  if (planted_name.empty() || (flags & O_CREAT) != 0 || std::string(name) != "L.1") return 0;
  (void)syscall(SYS_renameat, folder_fd, planted_name.c_str(), folder_fd, name);
  planted_name.clear();
  return 0;
}

// The program reads the very copy that the rotation made, whatever is put
// at L.1 meanwhile: a file, a link or a FIFO renamed onto it at any open of
// that name, or once the rotation is over, is never what it reads.
TEST(ArchiveHandoff, TheProgramReadsTheRotationsOwnCopyWhateverIsPutAtTheFirstArchive) {
  enum class Kind { regular, link, fifo };
  for (Kind kind : {Kind::regular, Kind::link, Kind::fifo}) {
    SCOPED_TRACE(static_cast<int>(kind));
    TempDir dir;
    write_file(dir.file("elsewhere"), "not an archive\n");
    for (const char* name : {"planted", "planted later"}) {
      if (kind == Kind::regular) write_file(dir.file(name), "planted\n");
      if (kind == Kind::link) {
        ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), dir.file(name).c_str()), 0);
      }
      if (kind == Kind::fifo) {
        ASSERT_EQ(mkfifo(dir.file(name).c_str(), 0600), 0);
      }
    }
    std::string log = dir.file("L");
    std::string program = "cat > " + in_quotes(dir.file("out"));
    RotationConfig config{log.c_str(), 0, 100, 5, false, false, program.c_str()};
    std::string lines = std::string(60, 'a') + "\n" + std::string(60, 'b') + "\n";
    {
      LogWriter writer(config, system_now, BeforeWaiting{});
      std::string why;
      ASSERT_TRUE(start_writer(writer, system_now(), why)) << why;
      ASSERT_EQ(write_batch(writer, lines.data(), lines.size(), 1800000000, system_now()), BatchOutcome::written);
      planted_name = "planted";
      {
        ScopedOpenHook hook(put_planted_at_first_archive);
        ASSERT_EQ(write_batch(writer, "next\n", 5, 1800000000, system_now()), BatchOutcome::written);
      }
      ASSERT_EQ(rename(dir.file("planted later").c_str(), (log + ".1").c_str()), 0);
      finish_handoffs(writer, [] { return false; });
      finish_writing(writer);
    }
    EXPECT_EQ(read_file(dir.file("out")), lines);
  }
}

// A program that says it has started (the file `started`), then waits for
// the file `go` before it appends its input to `out`.
std::string waiting_for_go(const TempDir& dir) {
  return "touch " + in_quotes(dir.file("started")) + "; while [ ! -e " + in_quotes(dir.file("go")) +
         " ]; do sleep 0.01; done; cat >> " + in_quotes(dir.file("out"));
}

// As rotate_times, with the first archive's program started before the
// second rotation: so that the archives after it are the ones that wait.
void rotate_times_once_started(Logcycle& logcycle, const TempDir& dir, int rotations) {
  std::string second = block(2);
  ASSERT_TRUE(logcycle.send(block(1) + second.substr(0, 1024)));  // the first line of block 2 rotates
  ASSERT_TRUE(eventually([&] { return file_exists(dir.file("started")); }));
  ASSERT_TRUE(logcycle.send(second.substr(1024)));
  for (int number = 3; number <= rotations; ++number) ASSERT_TRUE(logcycle.send(block(number)));
  ASSERT_TRUE(logcycle.send("last\n"));
  await_content(dir.file("L"), "last\n");
}

TEST(ArchiveHandoff, TheProgramReadsEachArchiveOnceInOrder) {
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "with -z" : "plain");
    TempDir dir;
    std::string log = dir.file("L");
    std::vector<std::string> args{"-p", "cat >> " + in_quotes(dir.file("out")), log, "1M", "9"};
    if (compress) args.insert(args.begin(), "-z");
    Logcycle logcycle(args);
    rotate_times(logcycle, log, 4);
    RunResult result = logcycle.wait();
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.error_output, "");
    EXPECT_EQ(read_file(dir.file("out")), block(1) + block(2) + block(3) + block(4));
    EXPECT_EQ(read_file(log), "last\n");
  }
}

// The archive is opened as it is made: moved up, or dropped by the shift
// (3 files kept), before its program starts, it is read as it was.
TEST(ArchiveHandoff, TheInputsEndWaitsForTheWaitingArchivesReadAsTheyWereMade) {
  TempDir dir;
  std::string log = dir.file("L");
  Logcycle logcycle({"-p", waiting_for_go(dir), log, "1M", "3"});
  rotate_times_once_started(logcycle, dir, 3);
  EXPECT_FALSE(file_exists(dir.file("out")));
  EXPECT_EQ(read_file(dir.file("L.2")), block(2)) << "the first archive was not dropped";
  logcycle.close_input();
  write_file(dir.file("go"), "");
  RunResult result = logcycle.wait();
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.error_output, "");
  EXPECT_EQ(read_file(dir.file("out")), block(1) + block(2) + block(3));
}

// The folder's owner swaps a link onto L.1 while its archive waits for the
// program: the archive on the program's input is the one the rotation
// made; only the name in LOGCYCLE_ARCHIVE leads to the link's target.
TEST(ArchiveHandoff, ALinkSwappedOntoTheArchivesNameChangesNothingOfTheProgramsInput) {
  TempDir dir;
  std::string log = dir.file("L");
  const std::string secret = "not the folder owner's to read\n";
  write_file(dir.file("secret"), secret);
  std::string program = waiting_for_go(dir) + "; cat \"$LOGCYCLE_ARCHIVE\" >> " + in_quotes(dir.file("by_name"));
  Logcycle logcycle({"-p", program, log, "1M", "5"});
  rotate_times_once_started(logcycle, dir, 2);
  ASSERT_EQ(rename(dir.file("L.1").c_str(), dir.file("moved").c_str()), 0);
  ASSERT_EQ(symlink(dir.file("secret").c_str(), dir.file("L.1").c_str()), 0);
  logcycle.close_input();
  write_file(dir.file("go"), "");
  RunResult result = logcycle.wait();
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(read_file(dir.file("out")), block(1) + block(2));
  EXPECT_EQ(read_file(dir.file("by_name")), secret + secret);
}

TEST(ArchiveHandoff, OneArchiveMoreThanCountLessOneWaitingDropsTheOldestWaiting) {
  TempDir dir;
  std::string log = dir.file("L");
  Logcycle logcycle({"-p", waiting_for_go(dir), log, "1M", "3"});
  // The first runs; the second and third wait; the fourth drops the second.
  rotate_times_once_started(logcycle, dir, 4);
  logcycle.close_input();
  write_file(dir.file("go"), "");
  RunResult result = logcycle.wait();
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(read_file(dir.file("out")), block(1) + block(3) + block(4));
  EXPECT_EQ(occurrences(result.error_output, "Not processed: an archive made at "), 1u) << result.error_output;
  size_t at = result.error_output.find("made at ");
  ASSERT_NE(at, std::string::npos);
  std::string time = result.error_output.substr(at + 8, 20);
  EXPECT_EQ(time.size(), 20u);
  for (size_t i = 0; i < time.size(); ++i) {
    char expected = std::string("0000-00-00T00:00:00Z")[i];
    EXPECT_TRUE(expected == '0' ? (time[i] >= '0' && time[i] <= '9') : time[i] == expected) << time;
  }
  EXPECT_NE(result.error_output.find(", the program still busy\n"), std::string::npos) << result.error_output;
}

// The program's process id, from the file it wrote; it is killed when the
// test ends, whatever the test found.
struct ProgramStarted {
  explicit ProgramStarted(const std::string& pid_file) {
    if (eventually([&] { return file_exists(pid_file); })) pid = static_cast<pid_t>(std::stol(read_file(pid_file)));
  }
  ~ProgramStarted() {
    if (pid > 0) (void)kill(pid, SIGKILL);
  }
  pid_t pid = -1;
};

// The system call numbers that /proc/PID/syscall shows for a sleep.
#if defined(__aarch64__)
constexpr char CLOCK_NANOSLEEP_CALL[] = "115 ", NANOSLEEP_CALL[] = "101 ";
#else
constexpr char CLOCK_NANOSLEEP_CALL[] = "230 ", NANOSLEEP_CALL[] = "35 ";
#endif

std::string proc_file(pid_t pid, const std::string& name) { return read_file("/proc/" + std::to_string(pid) + "/" + name); }

std::string link_target(const std::string& path) {
  char target[4096];
  ssize_t length = readlink(path.c_str(), target, sizeof target);
  return length < 0 ? "" : std::string(target, static_cast<size_t>(length));
}

std::string status_field(const std::string& status, const std::string& field) {
  size_t at = status.find("\n" + field + ":\t");
  if (at == std::string::npos) return "";
  size_t begin = at + field.size() + 3;
  return status.substr(begin, status.find('\n', begin) - begin);
}

// What the program finds: the archive on standard input, our standard error
// on its output and error, nothing else of ours (not even a descriptor
// that our parent left open), every signal at its default and none blocked,
// a process group of its own, and the two variables.
TEST(ArchiveHandoff, TheProgramRunsWithTheArchiveOnItsInputAndNothingElseOfOurs) {
  TempDir dir;
  std::string log = dir.file("L");
  std::string program = "echo $$ > " + in_quotes(dir.file("pid.new")) + " && mv " + in_quotes(dir.file("pid.new")) +
                        " " + in_quotes(dir.file("pid")) + " && exec sleep 300";
  // An inherited descriptor without close-on-exec, and signals ignored, as
  // a careless parent may leave them (an ignored SIGCHLD would also take
  // the program's status away).
  std::string script = "exec 7</dev/null; trap '' HUP INT QUIT USR1 USR2 PIPE ALRM TERM CHLD; exec \"$0\" \"$@\"";
  Logcycle logcycle = Logcycle::command({"sh", "-c", script, LOGCYCLE_BINARY, "-p", program, log, "1M", "5"});
  rotate_times(logcycle, log, 1);
  ProgramStarted program_started(dir.file("pid"));
  pid_t pid = program_started.pid;
  ASSERT_GT(pid, 0);
  // Asleep: past the C library's start, which opens files of its own.
  ASSERT_TRUE(eventually([&] {
    std::string call = proc_file(pid, "syscall");
    return proc_file(pid, "comm") == "sleep\n" &&
           (call.rfind(CLOCK_NANOSLEEP_CALL, 0) == 0 || call.rfind(NANOSLEEP_CALL, 0) == 0);
  }));

  std::string fds = "/proc/" + std::to_string(pid) + "/fd/";
  std::vector<std::string> open_ones;
  for (int fd = 0; fd < 64; ++fd) {
    std::string target = link_target(fds + std::to_string(fd));
    if (!target.empty()) open_ones.push_back(std::to_string(fd) + (fd > 2 ? " " + target : ""));
  }
  EXPECT_EQ(open_ones, (std::vector<std::string>{"0", "1", "2"}));
  struct stat input {}, archive {};
  ASSERT_EQ(stat((fds + "0").c_str(), &input), 0);
  ASSERT_EQ(stat(dir.file("L.1").c_str(), &archive), 0);
  EXPECT_TRUE(input.st_dev == archive.st_dev && input.st_ino == archive.st_ino);
  std::string our_error = link_target("/proc/" + std::to_string(logcycle.pid()) + "/fd/2");
  EXPECT_EQ(link_target(fds + "1"), our_error);
  EXPECT_EQ(link_target(fds + "2"), our_error);

  std::string status = proc_file(pid, "status");
  for (const char* field : {"SigBlk", "SigIgn", "SigCgt"}) EXPECT_EQ(status_field(status, field), "0000000000000000") << field;
  EXPECT_EQ(getpgid(pid), pid);

  std::string environment = proc_file(pid, "environ");
  std::vector<std::string> variables;
  for (size_t at = 0; at < environment.size(); at = environment.find('\0', at) + 1) {
    variables.push_back(environment.substr(at, environment.find('\0', at) - at));
  }
  auto has = [&](const std::string& variable) {
    for (const std::string& v : variables) if (v == variable) return true;
    return false;
  };
  EXPECT_TRUE(has("LOGCYCLE_ARCHIVE=" + log + ".1")) << environment;
  EXPECT_TRUE(has("LOGCYCLE_LOG=" + log)) << environment;

  // Its end, by a signal, is said.
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  RunResult result = logcycle.wait();
  EXPECT_EQ(result.status, 3);
  EXPECT_NE(result.error_output.find("Processing " + log + ".1 failed: killed by signal 15"), std::string::npos)
      << result.error_output;
}

// Every writer of one live log asked to rotate: one rotation, one run.
TEST(ArchiveHandoff, SeveralWritersRunTheProgramOncePerArchive) {
  TempDir dir;
  std::string log = dir.file("log");
  std::string program = "cat > /dev/null; echo run >> " + in_quotes(dir.file("runs"));
  std::vector<Logcycle> loggers;
  std::string before;
  for (int w = 0; w < 3; ++w) {
    loggers.emplace_back(std::vector<std::string>{"-p", program, log, "86400", "5"});
    std::string line = "before " + std::to_string(w) + "\n";
    loggers.back().send(line);
    before += line;
    ASSERT_TRUE(eventually([&] { return file_size(log) == static_cast<off_t>(before.size()); }));
  }
  for (Logcycle& logger : loggers) kill(logger.pid(), SIGALRM);
  ASSERT_TRUE(eventually([&] { return file_size(log + ".1") > 0 && file_size(log) == 0; })) << "no rotation";
  for (Logcycle& logger : loggers) {
    ASSERT_TRUE(eventually([&] { return !waiting_for_lock(logger.pid()); }));
    logger.send("after\n");
  }
  for (Logcycle& logger : loggers) EXPECT_EQ(logger.wait().status, 3);
  EXPECT_EQ(read_file(log + ".1"), before);
  EXPECT_FALSE(file_exists(log + ".2"));
  EXPECT_EQ(read_file(dir.file("runs")), "run\n");
}

struct FailureCase {
  std::string program;
  std::string said;
};

// A failing program is said once per run of failures, and never run again
// on the same archive; the lines go on.
TEST(ArchiveHandoff, AFailingProgramIsSaidOncePerRunOfFailures) {
  for (const FailureCase& c : {FailureCase{"exit 3", "failed: exit status 3"},
                               FailureCase{"kill -9 $$", "failed: killed by signal 9"},
                               FailureCase{"no-such-command-anywhere 2>/dev/null", "failed: exit status 127"}}) {
    SCOPED_TRACE(c.program);
    TempDir dir;
    std::string log = dir.file("L");
    Logcycle logcycle({"-p", "echo >> " + in_quotes(dir.file("runs")) + "; " + c.program, log, "1M", "9"});
    rotate_times(logcycle, log, 3);
    RunResult result = logcycle.wait();
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(occurrences(result.error_output, "Processing " + log + ".1 " + c.said), 1u) << result.error_output;
    EXPECT_EQ(read_file(dir.file("runs")), "\n\n\n");
    EXPECT_EQ(read_file(log), "last\n");
  }
}

// Fails, succeeds, fails twice: two runs of failures, each said once.
TEST(ArchiveHandoff, ASuccessEndsARunOfFailures) {
  TempDir dir;
  std::string log = dir.file("L");
  std::string count = in_quotes(dir.file("count"));
  std::string program = "cat > /dev/null; n=$(cat " + count + " 2>/dev/null || echo 0); echo $((n + 1)) > " + count +
                        "; [ $n = 1 ] || exit 5";
  Logcycle logcycle({"-p", program, log, "1M", "9"});
  rotate_times(logcycle, log, 4);
  RunResult result = logcycle.wait();
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(read_file(dir.file("count")), "4\n");
  EXPECT_EQ(occurrences(result.error_output, "Processing " + log + ".1 failed: exit status 5"), 2u)
      << result.error_output;
}

// A program that does not end holds only its own turn: lines go on into
// the live log, the next archive waits, and a stop ends logcycle without
// waiting for it, saying the archive that still waited; the program goes
// on.
TEST(ArchiveHandoff, AProgramThatDoesNotEndHoldsNeitherTheLinesNorAStop) {
  TempDir dir;
  std::string log = dir.file("L");
  std::string program = "echo $$ > " + in_quotes(dir.file("pid.new")) + " && mv " + in_quotes(dir.file("pid.new")) +
                        " " + in_quotes(dir.file("pid")) + " && exec sleep 300 </dev/null >/dev/null 2>&1";
  Logcycle logcycle({"-p", program, log, "1M", "5"});
  rotate_times(logcycle, log, 1);
  ProgramStarted program_started(dir.file("pid"));
  pid_t pid = program_started.pid;
  ASSERT_GT(pid, 0);
  for (int line = 0; line < 3; ++line) {
    std::string more = "more " + std::to_string(line) + "\n";
    ASSERT_TRUE(logcycle.send(more));
    ASSERT_TRUE(eventually([&] { return read_file(log).find(more) != std::string::npos; }));
  }
  // A second archive, which waits.
  ASSERT_TRUE(logcycle.send(block(2) + "after\n"));
  ASSERT_TRUE(eventually([&] {
    std::string live = read_file(log);
    return file_exists(dir.file("L.2")) && live.size() >= 6 && live.compare(live.size() - 6, 6, "after\n") == 0;
  }));
  ASSERT_EQ(kill(logcycle.pid(), SIGTERM), 0);
  bool ended = eventually([&] { return has_ended(logcycle.pid()); });
  EXPECT_TRUE(ended) << "the stop waited for the program";
  if (!ended) {  // or the wait below would wait for the program too, and the next
    (void)kill(logcycle.pid(), SIGKILL);
    (void)kill(pid, SIGKILL);
  }
  RunResult result = logcycle.wait();
  EXPECT_EQ(result.status, 128 + SIGTERM);
  EXPECT_NE(result.error_output.find("Not processed: 1 archives"), std::string::npos) << result.error_output;
  EXPECT_EQ(kill(pid, 0), 0) << "the running program was ended";
  EXPECT_EQ(getpgid(pid), pid);
}

// No shell to start the program with (/bin/sh made a device that cannot
// run): said once, and the lines go on.
TEST(ArchiveHandoff, AProgramThatCannotStartIsSaidAsAFailureAndLinesGoOn) {
  if (!private_namespaces_work()) GTEST_SKIP() << "no private user and mount namespace (unshare -rm) here";
  TempDir dir;
  std::string log = dir.file("L");
  std::string input = block(1) + block(2) + block(3) + "last\n";
  write_file(dir.file("input"), input);
  int input_fd = open(dir.file("input").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(input_fd, 0);
  RunResult result = in_private_namespace("mount --bind /dev/null /bin/sh || exit 99; exec \"$@\"",
                                          {LOGCYCLE_BINARY, "-p", "cat > /dev/null", log, "1M", "9"}, input_fd)
                         .wait();
  close(input_fd);
  ASSERT_NE(result.status, 99) << "no bind mount here: " << result.error_output;
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(occurrences(result.error_output, "Processing " + log + ".1 failed: "), 1u) << result.error_output;
  EXPECT_EQ(read_file(log), "last\n");
  EXPECT_EQ(read_file(log + ".3") + read_file(log + ".2") + read_file(log + ".1"), block(1) + block(2) + block(3));
}

// A shell that leaves the signal mask as it found it, as bash does (bound
// onto /bin/sh in a private mount namespace): the program still starts
// with no signal blocked, though the thread that starts it blocks them all.
TEST(ArchiveHandoff, TheProgramStartsWithNoSignalBlockedWhateverTheShellDoes) {
  if (!private_namespaces_work()) GTEST_SKIP() << "no private user and mount namespace (unshare -rm) here";
  if (access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "no /bin/bash here";
  TempDir dir;
  std::string log = dir.file("L");
  write_file(dir.file("input"), block(1) + "last\n");
  int input_fd = open(dir.file("input").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(input_fd, 0);
  std::string program = "cat > /dev/null; exec grep SigBlk /proc/self/status > " + in_quotes(dir.file("out"));
  RunResult result = in_private_namespace("mount --bind /bin/bash /bin/sh || exit 99; exec \"$@\"",
                                          {LOGCYCLE_BINARY, "-p", program, log, "1M", "9"}, input_fd)
                         .wait();
  close(input_fd);
  ASSERT_NE(result.status, 99) << "no bind mount here: " << result.error_output;
  EXPECT_EQ(result.status, 3) << result.error_output;
  EXPECT_EQ(read_file(dir.file("out")), "SigBlk:\t0000000000000000\n");
}

// SIGCHLD ignored by whoever started logcycle (set so in the very process
// that runs it, which a shell's trap cannot be relied on for): the
// program's end is still waited for, and its status said.
TEST(ArchiveHandoff, AnIgnoredSigchldInheritedStillLetsTheProgramsStatusBeSaid) {
  TempDir dir;
  std::string log = dir.file("L");
  write_file(dir.file("input"), block(1) + "last\n");
  std::string said = dir.file("said");
  std::string program = "cat > /dev/null; exit 3";
  pid_t child = fork();
  if (child == 0) {
    signal(SIGCHLD, SIG_IGN);
    int input = open(dir.file("input").c_str(), O_RDONLY);
    int error = open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (input < 0 || error < 0 || dup2(input, 0) < 0 || dup2(error, 2) < 0) _exit(98);
    execl(LOGCYCLE_BINARY, LOGCYCLE_BINARY, "-p", program.c_str(), log.c_str(), "1M", "9", static_cast<char*>(nullptr));
    _exit(97);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
  EXPECT_NE(read_file(said).find("Processing " + log + ".1 failed: exit status 3"), std::string::npos)
      << read_file(said);
}

TEST(ArchiveHandoff, AnEmptyProgramIsRefused) {
  TempDir dir;
  RunResult result = run_logcycle({"-p", "", dir.file("L"), "86400", "7"}, "a line\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.error_output.find("Invalid program parameter\nUsage: "), 0u) << result.error_output;
  EXPECT_FALSE(file_exists(dir.file("L")));
}

}  // namespace
