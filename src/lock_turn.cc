#include "lock_turn.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_ops.h"
#include "messages.h"

namespace {

// Takes the lock on the file held unless it is held already; false, having
// waited for nothing, when another process holds it. A file system without
// locks leaves it unlocked: the lines go on.
bool try_lock(LockTurn& turn, LiveLog& live) {
  if (turn.held) return true;
  if (try_file_lock(live.fd.get()) == LockTry::held_elsewhere) return false;
  turn.held = true;
  live.status_current = false;  // another writer may have appended, or rotated
  return true;
}

void unlock(LockTurn& turn, LiveLog& live) {
  if (!turn.held) return;
  (void)set_file_lock(live.fd.get(), LockMode::unlock);  // fails only for a descriptor not open
  turn.held = false;
}

// No tick breaks off what comes next.
void disarm_timer(LockTurn& turn) {
  if (!turn.timer_armed) return;
  arm_wake_timer(turn.timer, 0);
  turn.timer_armed = false;
}

}  // namespace

bool allow_keeping_lock(LockTurn& turn) {
  turn.may_keep = make_wake_timer(turn.timer);
  return turn.may_keep;
}

void turn_began(LockTurn& turn, long long now_ms, bool had_to_wait) {
  turn.taken_at_ms = now_ms;
  if (had_to_wait) turn.contended_at_ms = now_ms;
}

AfterBatch after_batch(const LockTurn& turn, long long now_ms, size_t batch_length, int fd) {
  if (!turn.may_keep) return AfterBatch::let_go;
  bool wanted = now_ms - turn.contended_at_ms < CONTENDED_FOR_MS;
  if (wanted || now_ms - turn.taken_at_ms >= LOCK_TURN_MS) {
    bool lines_close = batch_length > 0 && now_ms - turn.last_batch_ms <= GIVE_WAY_WITHIN_MS;
    // Asked while the lock is still held: the kernel forgets a waiter it has woken.
    return lines_close && turn.writer_waits(fd) ? AfterBatch::let_go_and_give_way : AfterBatch::let_go;
  }
  if (batch_length >= KEEP_LOCK_BELOW) return AfterBatch::let_go;
  return AfterBatch::keep;
}

bool gives_way(const LockTurn& turn, long long now_ms) {
  return now_ms - turn.gave_way_at_ms <= GIVE_WAY_WITHIN_MS;
}

void carry_out(LockTurn& turn, AfterBatch decision, long long now_ms, size_t batch_length) {
  if (batch_length > 0) turn.last_batch_ms = now_ms;
  if (decision == AfterBatch::keep) {
    if (turn.timer_armed) return;
    // Again and again, so that a tick that comes just before a read begins
    // is followed by one that breaks it off.
    arm_wake_timer(turn.timer, LOCK_TURN_MS);
    turn.timer_armed = true;
    return;
  }
  disarm_timer(turn);
  if (decision == AfterBatch::let_go_and_give_way) turn.gave_way_at_ms = now_ms;
}

namespace {

// Says once, for the wait on `live`, that a read lock holds it up (found
// by lock_holder): no writer takes one, so its holder is named.
void tell_read_lock(const LiveLog& live, pid_t holder, bool reads, bool& told) {
  if (told || !reads) return;
  told = true;
  say("Waiting for the lock on %s: process %d holds a read lock", live.path, static_cast<int>(holder));
}

// Waits for the lock that another process holds. Once a stop allows no
// more reading, says once who holds it, as the stop then waits for it. A
// read lock is said at once, and a second stop signal ends a wait for one,
// without the lock: its holder may never let it go. With `until_stop`, any
// stop signal ends the wait so. False when it ended without the lock.
bool wait_for_other_writer(LockTurn& turn, LiveLog& live, const BeforeWaiting& before, bool until_stop) {
  if (before.call != nullptr) before.call(before.context);
  struct flock lock = whole_file_lock(F_WRLCK);
  bool told = false, told_read_lock = false;
  bool reads = false;
  pid_t holder = lock_holder(live.fd.get(), &reads);
  tell_read_lock(live, holder, reads, told_read_lock);
  // The stop's ticks break the wait off, so that the stop is seen.
  while (fcntl(live.fd.get(), F_SETLKW, &lock) != 0 && errno == EINTR) {
    StopState stop = stop_from(turn.stop, turn.clock);
    if (until_stop && stop.count > 0) return false;
    holder = lock_holder(live.fd.get(), &reads);
    tell_read_lock(live, holder, reads, told_read_lock);
    if (reads && stop.count >= 2) return false;
    if (told || !stop_allows_no_read(stop, turn.clock().ms)) continue;
    told = true;
    say("Waiting to stop: process %d holds the lock on %s", static_cast<int>(holder), live.path);
  }
  // Any other failure: no lock to be had, and the lines go on unlocked.
  turn.held = true;
  live.status_current = false;
  turn_began(turn, turn.clock().ms, true);
  return true;
}

// Takes the lock on the file held at once when free, else waits for it.
bool lock_file_held(LockTurn& turn, LiveLog& live, const Now& now, const BeforeWaiting& before, bool until_stop) {
  if (try_lock(turn, live)) {
    turn_began(turn, now.ms, false);
    return true;
  }
  return wait_for_other_writer(turn, live, before, until_stop);
}

}  // namespace

bool take_turn(LockTurn& turn, LiveLog& live, const Now& now, const BeforeWaiting& before, bool until_stop) {
  if (!turn.held) {
    if (gives_way(turn, now.ms)) give_way(live.fd.get(), turn.clock);
    if (!lock_file_held(turn, live, now, before, until_stop)) return false;
  }
  while (check_live_log(live, now.seconds) == NameCheck::switched) {
    turn.held = false;  // the lock went with the file held before
    if (!lock_file_held(turn, live, now, before, until_stop)) return false;
  }
  return true;
}

bool take_turn_on_switched_file(LockTurn& turn, LiveLog& live, const Now& now, const BeforeWaiting& before,
                                bool until_stop) {
  turn.held = false;  // the lock went with the file held before
  return lock_file_held(turn, live, now, before, until_stop) && take_turn(turn, live, now, before, until_stop);
}

void end_batch(LockTurn& turn, LiveLog& live, const Now& now, size_t batch_length) {
  if (!turn.held) return;
  AfterBatch decision = after_batch(turn, now.ms, batch_length, live.fd.get());
  carry_out(turn, decision, now.ms, batch_length);
  if (decision != AfterBatch::keep) unlock(turn, live);
}

void let_lock_go(LockTurn& turn, LiveLog& live) {
  if (!turn.held) return;
  disarm_timer(turn);
  unlock(turn, live);
}

void end_turn_for_rotation(LockTurn& turn) { disarm_timer(turn); }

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

void give_way(int fd, Clock clock) {
  constexpr long LOOK_NS = 100 * 1000;
  for (long long began = clock().ms; clock().ms - began < GIVE_WAY_MOST_MS;) {
    struct timespec pause {0, LOOK_NS};
    (void)nanosleep(&pause, nullptr);  // a signal ends it early: the holder is read sooner
    if (lock_holder(fd) != 0) return;
  }
}
