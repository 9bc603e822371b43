#include "lock_turn.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_ops.h"

bool allow_keeping_lock(LockTurn& turn) {
  turn.may_keep = catch_wake_ups() && make_wake_timer(turn.timer);
  return turn.may_keep;
}

void turn_began(LockTurn& turn, long long now_ms, bool had_to_wait) {
  turn.taken_at_ms = now_ms;
  if (had_to_wait) turn.contended_at_ms = now_ms;
}

AfterBatch after_batch(const LockTurn& turn, long long now_ms, size_t batch_length) {
  if (!turn.may_keep) return AfterBatch::let_go;
  bool wanted = now_ms - turn.contended_at_ms < CONTENDED_FOR_MS;
  if (wanted || now_ms - turn.taken_at_ms >= LOCK_TURN_MS) {
    bool lines_close = batch_length > 0 && now_ms - turn.last_batch_ms <= GIVE_WAY_WITHIN_MS;
    return lines_close ? AfterBatch::let_go_and_give_way : AfterBatch::let_go;
  }
  if (batch_length >= KEEP_LOCK_BELOW) return AfterBatch::let_go;
  return AfterBatch::keep;
}

bool gives_way(const LockTurn& turn, long long now_ms) {
  return now_ms - turn.gave_way_at_ms <= GIVE_WAY_WITHIN_MS;
}

void end_of_batch(LockTurn& turn, AfterBatch decision, long long now_ms, size_t batch_length) {
  if (batch_length > 0) turn.last_batch_ms = now_ms;
  if (decision == AfterBatch::keep) {
    if (turn.timer_armed) return;
    // Again and again, so that a tick that comes just before a read begins
    // is followed by one that breaks it off.
    arm_wake_timer(turn.timer, LOCK_TURN_MS);
    turn.timer_armed = true;
    return;
  }
  pause_turn(turn);
  if (decision == AfterBatch::let_go_and_give_way) turn.gave_way_at_ms = now_ms;
}

void pause_turn(LockTurn& turn) {
  if (!turn.timer_armed) return;
  arm_wake_timer(turn.timer, 0);
  turn.timer_armed = false;
}

bool lock_has_waiter(int fd) {
  struct stat file {};
  if (fstat(fd, &file) != 0) return true;
  // By inode alone: on some file systems (Btrfs) the device the kernel
  // shows there is not the one fstat tells. Another file's waiter, taken
  // for ours, costs a millisecond.
  char wanted[32];
  std::snprintf(wanted, sizeof wanted, ":%llu ", static_cast<unsigned long long>(file.st_ino));
  FILE* locks = std::fopen("/proc/locks", "re");
  if (locks == nullptr) return true;
  bool waits = false;
  char line[256];
  while (!waits && std::fgets(line, sizeof line, locks) != nullptr) {
    waits = std::strstr(line, "-> ") != nullptr && std::strstr(line, wanted) != nullptr;
  }
  (void)std::fclose(locks);  // read only: nothing to lose
  return waits;
}

void give_way(int fd) {
  constexpr long LOOK_NS = 100 * 1000;
  for (long looked_ns = 0; looked_ns < GIVE_WAY_MOST_MS * 1000000; looked_ns += LOOK_NS) {
    struct timespec pause {0, LOOK_NS};
    (void)nanosleep(&pause, nullptr);  // a signal cuts it short: it looks sooner
    if (lock_holder(fd) != 0) return;
  }
}
