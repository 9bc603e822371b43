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

}  // namespace
