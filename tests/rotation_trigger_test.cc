#include "rotation_trigger.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "numbered_rotation.h"
#include "test_support.h"

namespace {

constexpr uint32_t NOON = 1800000000 / 86400 * 86400 + 12 * 3600;  // 12:00:00 UTC

uint32_t at(int minutes, int seconds) { return NOON + static_cast<uint32_t>(minutes * 60 + seconds); }

// A live log in a temporary folder, written piece by piece with checks
// before every piece but the first.
struct TriggerBench {
  explicit TriggerBench(RotationConfig settings) : path(dir.file("L")), config(settings), pump(on_path(config)) {}

  void line(uint32_t now, const std::string& text) { pump.piece(now, text); }
  std::string file(const std::string& suffix = "") const { return read_file(path + suffix); }
  int live() const { return pump.live_fd(); }

  TempDir dir;
  std::string path;
  RotationConfig config;
  PiecewisePump pump;

 private:
  const RotationConfig& on_path(RotationConfig& settings) const {
    settings.log_path = path.c_str();
    return settings;
  }
};

RotationConfig every(int32_t seconds) { return RotationConfig{nullptr, seconds, 0, 5}; }

TEST(RotationTrigger, PeriodsAreAlignedToTheEpoch) {
  EXPECT_EQ(period_start(at(0, 10), 60), at(0, 0));
  EXPECT_EQ(period_start(at(1, 0), 60), at(1, 0));
  EXPECT_EQ(period_start(at(59, 59), 3600), at(0, 0));
  EXPECT_EQ(period_start(NOON, 86400), NOON - 12 * 3600);
  EXPECT_EQ(period_start(4294967295u, 7), 4294967295u / 7 * 7);
}

TEST(RotationTrigger, TimeModeRotatesAtTheFirstLineOfEachPeriod) {
  TriggerBench bench(every(60));
  bench.line(at(0, 10), "opened\n");
  bench.line(at(0, 59), "same minute\n");
  EXPECT_EQ(bench.file(".1"), "");
  bench.line(at(1, 0), "on the boundary\n");
  EXPECT_EQ(bench.file(".1"), "opened\nsame minute\n");
  bench.line(at(1, 1), "next second\n");
  bench.line(at(1, 59), "end of minute\n");
  EXPECT_EQ(bench.file(".2"), "");
  bench.line(at(2, 0), "next minute\n");
  EXPECT_EQ(bench.file(".2"), "opened\nsame minute\n");
  EXPECT_EQ(bench.file(".1"), "on the boundary\nnext second\nend of minute\n");
  EXPECT_EQ(bench.file(), "next minute\n");
}

TEST(RotationTrigger, AQuietGapOfSeveralPeriodsRotatesOnce) {
  TriggerBench bench(every(60));
  bench.line(at(0, 10), "before\n");
  bench.line(at(3, 30), "after the gap\n");
  bench.line(at(3, 45), "same period\n");
  EXPECT_EQ(bench.file(".1"), "before\n");
  EXPECT_EQ(bench.file(".2"), "");
  EXPECT_EQ(bench.file(), "after the gap\nsame period\n");
  bench.line(at(4, 0), "next boundary\n");
  EXPECT_EQ(bench.file(".1"), "after the gap\nsame period\n");
}

TEST(RotationTrigger, TheClockGoingBackDoesNotRotate) {
  TriggerBench bench(every(60));
  bench.line(at(1, 10), "opened\n");
  bench.line(at(0, 10), "earlier\n");
  bench.line(at(1, 59), "later\n");
  EXPECT_EQ(bench.file(".1"), "");
  EXPECT_EQ(bench.file(), "opened\nearlier\nlater\n");
}

TEST(RotationTrigger, TheFirstLineIsNeverChecked) {
  TriggerBench time_bench(every(60));
  write_file(time_bench.path, "from an earlier period\n");
  time_bench.line(at(5, 0), "first\n");
  EXPECT_FALSE(file_exists(time_bench.path + ".1"));

  TriggerBench size_bench(RotationConfig{nullptr, 0, 1 << 20, 3});
  write_file(size_bench.path, std::string(2 << 20, 'x'));
  size_bench.line(0, "first\n");
  EXPECT_FALSE(file_exists(size_bench.path + ".1"));
  size_bench.line(0, "second\n");
  EXPECT_TRUE(size_bench.file(".1") == std::string(2 << 20, 'x') + "first\n");
  EXPECT_EQ(size_bench.file(), "second\n");
}

TEST(RotationTrigger, SizeModeRotatesOnlyAboveTheThreshold) {
  TriggerBench bench(RotationConfig{nullptr, 0, 1 << 20, 3});
  bench.line(0, "x\n");
  ASSERT_EQ(ftruncate(bench.live(), 1 << 20), 0);
  bench.line(0, "at the threshold\n");
  EXPECT_FALSE(file_exists(bench.path + ".1"));
  bench.line(0, "over it\n");
  EXPECT_EQ(bench.file(".1").size(), (1u << 20) + 17);
  EXPECT_EQ(bench.file(), "over it\n");
}

TEST(RotationTrigger, SizesBeyondThirtyTwoBitsStillRotate) {
  // Sparse live logs whose sizes, narrowed to 32 bits, would read as small
  // or negative. A link at L.1 makes the attempt fail fast and show.
  for (off_t size : {off_t{1} << 31, (off_t{1} << 32) + 10}) {
    TriggerBench bench(RotationConfig{nullptr, 0, 1 << 20, 2});
    bench.line(0, "x\n");
    ASSERT_EQ(ftruncate(bench.live(), size), 0);
    ASSERT_EQ(symlink("nowhere", (bench.path + ".1").c_str()), 0);
    testing::internal::CaptureStderr();
    bench.line(0, "over\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Problem rotating log file: Too many levels of symbolic links\n")
        << size;
  }
}

TEST(RotationTrigger, FailuresAreReportedOnceUntilARotationSucceeds) {
  TriggerBench bench(RotationConfig{nullptr, 0, 1 << 20, 2});
  bench.line(0, std::string((1 << 20) + 1, 'x'));
  ASSERT_EQ(symlink("nowhere", (bench.path + ".1").c_str()), 0);
  testing::internal::CaptureStderr();
  bench.line(10, "one\n");
  bench.line(20, "two\n");
  ASSERT_EQ(unlink((bench.path + ".1").c_str()), 0);
  bench.line(30, "rotated\n");
  EXPECT_EQ(bench.file(), "rotated\n");
  ASSERT_EQ(ftruncate(bench.live(), (1 << 20) + 1), 0);
  ASSERT_EQ(unlink((bench.path + ".1").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (bench.path + ".1").c_str()), 0);
  bench.line(40, "fails again\n");
  std::string message = "Problem rotating log file: Too many levels of symbolic links\n";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), message + message);
}

TEST(RotationTrigger, SharedLiveLogRotatesOncePerPeriod) {
  // Two writers on one live log, as two processes would be.
  TriggerBench first(every(60));
  PiecewisePump second(first.config);
  first.line(at(0, 10), "first opens\n");
  second.piece(at(0, 20), "second opens\n");

  first.line(at(1, 5), "first rotates\n");
  second.piece(at(1, 6), "second follows\n");
  EXPECT_EQ(first.file(".1"), "first opens\nsecond opens\n");
  EXPECT_EQ(first.file(".2"), "");
  EXPECT_EQ(first_archive_mtime(first.path.c_str()), at(1, 5));

  // The second writer's deadline moved on: the next boundary is its turn.
  second.piece(at(2, 1), "second rotates\n");
  EXPECT_EQ(first.file(".1"), "first rotates\nsecond follows\n");
  first.line(at(2, 2), "first follows\n");
  EXPECT_EQ(first.file(".2"), "first opens\nsecond opens\n");
  EXPECT_EQ(first.file(), "second rotates\nfirst follows\n");
}

}  // namespace
