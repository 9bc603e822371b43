// The lock's turn: its decision on a clock the test drives, and the
// give-way against a real waiter in another process.
#include "lock_turn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "file_ops.h"
#include "test_support.h"

namespace {

TEST(LockTurn, KeepsTheLockForAFifthOfASecondLetsGoAfterALoadAndTurnsEveryBatchWhenWanted) {
  struct Case {
    const char* what;
    long long contended_at_ms;  // -1000: never
    long long now_ms;           // the turn began at 10000
    size_t batch;
    AfterBatch decision;
  };
  const Case cases[] = {
      {"a short batch at once", -1000, 10000, 100, AfterBatch::keep},
      {"a read the timer broke off, early", -1000, 10100, 0, AfterBatch::keep},
      {"199 ms into the turn", -1000, 10199, 4095, AfterBatch::keep},
      {"200 ms: the turn is over", -1000, 10200, 100, AfterBatch::let_go_and_give_way},
      {"a read the timer broke off, at the turn's end", -1000, 10200, 0, AfterBatch::let_go_and_give_way},
      {"a load of 4 KiB", -1000, 10000, 4096, AfterBatch::let_go},
      {"a take waited 999 ms ago", 9001, 10000, 100, AfterBatch::let_go_and_give_way},
      {"a take waited a second ago", 9000, 10000, 100, AfterBatch::keep},
  };
  for (const Case& c : cases) {
    LockTurn turn;
    turn.may_keep = true;
    turn_began(turn, 10000, false);
    turn.contended_at_ms = c.contended_at_ms;
    EXPECT_EQ(after_batch(turn, c.now_ms, c.batch), c.decision) << c.what;
  }
  LockTurn no_timer;
  turn_began(no_timer, 10000, false);
  EXPECT_EQ(after_batch(no_timer, 10000, 1), AfterBatch::let_go) << "no timer: never kept";

  LockTurn waited;
  waited.may_keep = true;
  turn_began(waited, 5000, true);
  EXPECT_EQ(after_batch(waited, 5999, 1), AfterBatch::let_go_and_give_way) << "a take that had to wait";
}

TEST(LockTurn, GivesWayOnlyToATakeRightAfterATurnThatWasOver) {
  LockTurn turn;
  EXPECT_FALSE(gives_way(turn, 0));
  end_of_batch(turn, AfterBatch::let_go, 5000);
  EXPECT_FALSE(gives_way(turn, 5000)) << "a plain let-go";
  end_of_batch(turn, AfterBatch::let_go_and_give_way, 6000);
  EXPECT_TRUE(gives_way(turn, 6000));
  EXPECT_TRUE(gives_way(turn, 6001));
  EXPECT_FALSE(gives_way(turn, 6002)) << "the waiter had its chance";
}

// A child that waits for the lock on `path` and then holds it until killed.
pid_t start_waiter(const std::string& path) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 || !set_file_lock(fd, LockMode::exclusive)) _exit(1);
    for (;;) pause();
  }
  return pid;
}

void end_child(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// The kernel lets whoever let the lock go take it again before a waiter
// wakes: give_way lets the waiter have it. Tried a few times, as the waiter
// may not be given a CPU in time on a loaded machine; without the give-way
// it never has it.
TEST(LockTurn, AGiveWayLetsAWaitingWriterHaveTheLockAndSeesNoWaiterWhereThereIsNone) {
  TempDir dir;
  std::string path = dir.file("log");
  write_file(path, "");
  UniqueFd held(open(path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_EQ(try_file_lock(held.get()), LockTry::taken);
  EXPECT_FALSE(lock_has_waiter(held.get()));
  bool waiter_had_it = false;
  for (int attempt = 0; attempt < 5 && !waiter_had_it; ++attempt) {
    if (attempt > 0) {
      ASSERT_TRUE(eventually([&] { return try_file_lock(held.get()) == LockTry::taken; }));
    }
    pid_t waiter = start_waiter(path);
    ASSERT_TRUE(eventually([&] { return waiting_for_lock(waiter); }));
    EXPECT_TRUE(lock_has_waiter(held.get()));
    ASSERT_TRUE(set_file_lock(held.get(), LockMode::unlock));
    give_way(held.get());
    waiter_had_it = try_file_lock(held.get()) == LockTry::held_elsewhere;
    end_child(waiter);
  }
  EXPECT_TRUE(waiter_had_it) << "taken again before the waiter, every time";
}

}  // namespace
