// The signals caught: what the handlers note, in a child process of its
// own, which a stop signal may not leave behind in this one.
#include "signals.h"

#include <signal.h>

#include <gtest/gtest.h>

#include "clock.h"
#include "rotate_now_request.h"
#include "test_support.h"

namespace {

// In a child process, which a stop signal may not leave behind in this one;
// it fails with the number of the first check that did not hold.
TEST(Signals, TheStopHandlersNoteTheFirstSignalItsTimeAndTheCount) {
  EXPECT_EQ(in_child([] {
              catch_signals();
              if (current_stop().count != 0) return 1;
              long long before = monotonic_ms();
              raise(SIGINT);
              long long after = monotonic_ms();
              StopState first = current_stop();
              if (first.signal != SIGINT || first.count != 1) return 2;
              if (first.first_at_ms < before || first.first_at_ms > after) return 3;
              raise(SIGTERM);
              StopState second = current_stop();
              if (second.signal != SIGINT || second.count != 2 || second.first_at_ms != first.first_at_ms) return 4;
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
              if (current_stop().count != 0) return 2;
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

}  // namespace
