// The lock's turn: its decision on a clock the test drives, and the
// give-way carried out against a real waiter.
#include "lock_turn.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "file_ops.h"
#include "test_support.h"

namespace {

bool shown_waiting(int) { return true; }
bool none_waiting(int) { return false; }

TEST(LockTurn, KeepsTheLockForAFifthOfASecondLetsGoAfterALoadAndTurnsEveryBatchWhenWanted) {
  struct Case {
    const char* what;
    long long contended_at_ms;  // -1000: never
    long long last_batch_ms;    // the batch before
    long long now_ms;           // the turn began at 10000
    size_t batch;
    bool writer_waits;  // as the kernel shows it
    AfterBatch decision;
  };
  const Case cases[] = {
      {"a short batch at once", -1000, 9999, 10000, 100, true, AfterBatch::keep},
      {"a read the timer broke off, early", -1000, 10050, 10100, 0, true, AfterBatch::keep},
      {"199 ms into the turn", -1000, 10198, 10199, 4095, true, AfterBatch::keep},
      {"200 ms: over, lines a ms apart", -1000, 10199, 10200, 100, true, AfterBatch::let_go_and_give_way},
      {"200 ms: over, lines a ms apart, nobody waits", -1000, 10199, 10200, 100, false, AfterBatch::let_go},
      {"200 ms: over, lines 2 ms apart", -1000, 10198, 10200, 100, true, AfterBatch::let_go},
      {"a read the timer broke off, at the turn's end", -1000, 10199, 10200, 0, true, AfterBatch::let_go},
      {"a load of 4 KiB", -1000, 9999, 10000, 4096, true, AfterBatch::let_go},
      {"a take waited 999 ms ago", 9001, 10000, 10000, 100, true, AfterBatch::let_go_and_give_way},
      {"a take waited a second ago", 9000, 10000, 10000, 100, true, AfterBatch::keep},
  };
  for (const Case& c : cases) {
    LockTurn turn;
    turn.may_keep = true;
    turn_began(turn, 10000, false);
    turn.contended_at_ms = c.contended_at_ms;
    turn.last_batch_ms = c.last_batch_ms;
    turn.writer_waits = c.writer_waits ? shown_waiting : none_waiting;
    EXPECT_EQ(after_batch(turn, c.now_ms, c.batch, -1), c.decision) << c.what;
  }
  LockTurn no_timer;
  turn_began(no_timer, 10000, false);
  EXPECT_EQ(after_batch(no_timer, 10000, 1, -1), AfterBatch::let_go) << "no timer: never kept";

  LockTurn waited;
  waited.may_keep = true;
  waited.writer_waits = shown_waiting;
  turn_began(waited, 5000, true);
  waited.last_batch_ms = 5999;
  EXPECT_EQ(after_batch(waited, 5999, 1, -1), AfterBatch::let_go_and_give_way) << "a take that had to wait";
}

TEST(LockTurn, GivesWayOnlyToATakeRightAfterATurnThatWasOver) {
  LockTurn turn;
  EXPECT_FALSE(gives_way(turn, 0));
  carry_out(turn, AfterBatch::let_go, 5000, 100);
  EXPECT_FALSE(gives_way(turn, 5000)) << "a plain let-go";
  carry_out(turn, AfterBatch::let_go_and_give_way, 6000, 100);
  EXPECT_TRUE(gives_way(turn, 6000));
  EXPECT_TRUE(gives_way(turn, 6001));
  EXPECT_FALSE(gives_way(turn, 6002)) << "the waiter had its chance";
}

std::atomic<long long> driven_ms{0};
Now driven_clock() { return Now{0, driven_ms}; }

// Pins the calling thread to `cpu`.
bool pin_to(int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(static_cast<size_t>(cpu), &one);
  return pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0;
}

// Another writer, waiting for the live log's lock with an open file
// description's lock, which conflicts with the pump's although both are in
// this process: once it has the lock, it holds it until the pump waits for
// it (or the test is over), then lets it go.
struct Waiter {
  Waiter(const std::string& path, int cpu) : fd(open(path.c_str(), O_RDWR | O_CLOEXEC)) {
    thread = std::thread([this, cpu] {
      // On the pump's CPU, at the lowest priority: it runs only while the
      // pump sleeps, never between the pump's letting go and its taking
      // again.
      struct sched_param none {};
      pinned = pin_to(cpu) && pthread_setschedparam(pthread_self(), SCHED_IDLE, &none) == 0;
      struct flock lock = whole_file_lock(F_WRLCK);
      if (fcntl(fd.get(), F_OFD_SETLKW, &lock) != 0) return;
      had_it = true;
      (void)eventually([&] { return over.load() || waiting_for_lock(getpid()); });
      lock.l_type = F_UNLCK;
      (void)fcntl(fd.get(), F_OFD_SETLK, &lock);
    });
  }
  ~Waiter() {
    over = true;
    thread.join();
  }
  UniqueFd fd;
  std::atomic<bool> pinned{false};
  std::atomic<bool> had_it{false};
  std::atomic<bool> over{false};
  std::thread thread;
};

// The kernel lets whoever lets a lock go take it again before a waiter that
// it woke runs. A turn that is over, while lines come a millisecond apart
// and a writer waits, gives way: the next take waits until that writer has
// had the lock. The waiter here cannot run before the pump sleeps, so a
// take that does not give way takes the lock back first, every time; and
// the turn's clock stands still, so the give-way waits as long as the
// waiter needs.
TEST(LockTurn, ATakeAfterAGiveWayComesOnlyOnceTheWaitingWriterHasHadTheLock) {
  int cpu = sched_getcpu();
  ASSERT_GE(cpu, 0);
  cpu_set_t before;
  ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof before, &before), 0);
  ASSERT_TRUE(pin_to(cpu));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir dir;
    std::string path = dir.file("log");
    LiveLog live(path.c_str());
    ASSERT_TRUE(open_live_log(live, 0));
    LockTurn turn;
    turn.may_keep = true;
    turn.clock = driven_clock;
    driven_ms = 10000;
    take_turn(turn, live, driven_clock(), BeforeWaiting{});
    ASSERT_TRUE(turn.held);
    EXPECT_FALSE(lock_has_waiter(live.fd.get()));
    Waiter waiter(path, cpu);
    ASSERT_TRUE(eventually([&] { return lock_has_waiter(live.fd.get()); }));
    ASSERT_TRUE(waiter.pinned);
    driven_ms = 10199;
    end_batch(turn, live, driven_clock(), 100);
    ASSERT_TRUE(turn.held) << "kept within the turn";
    driven_ms = 10200;
    end_batch(turn, live, driven_clock(), 100);
    ASSERT_FALSE(turn.held) << "let go at the turn's end";
    take_turn(turn, live, driven_clock(), BeforeWaiting{});
    EXPECT_TRUE(waiter.had_it) << "taken back before the waiter";
    EXPECT_TRUE(turn.held);
    let_lock_go(turn, live);  // a waiter that never had it has it now
  }
  ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof before, &before), 0);
}

}  // namespace
