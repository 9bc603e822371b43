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
    long long last_batch_ms;    // the batch before
    long long now_ms;           // the turn began at 10000
    size_t batch;
    AfterBatch decision;
  };
  const Case cases[] = {
      {"a short batch at once", -1000, 9999, 10000, 100, AfterBatch::keep},
      {"a read the timer broke off, early", -1000, 10050, 10100, 0, AfterBatch::keep},
      {"199 ms into the turn", -1000, 10198, 10199, 4095, AfterBatch::keep},
      {"200 ms: over, lines a ms apart", -1000, 10199, 10200, 100, AfterBatch::let_go_and_give_way},
      {"200 ms: over, lines 2 ms apart", -1000, 10198, 10200, 100, AfterBatch::let_go},
      {"a read the timer broke off, at the turn's end", -1000, 10199, 10200, 0, AfterBatch::let_go},
      {"a load of 4 KiB", -1000, 9999, 10000, 4096, AfterBatch::let_go},
      {"a take waited 999 ms ago", 9001, 10000, 10000, 100, AfterBatch::let_go_and_give_way},
      {"a take waited a second ago", 9000, 10000, 10000, 100, AfterBatch::keep},
  };
  for (const Case& c : cases) {
    LockTurn turn;
    turn.may_keep = true;
    turn_began(turn, 10000, false);
    turn.contended_at_ms = c.contended_at_ms;
    turn.last_batch_ms = c.last_batch_ms;
    EXPECT_EQ(after_batch(turn, c.now_ms, c.batch), c.decision) << c.what;
  }
  LockTurn no_timer;
  turn_began(no_timer, 10000, false);
  EXPECT_EQ(after_batch(no_timer, 10000, 1), AfterBatch::let_go) << "no timer: never kept";

  LockTurn waited;
  waited.may_keep = true;
  turn_began(waited, 5000, true);
  waited.last_batch_ms = 5999;
  EXPECT_EQ(after_batch(waited, 5999, 1), AfterBatch::let_go_and_give_way) << "a take that had to wait";
}

TEST(LockTurn, GivesWayOnlyToATakeRightAfterATurnThatWasOver) {
  LockTurn turn;
  EXPECT_FALSE(gives_way(turn, 0));
  end_of_batch(turn, AfterBatch::let_go, 5000, 100);
  EXPECT_FALSE(gives_way(turn, 5000)) << "a plain let-go";
  end_of_batch(turn, AfterBatch::let_go_and_give_way, 6000, 100);
  EXPECT_TRUE(gives_way(turn, 6000));
  EXPECT_TRUE(gives_way(turn, 6001));
  EXPECT_FALSE(gives_way(turn, 6002)) << "the waiter had its chance";
}

// The kernel lets whoever let the lock go take it again before a waiter
// wakes: give_way lets the waiter, a logcycle with a line to write, have it.
// Tried ten times: on a loaded machine the waiter may not be given a CPU in
// time, and without the give-way it may now and then win the race.
TEST(LockTurn, AGiveWayLetsAWaitingWriterHaveTheLockAndSeesNoWaiterWhereThereIsNone) {
  TempDir dir;
  std::string path = dir.file("log");
  write_file(path, "");
  UniqueFd held(open(path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_EQ(try_file_lock(held.get()), LockTry::taken);
  EXPECT_FALSE(lock_has_waiter(held.get()));
  int waiter_had_it = 0;
  for (int attempt = 0; attempt < 10; ++attempt) {
    Logcycle waiter({path, "86400", "3"});
    std::string line = "line " + std::to_string(attempt) + "\n";
    waiter.send(line);
    ASSERT_TRUE(eventually([&] { return waiting_for_lock(waiter.pid()); }));
    EXPECT_TRUE(lock_has_waiter(held.get()));
    ASSERT_TRUE(set_file_lock(held.get(), LockMode::unlock));
    give_way(held.get());
    // Taken back, it shows whether the waiter had it meanwhile: its line.
    ASSERT_TRUE(set_file_lock(held.get(), LockMode::exclusive));
    // Read through the descriptor held: closing another would let the lock go.
    std::string content(4096, '\0');
    ssize_t got = pread(held.get(), content.data(), content.size(), 0);
    content.resize(got > 0 ? static_cast<size_t>(got) : 0);
    waiter_had_it += content.find(line) != std::string::npos;
    kill(waiter.pid(), SIGKILL);
    waiter.wait();
  }
  EXPECT_GE(waiter_had_it, 5) << "taken again before the waiter";
}

}  // namespace
