#include "rotation_trigger.h"

#include <fcntl.h>
#include <time.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "numbered_rotation.h"
#include "test_support.h"

namespace {

constexpr uint32_t NOON = 1800000000 / 86400 * 86400 + 12 * 3600;  // 12:00:00 UTC

uint32_t at(int minutes, int seconds) { return NOON + static_cast<uint32_t>(minutes * 60 + seconds); }

// A live log in a temporary folder, written line by line with checks
// before every line but the first.
struct TriggerBench {
  explicit TriggerBench(RotationConfig settings) : path(dir.file("L")), config(settings), pump(on_path(config)) {}

  void line(uint32_t now, const std::string& text) { pump.line(now, text); }
  std::string file(const std::string& suffix = "") const { return read_file(path + suffix); }
  int live() const { return pump.live_fd(); }

  TempDir dir;
  std::string path;
  RotationConfig config;
  LineByLinePump pump;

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
  // Sizes that, narrowed to 32 bits, would read as small or negative.
  RotationConfig config{nullptr, 0, 1 << 20, 2};
  RotationTrigger trigger(config);
  for (int64_t size : {int64_t{1} << 31, (int64_t{1} << 32) + 10, int64_t{1} << 40}) {
    EXPECT_TRUE(rotation_due(trigger, 0, size)) << size;
  }
  EXPECT_FALSE(rotation_due(trigger, 0, int64_t{1} << 20));
}

// Makes L.1 a folder that is not empty, so that no rotation can put the copy
// there; the copy itself succeeds and is removed again.
void block_first_archive(const std::string& log) {
  ASSERT_EQ(mkdir((log + ".1").c_str(), 0755), 0);
  write_file(log + ".1/in the way", "");
}
void unblock_first_archive(const std::string& log) {
  ASSERT_EQ(unlink((log + ".1/in the way").c_str()), 0);
  ASSERT_EQ(rmdir((log + ".1").c_str()), 0);
}

TEST(RotationTrigger, AFailedSizeRotationWaitsLongerEachTimeUpToAMinute) {
  TriggerBench bench(RotationConfig{nullptr, 0, 1 << 20, 2});
  bench.line(100, std::string((1 << 20) + 1, 'x'));
  block_first_archive(bench.path);
  // Every attempt lists the folder and removes a copy that a killed
  // rotation left: planting one before each line shows the attempts.
  std::string left_over = bench.path.substr(0, bench.path.size() - 1) + ".L.1.AbCd12";
  struct Line {
    uint32_t at;
    bool attempted;
  };
  testing::internal::CaptureStderr();
  // The waits are 1, 2, 4 ... 64 of the clock's seconds.
  for (Line line : {Line{101, true}, Line{101, false}, Line{102, true}, Line{103, false}, Line{104, true},
                    Line{107, false}, Line{108, true}, Line{115, false}, Line{116, true}, Line{131, false},
                    Line{132, true}, Line{163, false}, Line{164, true}, Line{227, false}, Line{228, true},
                    Line{291, false}, Line{292, true}}) {
    write_file(left_over, "");
    bench.line(line.at, "line\n");
    EXPECT_EQ(file_exists(left_over), !line.attempted) << line.at;
  }
  unblock_first_archive(bench.path);
  bench.line(355, "still waiting\n");
  EXPECT_FALSE(file_exists(bench.path + ".1"));
  bench.line(356, "rotates\n");
  EXPECT_TRUE(bench.file() == "rotates\n");
  EXPECT_FALSE(file_exists(left_over));

  // A success starts the waits afresh, and the next failure is reported.
  ASSERT_EQ(ftruncate(bench.live(), (1 << 20) + 1), 0);
  unlink((bench.path + ".1").c_str());
  block_first_archive(bench.path);
  for (Line line : {Line{400, true}, Line{400, false}, Line{401, true}, Line{402, false}, Line{403, true}}) {
    write_file(left_over, "");
    bench.line(line.at, "again\n");
    EXPECT_EQ(file_exists(left_over), !line.attempted) << line.at;
  }
  std::string message = "Problem rotating log file: Is a directory\n";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), message + message);
}

TEST(RotationTrigger, AFirstArchiveFromOutsideThePeriodDoesNotStopRotation) {
  // Dated in the future (restored from a backup, the clock set back) or in
  // the past, L.1 says nothing about a rotation in this period.
  for (uint32_t stamp : {at(90, 0), at(0, 0) - 3600}) {
    TriggerBench bench(every(60));
    bench.line(at(0, 10), "opened\n");
    write_file(bench.path + ".1", "restored\n");
    struct timespec times[2] = {{stamp, 0}, {stamp, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (bench.path + ".1").c_str(), times, 0), 0);
    bench.line(at(1, 0), "next period\n");
    EXPECT_EQ(bench.file(".1"), "opened\n") << stamp;
    EXPECT_EQ(bench.file(".2"), "restored\n") << stamp;
  }
}

TEST(RotationTrigger, ALinkAtTheFirstArchiveIsStampedByItselfNotItsTarget) {
  // The target changes all the time; the link's own stamp is old.
  TriggerBench bench(every(60));
  bench.line(at(0, 10), "opened\n");
  write_file(bench.dir.file("target"), "changing\n");
  struct timespec fresh[2] = {{at(1, 0), 0}, {at(1, 0), 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, bench.dir.file("target").c_str(), fresh, 0), 0);
  ASSERT_EQ(symlink(bench.dir.file("target").c_str(), (bench.path + ".1").c_str()), 0);
  struct timespec old[2] = {{at(0, 0) - 3600, 0}, {at(0, 0) - 3600, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (bench.path + ".1").c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
  bench.line(at(1, 0), "next period\n");
  EXPECT_EQ(bench.file(".1"), "opened\n");
  EXPECT_EQ(bench.file(".2"), "changing\n");  // the link, moved up
  EXPECT_EQ(read_file(bench.dir.file("target")), "changing\n");
}

TEST(RotationTrigger, SharedLiveLogRotatesOncePerPeriod) {
  // Two writers on one live log, as two processes would be.
  TriggerBench first(every(60));
  LineByLinePump second(first.config);
  first.line(at(0, 10), "first opens\n");
  second.line(at(0, 20), "second opens\n");

  first.line(at(1, 5), "first rotates\n");
  second.line(at(1, 6), "second follows\n");
  EXPECT_EQ(first.file(".1"), "first opens\nsecond opens\n");
  EXPECT_EQ(first.file(".2"), "");
  EXPECT_EQ(first_archive_mtime_of(first.path), at(1, 5));

  // The second writer's deadline moved on: the next boundary is its turn.
  second.line(at(2, 1), "second rotates\n");
  EXPECT_EQ(first.file(".1"), "first rotates\nsecond follows\n");
  first.line(at(2, 2), "first follows\n");
  EXPECT_EQ(first.file(".2"), "first opens\nsecond opens\n");
  EXPECT_EQ(first.file(), "second rotates\nfirst follows\n");
}

}  // namespace

namespace {

constexpr int64_t SECOND_NS = 1000000000;

// L.1 stamped `ns` since the epoch.
void stamp_first_archive(const std::string& path, int64_t ns) {
  struct timespec times[2] = {{static_cast<time_t>(ns / SECOND_NS), static_cast<long>(ns % SECOND_NS)},
                              {static_cast<time_t>(ns / SECOND_NS), static_cast<long>(ns % SECOND_NS)}};
  ASSERT_EQ(utimensat(AT_FDCWD, (path + ".1").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// A rotation asked for by a signal at `requested_ns`, as the pump makes it.
bool rotate_now_at(TriggerBench& bench, int64_t requested_ns) {
  int folder = open_folder_of(bench.path);
  struct stat live {};
  fstat(bench.live(), &live);
  bool rotated = rotate_now(bench.pump.trigger(), folder, "L", bench.live(), live.st_size, requested_ns);
  close(folder);
  return rotated;
}

// Asked for, a rotation comes at once, in either mode, but not for an empty
// live log, a count of 1, or where L.1 was made within the second before
// the request or since (every logger of one log signalled, or a burst).
TEST(RotationTrigger, ARotationAskedForComesAtOnceOncePerBurst) {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  const int64_t REQUEST = now.tv_sec * SECOND_NS + now.tv_nsec;
  struct Case {
    const char* what;
    RotationConfig config;
    std::string live;
    int64_t first_archive_ns;  // 0: no L.1
    bool rotates;
  };
  const Case cases[] = {
      {"time mode, no archive", every(86400), "line\n", 0, true},
      {"size mode, no archive", RotationConfig{nullptr, 0, 1 << 20, 5}, "line\n", 0, true},
      {"L.1 made 2 s before", every(86400), "line\n", REQUEST - 2 * SECOND_NS, true},
      {"L.1 made 1.5 s before", every(86400), "line\n", REQUEST - 3 * SECOND_NS / 2, true},
      {"L.1 made 0.9 s before: the same burst", every(86400), "line\n", REQUEST - 9 * SECOND_NS / 10, false},
      {"L.1 made since", every(86400), "line\n", REQUEST + 1, false},
      {"an empty live log", every(86400), "", 0, false},
      {"a count of 1", RotationConfig{nullptr, 86400, 0, 1}, "line\n", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TriggerBench bench(c.config);
    bench.line(NOON, c.live);
    if (c.first_archive_ns != 0) {
      write_file(bench.path + ".1", "older\n");
      stamp_first_archive(bench.path, c.first_archive_ns);
    }
    uint32_t deadline = bench.pump.trigger().deadline;
    EXPECT_EQ(rotate_now_at(bench, REQUEST), c.rotates);
    EXPECT_EQ(bench.file(), c.rotates ? "" : c.live);
    if (c.rotates) {
      EXPECT_EQ(bench.file(".1"), c.live);
      EXPECT_GE(first_archive_mtime_of(bench.path), now.tv_sec) << "L.1 stamped with the time it was made";
    }
    EXPECT_EQ(bench.pump.trigger().deadline, deadline) << "the next boundary stays";
  }
}

}  // namespace
