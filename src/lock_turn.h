// The live log's lock and its turn: whether this process holds it, how
// long it keeps it once taken, decided once after every batch on the time
// the pump read for it (clock.h), and carried out here: taking, keeping,
// letting go, giving way, and the wait for another writer's lock, which
// says who holds it once a stop is kept waiting, or at once where that is a
// read lock.
//
// A lock pair costs about as much as writing a short line, so while lines
// come a few at a time (batches under KEEP_LOCK_BELOW bytes) the lock is
// kept from one batch to the next, and a line costs a read and a write. A
// turn lasts LOCK_TURN_MS at most: a timer breaks off a read that waits with
// the lock kept, so that another writer waits about that long at most. A
// batch of KEEP_LOCK_BELOW or more is a load, which a lock pair costs
// nothing beside: the lock is let go after it. For CONTENDED_FOR_MS after a
// take had to wait, others want the lock: it is let go after every batch.
//
// The kernel lets a process that lets a lock go take it again before a
// writer that waits for it is woken. So a turn that ends because it is over,
// while batches come within GIVE_WAY_WITHIN_MS of each other, gives way
// where the kernel shows a writer waiting as it is let go (it forgets a
// waiter once it has woken it): taken again within GIVE_WAY_WITHIN_MS, the
// take first waits until that writer has the lock, up to GIVE_WAY_MOST_MS,
// long enough for a loaded machine to run it. Batches farther apart leave
// the woken writer time enough to take it, and then the kernel's list is
// not read (reading it costs more than a line at a hundred lines a second).
// With no writer waiting, the lock is let go plainly and taken again at
// once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "clock.h"
#include "live_log.h"
#include "stop.h"
#include "wake_ups.h"

constexpr long long LOCK_TURN_MS = 200;
constexpr long long CONTENDED_FOR_MS = 1000;
constexpr size_t KEEP_LOCK_BELOW = 4096;
constexpr long long GIVE_WAY_WITHIN_MS = 1;
constexpr long GIVE_WAY_MOST_MS = 10;

enum class AfterBatch { keep, let_go, let_go_and_give_way };

// Whether the kernel shows a process waiting for a lock on the file that
// `fd` is open on (true when it cannot tell).
bool lock_has_waiter(int fd);

struct LockTurn {
  bool held = false;      // this process holds the lock on the file held, or the file takes none
  bool may_keep = false;  // the turn timer could be made
  long long taken_at_ms = 0;
  long long contended_at_ms = -CONTENDED_FOR_MS;  // when a take last had to wait
  long long gave_way_at_ms = -CONTENDED_FOR_MS;   // when a turn ended by giving way
  long long last_batch_ms = -CONTENDED_FOR_MS;    // when the last batch was written
  WakeTimer timer;                                // the pump thread's own
  bool timer_armed = false;
  // What a wait reads the time on (the pump's clock), and the kernel's
  // list of waiters, unless a test drives them.
  Clock clock = system_now;
  StopSource stop = nullptr;  // the pump's: the signals' notes
  bool (*writer_waits)(int fd) = lock_has_waiter;
};

// On the pump's thread: the lock may be kept between batches from now on.
// False when no timer can be had, and then it never is.
bool allow_keeping_lock(LockTurn& turn);

// The lock was taken at `now_ms`; `had_to_wait` when another held it.
void turn_began(LockTurn& turn, long long now_ms, bool had_to_wait);

// The decision after a batch of `batch_length` bytes (0: a read that the
// timer broke off), with the lock on `fd` held. A give-way is decided only
// where turn.writer_waits shows a writer waiting for it.
AfterBatch after_batch(const LockTurn& turn, long long now_ms, size_t batch_length, int fd);

// Whether a take at `now_ms` gives way first.
bool gives_way(const LockTurn& turn, long long now_ms);

// Carries out a decision after a batch of `batch_length` bytes: keep arms
// the timer, the others disarm it, and a give-way is noted. The caller lets
// the lock go for all but keep.
void carry_out(LockTurn& turn, AfterBatch decision, long long now_ms, size_t batch_length);

// What the pump does before it waits for another writer's lock (it hands
// reading over), told to take_turn.
struct BeforeWaiting {
  void (*call)(void*) = nullptr;
  void* context = nullptr;
};

// Takes the live log's lock for a batch at `now` unless it is kept from the
// last one: after a turn that gave way, once the waiter has had it; else at
// once when free, or once the other writer lets it go. Then the file held
// is LOG, checked by `now`, its status current. With `until_stop`, for what
// a stop need not wait for, a stop signal ends a wait without the lock:
// false then. A wait for a read lock (which no writer takes) is said once,
// and a second stop signal ends it so.
bool take_turn(LockTurn& turn, LiveLog& live, const Now& now, const BeforeWaiting& before, bool until_stop = false);

// After LOG was found to mean another file, now held (NameCheck::switched):
// takes that file's lock as take_turn does, and checks again.
bool take_turn_on_switched_file(LockTurn& turn, LiveLog& live, const Now& now, const BeforeWaiting& before,
                                bool until_stop = false);

// Ends a batch of `batch_length` bytes, or a read that the turn's timer
// broke off (0), as the turn decides at `now`: the lock is kept, with the
// timer armed, or let go, noting a give-way.
void end_batch(LockTurn& turn, LiveLog& live, const Now& now, size_t batch_length);

// Lets the lock go where the pump may wait long: nobody waits for it then.
void let_lock_go(LockTurn& turn, LiveLog& live);

// Before a rotation, which holds the lock for its whole copy: no tick
// breaks it off. The turn is over after it.
void end_turn_for_rotation(LockTurn& turn);

// Lets a writer that waited for the lock on `fd`, which this process has
// let go, take it: waits until another holds it, at most GIVE_WAY_MOST_MS
// on `clock`.
void give_way(int fd, Clock clock);
