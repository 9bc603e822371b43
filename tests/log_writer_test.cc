// The writing side in this process, on a clock the test sets: when the
// lock's turn lets the live log's lock go after a batch.
#include "log_writer.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "lock_turn.h"
#include "open_hook.h"
#include "signals.h"
#include "test_support.h"

namespace {

constexpr uint32_t SECOND = 1800000000;
std::atomic<long long> clock_ms{0};  // read by the writer wherever it reads its clock

Now driven() { return Now{SECOND, clock_ms.load()}; }

// A writer of `log` on the driven clock, started, that keeps its lock
// between batches, as it does with a thread reading ahead.
struct DrivenWriter {
  explicit DrivenWriter(const std::string& log)
      : path(log), config{path.c_str(), 86400, 0, 3}, writer(config, driven, BeforeWaiting{}) {
    std::string why;
    started = catch_wake_ups() && start_writer(writer, driven(), why);
    keep_lock_between_batches(writer);
  }
  ~DrivenWriter() { let_go(writer); }

  // A batch that came at `ms` on the driven clock.
  BatchOutcome write(const std::string& lines, long long ms) {
    return write_batch(writer, lines.data(), lines.size(), SECOND, Now{SECOND, ms});
  }

  std::string path;
  RotationConfig config;
  LogWriter writer;
  bool started = false;
};

// The turn is over LOCK_TURN_MS after the take, on the clock as it reads once
// the batch is written: a write that took that long ends the turn.
TEST(LogWriter, TheTurnIsDecidedOnTheTimeTheBatchWasWritten) {
  for (long long written_after_ms : {LOCK_TURN_MS - 1, LOCK_TURN_MS}) {
    SCOPED_TRACE(written_after_ms);
    TempDir dir;
    DrivenWriter writer(dir.file("log"));
    ASSERT_TRUE(writer.started);
    clock_ms = 50000 + written_after_ms;  // where the writer reads its clock after the write
    ASSERT_EQ(writer.write("one\n", 50000), BatchOutcome::written);
    EXPECT_EQ(holding_lock(getpid(), dir.file("log")), written_after_ms < LOCK_TURN_MS);
  }
}

// A take that had to wait for another writer marks the lock wanted: it is
// let go after the batch, within its turn. Wanted for CONTENDED_FOR_MS on
// the writer's own clock: past that, it is kept again.
TEST(LogWriter, AfterATakeThatWaitedTheLockIsLetGoForASecondOfTheWritersClock) {
  TempDir dir;
  std::string log = dir.file("log");
  clock_ms = 50000;
  DrivenWriter writer(log);
  ASSERT_TRUE(writer.started);
  ASSERT_EQ(writer.write("first\n", 50000), BatchOutcome::written);
  ASSERT_TRUE(holding_lock(getpid(), log)) << "kept between batches";
  let_go(writer.writer);
  OtherWriter other(log);
  ASSERT_TRUE(other.has_it());
  BatchOutcome waited = BatchOutcome::log_not_made;
  std::thread waiting([&] { waited = writer.write("second\n", 50000); });
  ASSERT_TRUE(eventually([&] { return waiting_for_lock(getpid()); }));
  clock_ms = 50010;
  other.let_go();
  waiting.join();
  EXPECT_EQ(waited, BatchOutcome::written);
  EXPECT_FALSE(holding_lock(getpid(), log)) << "kept after a take that waited";
  clock_ms = 50010 + CONTENDED_FOR_MS;
  ASSERT_EQ(writer.write("third\n", 50010 + CONTENDED_FOR_MS), BatchOutcome::written);
  EXPECT_TRUE(holding_lock(getpid(), log)) << "still let go a second after the wait, on the writer's clock";
  EXPECT_EQ(read_file(log), "first\nsecond\nthird\n");
}

// With -l, the zone's file is read only while the live log's lock is not
// held: a lock kept from the last batch defers the look to the first batch
// after it was let go, where the zone's change is taken.
std::string zone_path, zone_log;  // what the hook looks for
std::atomic<int> zone_read_under_lock{0}, zone_read_free{0};

int note_zone_read(int, const char* name, int) {
  if (name == zone_path) ++(holding_lock(getpid(), zone_log) ? zone_read_under_lock : zone_read_free);
  return 0;
}

TEST(LogWriter, TheLocalZoneIsNeverReadWithTheLockHeld) {
  constexpr const char* ZONES = "/usr/share/zoneinfo";
  for (const char* name : {"Europe/Berlin", "Asia/Tokyo"}) {
    if (access((std::string(ZONES) + "/" + name).c_str(), R_OK) != 0) GTEST_SKIP() << "no " << name << " here";
  }
  TempDir dir;
  zone_path = dir.file("localtime");
  zone_log = dir.file("log");
  auto install = [&](const char* name) {
    write_file(dir.file("new"), read_file(std::string(ZONES) + "/" + name));
    ASSERT_EQ(rename(dir.file("new").c_str(), zone_path.c_str()), 0);
  };
  install("Europe/Berlin");
  const char* was = std::getenv("TZ");
  std::string tz_before = was != nullptr ? was : "";
  setenv("TZ", zone_path.c_str(), 1);
  {
    RotationConfig config{zone_log.c_str(), 86400, 0, 3};
    config.local_time = true;
    clock_ms = 50000;
    LogWriter writer(config, driven, BeforeWaiting{});
    std::string why;
    ASSERT_TRUE(catch_wake_ups() && start_writer(writer, driven(), why)) << why;
    keep_lock_between_batches(writer);
    ScopedOpenHook hook(note_zone_read);
    auto write = [&](const char* line, uint32_t second, long long ms) {
      clock_ms = ms;
      return write_batch(writer, line, std::strlen(line), second, Now{second, ms});
    };
    constexpr uint32_t BERLIN_MIDNIGHT = SECOND + 15 * 3600, TOKYO_MIDNIGHT = SECOND + 7 * 3600;
    ASSERT_EQ(write("one\n", SECOND, 50000), BatchOutcome::written);
    EXPECT_EQ(writer.trigger.deadline, BERLIN_MIDNIGHT);
    install("Asia/Tokyo");
    ASSERT_EQ(write("two\n", SECOND + 1, 50001), BatchOutcome::written);
    ASSERT_TRUE(holding_lock(getpid(), zone_log)) << "the lock was kept: the look waits";
    ASSERT_EQ(write("three\n", SECOND + 1, 50000 + LOCK_TURN_MS), BatchOutcome::written);
    ASSERT_FALSE(holding_lock(getpid(), zone_log)) << "its turn over, the lock was let go";
    EXPECT_EQ(writer.trigger.deadline, BERLIN_MIDNIGHT);
    ASSERT_EQ(write("four\n", SECOND + 2, 50001 + LOCK_TURN_MS), BatchOutcome::written);
    EXPECT_EQ(writer.trigger.deadline, TOKYO_MIDNIGHT);
    EXPECT_EQ(zone_read_under_lock, 0);
    EXPECT_EQ(zone_read_free, 1);
    let_go(writer);
  }
  if (was != nullptr) {
    setenv("TZ", tz_before.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
}

}  // namespace
