// The signals caught: what the handlers note, in a child process of its
// own, which a stop signal may not leave behind in this one.
#include "signals.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "clock.h"
#include "rotate_now_request.h"
#include "test_support.h"

namespace {

// The bit mask of /proc/PID/status's `field` (SigCgt, SigIgn).
uint64_t signal_mask(pid_t pid, const char* field) {
  std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find(std::string(field) + ":");
  return at == std::string::npos ? 0 : std::stoull(status.substr(at + std::strlen(field) + 1), nullptr, 16);
}

uint64_t bit(int signal_number) { return uint64_t{1} << (signal_number - 1); }

// In a child process, which a stop signal may not leave behind in this one;
// it fails with the number of the first check that did not hold. The
// handlers note the first signal and the count; the first look at the stop
// for its rule stamps its moment on the clock that look is given, and a
// later look, on another clock reading, keeps it.
TEST(Signals, TheStopHandlersNoteTheFirstSignalAndTheCountAndTheFirstLookStampsItsMoment) {
  EXPECT_EQ(in_child([] {
              catch_signals();
              if (stop_so_far().count != 0 || observe_stop([] { return Now{0, 777}; }).count != 0) return 1;
              raise(SIGINT);
              StopState first = stop_so_far();
              if (first.signal != SIGINT || first.count != 1 || first.first_at_ms != 0) return 2;
              if (observe_stop([] { return Now{0, 12345}; }).first_at_ms != 12345) return 3;
              raise(SIGTERM);
              StopState second = observe_stop([] { return Now{0, 99999}; });
              if (second.signal != SIGINT || second.count != 2 || second.first_at_ms != 12345) return 4;
              return 0;
            }),
            0);
}

// SIGHUP is no stop: it asks for a look-up of LOG's name, and each reader
// of the requests sees it once. Signals of SIGALRM before the pump takes
// the request are one request, stamped with the last one's time.
TEST(Signals, SighupAsksForALookUpAndSigalrmsBeforeTheTakeAreOneRequest) {
  EXPECT_EQ(in_child([] {
              catch_signals();
              unsigned seen = 0;
              if (take_name_look_up_request(seen)) return 1;
              raise(SIGHUP);
              raise(SIGHUP);
              if (stop_so_far().count != 0) return 2;
              if (!take_name_look_up_request(seen) || take_name_look_up_request(seen)) return 3;
              if (rotation_requested()) return 4;
              raise(SIGALRM);
              long long first = take_rotation_request();
              raise(SIGALRM);
              raise(SIGALRM);
              if (!rotation_requested()) return 5;
              long long last = take_rotation_request();
              if (first <= 0 || last < first || rotation_requested() || take_rotation_request() != 0) return 6;
              return 0;
            }),
            0);
}

// The dispositions are main's first act: held up in its first write, the
// refusal of an empty command line (its standard error a full pipe), the
// binary has them all, and the signals the manual calls safe do not end it.
TEST(Signals, TheBinarySetsEveryDispositionBeforeItReadsItsCommandLine) {
  int error[2];
  ASSERT_EQ(pipe2(error, O_CLOEXEC | O_NONBLOCK), 0);
  for (char block[4096] = {}; write(error[1], block, sizeof block) > 0;) {
  }
  ASSERT_EQ(fcntl(error[1], F_SETFL, 0), 0);  // the pipe is full: its writer waits
  Logcycle process = Logcycle::with_stderr({}, error[1]);
  close(error[1]);
  pid_t pid = process.pid();
  // Asleep in the pipe's write (pipe_write, or anon_pipe_write on newer kernels).
  ASSERT_TRUE(eventually([&] {
    std::string waits_in = read_file("/proc/" + std::to_string(pid) + "/wchan");
    return waits_in.size() >= 10 && waits_in.compare(waits_in.size() - 10, 10, "pipe_write") == 0;
  }));
  uint64_t caught = signal_mask(pid, "SigCgt"), ignored = signal_mask(pid, "SigIgn");
  for (int signal_number : {SIGHUP, SIGALRM, SIGTERM, SIGINT, SIGIO, SIGRTMIN}) {
    EXPECT_TRUE(caught & bit(signal_number)) << signal_number;
  }
  for (int signal_number : {SIGPIPE, SIGUSR1, SIGUSR2, SIGXFSZ}) {
    EXPECT_TRUE(ignored & bit(signal_number)) << signal_number;
  }
  for (int signal_number : {SIGHUP, SIGUSR1, SIGUSR2, SIGALRM, SIGIO, SIGRTMIN}) {
    ASSERT_EQ(kill(pid, signal_number), 0);
    ASSERT_TRUE(eventually([&] { return !signal_pending(pid, signal_number) || has_ended(pid); })) << signal_number;
  }
  for (char block[4096]; read(error[0], block, sizeof block) > 0;) {
  }
  close(error[0]);
  EXPECT_EQ(process.wait().status, 1) << "not ended by its refusal";
}

// A stop that came while the binary started, before its pump made the
// stop's ticks, has them started at once: they break off a read of a quiet
// input, as they would have for a stop that came later.
TEST(Signals, AStopBeforeTheTicksWereMadeStartsThemAtOnce) {
  int input[2];
  ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
  pid_t child = fork();
  if (child == 0) {
    catch_signals();
    raise(SIGTERM);
    start_stop_ticks();
    char byte;
    _exit(read(input[0], &byte, 1) < 0 && errno == EINTR ? 0 : 1);
  }
  bool ended = eventually([&] { return has_ended(child); });
  if (!ended) kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  close(input[0]);
  close(input[1]);
  EXPECT_TRUE(ended) << "the read of a quiet input was never broken off";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
