#include "rotation_trigger.h"

#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clock.h"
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
    EXPECT_TRUE(rotation_due(trigger, Now{}, size)) << size;
  }
  EXPECT_FALSE(rotation_due(trigger, Now{}, int64_t{1} << 20));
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

// A line at `at`, and whether a rotation is attempted before it.
struct AttemptedLine {
  uint32_t at;
  bool attempted;
};

// Every attempt lists the folder and removes a copy that a killed rotation
// left: planting one before each line shows the attempts.
std::string planted_copy(const TriggerBench& bench) {
  return bench.path.substr(0, bench.path.size() - 1) + ".L.1.AbCd12";
}

// Sends `text` at each of `lines`, checking whether it was preceded by an
// attempt; a failure shows the time less `shown_from`.
void expect_attempts(TriggerBench& bench, std::initializer_list<AttemptedLine> lines, uint32_t shown_from = 0,
                     const std::string& text = "line\n") {
  std::string left_over = planted_copy(bench);
  for (AttemptedLine line : lines) {
    write_file(left_over, "");
    bench.line(line.at, text);
    EXPECT_EQ(file_exists(left_over), !line.attempted) << line.at - shown_from;
  }
}

TEST(RotationTrigger, AFailedSizeRotationWaitsLongerEachTimeUpToAMinute) {
  TriggerBench bench(RotationConfig{nullptr, 0, 1 << 20, 2});
  bench.line(100, std::string((1 << 20) + 1, 'x'));
  block_first_archive(bench.path);
  std::string left_over = planted_copy(bench);
  testing::internal::CaptureStderr();
  // The waits are 1, 2, 4 ... 64 of the clock's seconds.
  expect_attempts(bench, {{101, true}, {101, false}, {102, true}, {103, false}, {104, true}, {107, false},
                          {108, true}, {115, false}, {116, true}, {131, false}, {132, true}, {163, false},
                          {164, true}, {227, false}, {228, true}, {291, false}, {292, true}});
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
  expect_attempts(bench, {{400, true}, {400, false}, {401, true}, {402, false}, {403, true}}, 0, "again\n");
  std::string message = "Problem rotating log file: Is a directory\n";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), message + message);
}

// The waits count from the failure, wherever in a second it fell: one at
// .85 of a second is not tried again at the next second, one at .10 not
// before the second after it has reached .10.
TEST(RotationTrigger, AFailedRotationWaitsItsFullSecondsWhereverInASecondItFell) {
  for (long long part : {850LL, 100LL}) {
    SCOPED_TRACE(part);
    TriggerBench bench(RotationConfig{nullptr, 0, 1 << 20, 2});
    // The monotonic clock apart from the real one, as it is.
    auto clock = [](uint32_t second, long long ms) { return Now{second, 5000000 + (second - 100) * 1000LL + ms}; };
    bench.pump.line(clock(100, part), std::string((1 << 20) + 1, 'x'));
    block_first_archive(bench.path);
    std::string left_over = planted_copy(bench);
    testing::internal::CaptureStderr();
    struct Timed {
      uint32_t second;
      long long ms;
      bool attempted;
    };
    // Fails at 101 and .part; the waits are then 1 s, 2 s.
    for (Timed line : {Timed{101, part, true}, Timed{102, 0, false}, Timed{102, part - 1, false},
                       Timed{102, part, true}, Timed{104, part - 1, false}, Timed{104, part, true}}) {
      write_file(left_over, "");
      bench.pump.line(clock(line.second, line.ms), "line\n");
      EXPECT_EQ(file_exists(left_over), !line.attempted) << line.second << " and " << line.ms << " ms";
    }
    (void)testing::internal::GetCapturedStderr();
  }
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

// A line that one writer read before a boundary, written only once
// another writer rotated for it (the first waited for the lock across the
// boundary): it follows that rotation, in the new period's live log, and
// L.1 stays as it was named; nor does the first writer rotate again.
TEST(RotationTrigger, ALineReadBeforeABoundaryFollowsAnotherWritersRotationForIt) {
  TriggerBench first(every(60));
  LineByLinePump second(first.config);
  first.line(at(0, 10), "first opens\n");
  second.line(at(0, 20), "second opens\n");
  second.line(at(1, 2), "second rotates\n");
  first.line(at(0, 59), "first read before the boundary\n");  // written now, after the rotation
  EXPECT_EQ(first.file(".1"), "first opens\nsecond opens\n");
  EXPECT_EQ(first.file(), "second rotates\nfirst read before the boundary\n");
  EXPECT_FALSE(file_exists(first.path + ".2"));
}

// ---- time mode bounded by a size (-s) ----

constexpr int32_t SIZE = 20;  // bytes: a line of 21 or more is over it alone

RotationConfig every_minute_at_most(int32_t size, int32_t keep_count = 9) {
  return RotationConfig{nullptr, 60, size, keep_count};
}

// L.1's stamp, in ns since the epoch.
int64_t first_archive_stamp(const std::string& path) {
  struct stat first {};
  if (lstat((path + ".1").c_str(), &first) != 0) return -1;
  return first.st_mtim.tv_sec * 1000000000LL + first.st_mtim.tv_nsec;
}

int64_t ns(uint32_t second, long part = 0) { return second * 1000000000LL + part; }

// The archives there, newest first, and the live log last.
std::vector<std::string> rotated_files(const TriggerBench& bench) {
  std::vector<std::string> files;
  for (int n = 1;; ++n) {
    std::string suffix = ".";
    suffix += std::to_string(n);
    if (!file_exists(bench.path + suffix)) break;
    files.push_back(bench.file(suffix));
  }
  files.push_back(bench.file());
  return files;
}

TEST(RotationTrigger, WithASizeTimeModeRotatesAtWhicheverComesFirst) {
  struct Step {
    uint32_t at;
    std::string line;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::vector<std::string> files;  // newest archive first, the live log last
    uint32_t deadline;
  };
  const std::string OVER(SIZE + 1, 'o');  // with its newline, over the size alone
  const Case cases[] = {
      {"at the size, not past it: the boundary alone",
       {{at(0, 10), "opened\n"}, {at(0, 20), std::string(SIZE - 8, 's') + "\n"}, {at(0, 30), "exactly\n"}, {at(1, 0), "boundary\n"}},
       {"opened\n" + std::string(SIZE - 8, 's') + "\nexactly\n", "boundary\n"}, at(2, 0)},
      {"past the size inside the period, then the boundary",
       {{at(0, 10), OVER + "\n"}, {at(0, 20), "past the size\n"}, {at(0, 30), "same period\n"}, {at(1, 0), "boundary\n"}},
       {"past the size\nsame period\n", OVER + "\n", "boundary\n"}, at(2, 0)},
      {"past the size just before the boundary: the boundary still rotates",
       {{at(0, 10), OVER + "\n"}, {at(0, 59), "last second\n"}, {at(1, 0), "boundary\n"}},
       {"last second\n", OVER + "\n", "boundary\n"}, at(2, 0)},
      {"past the size at the boundary: one rotation",
       {{at(0, 10), OVER + "\n"}, {at(1, 0), "boundary\n"}},
       {OVER + "\n", "boundary\n"}, at(2, 0)},
      {"past the size just after the boundary",
       {{at(0, 10), "opened\n"}, {at(1, 0), OVER + "\n"}, {at(1, 1), "next second\n"}},
       {OVER + "\n", "opened\n", "next second\n"}, at(2, 0)},
      {"a quiet gap, past the size: one rotation, the next period's end",
       {{at(0, 10), OVER + "\n"}, {at(3, 30), "after the gap\n"}},
       {OVER + "\n", "after the gap\n"}, at(4, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TriggerBench bench(every_minute_at_most(SIZE));
    for (const Step& step : c.steps) bench.line(step.at, step.line);
    std::vector<std::string> files = rotated_files(bench);
    EXPECT_EQ(files, c.files);
    EXPECT_EQ(bench.pump.trigger().deadline, c.deadline) << "a rotation for the size moves no boundary";
  }
}

// L.1 says why it was made: a period's rotation with the whole second that
// decided it, one for the size half a second past it.
TEST(RotationTrigger, AnArchiveIsStampedWithTheSecondThatDecidedItAndItsReason) {
  TriggerBench bench(every_minute_at_most(SIZE));
  bench.line(at(0, 10), std::string(SIZE, 'o') + "\n");
  bench.line(at(0, 30), "past the size\n");
  EXPECT_EQ(first_archive_stamp(bench.path), ns(at(0, 30), SIZE_STAMP_NS));
  bench.line(at(1, 2), "boundary\n");
  EXPECT_EQ(first_archive_stamp(bench.path), ns(at(1, 2)));

  TriggerBench size_mode(RotationConfig{nullptr, 0, SIZE, 3});
  size_mode.line(500, std::string(SIZE, 'o') + "\n");
  size_mode.line(501, "past the size\n");
  EXPECT_EQ(first_archive_stamp(size_mode.path), ns(501, SIZE_STAMP_NS));
}

// Writers of one live log, each with or without -s, rotate it once for each
// reason: the period's rotation once, whatever rotations for the size came
// before or after it, and each rotation for the size once.
TEST(RotationTrigger, SeveralWritersRotateOnceForEachReason) {
  const std::string OVER(SIZE + 1, 'o');
  for (bool second_has_size : {false, true}) {
    for (bool compressed : {false, true}) {
      SCOPED_TRACE(std::string(second_has_size ? "both with -s" : "the second without") +
                   (compressed ? ", L.2 compressed" : ""));
      TriggerBench first(every_minute_at_most(SIZE));
      RotationConfig second_config = first.config;
      if (!second_has_size) second_config.size_threshold = 0;
      LineByLinePump second(second_config);
      first.line(at(0, 10), "first opens\n");
      second.line(at(0, 20), "second opens\n");
      // The first writer rotates for the period, then for the size.
      first.line(at(1, 5), OVER + "\n");
      first.line(at(1, 10), "first, past the size\n");
      ASSERT_EQ(rotated_files(first), (std::vector<std::string>{OVER + "\n", "first opens\nsecond opens\n", "first, past the size\n"}));
      if (compressed) {
        ASSERT_EQ(rename((first.path + ".2").c_str(), (first.path + ".2.gz").c_str()), 0);  // its stamp kept, as -z keeps it
      }
      // The second's period has ended too: the first rotated for it.
      second.line(at(1, 20), "second follows\n");
      if (second_has_size) {
        // ... but the live log is past the size.
        EXPECT_EQ(first.file(".1"), "first, past the size\n");
        EXPECT_EQ(first.file(), "second follows\n");
      } else {
        EXPECT_EQ(first.file(".1"), OVER + "\n");
        EXPECT_EQ(first.file(), "first, past the size\nsecond follows\n");
      }
      // A rotation for the size just before the next boundary; the boundary
      // still rotates, at the other writer's line.
      first.line(at(1, 59), "first, last second\n");
      std::string before_boundary = first.file();
      second.line(at(2, 0), "second, boundary\n");
      EXPECT_EQ(first.file(".1"), before_boundary);
      EXPECT_EQ(first.file(), "second, boundary\n");
      first.line(at(2, 1), "first follows\n");
      EXPECT_EQ(first.file(".1"), before_boundary) << "rotated twice for one boundary";
    }
  }
}

// A writer that opened the live log inside this period rotates it for the
// size before an older writer's period has ended by its lines: that older
// writer still makes the period's rotation.
TEST(RotationTrigger, ARotationForTheSizeBeforeThePeriodsDoesNotStandForIt) {
  TriggerBench older(every_minute_at_most(SIZE));
  older.line(at(0, 10), "older opens\n");
  LineByLinePump newer(older.config);
  newer.line(at(1, 2), std::string(SIZE, 'n') + "\n");
  newer.line(at(1, 3), "newer, past\n");  // not past the size alone
  ASSERT_EQ(older.file(".1"), "older opens\n" + std::string(SIZE, 'n') + "\n");
  older.line(at(1, 4), "older, its period ended\n");
  EXPECT_EQ(older.file(".1"), "newer, past\n");
  EXPECT_EQ(older.file(".2"), "older opens\n" + std::string(SIZE, 'n') + "\n");
  EXPECT_EQ(older.file(), "older, its period ended\n");
}

// Rotations for the size that fail wait 1, 2, 4 ... seconds, as in size
// mode; the boundary's rotation is tried at its line, wait or not, and its
// failure counts as one more.
TEST(RotationTrigger, WithASizeAFailedRotationForTheSizeWaitsAndTheBoundaryDoesNot) {
  TriggerBench bench(every_minute_at_most(1 << 20, 2));
  bench.line(at(0, 10), std::string((1 << 20) + 1, 'x'));
  block_first_archive(bench.path);
  testing::internal::CaptureStderr();
  expect_attempts(bench,
                  {{at(0, 11), true}, {at(0, 11), false}, {at(0, 12), true}, {at(0, 13), false}, {at(0, 14), true},
                   {at(0, 17), false}, {at(0, 58), true}, {at(1, 0), true}, {at(1, 15), false}, {at(1, 16), true},
                   {at(1, 47), false}},
                  NOON);
  EXPECT_EQ(bench.pump.trigger().deadline, at(2, 0));
  unblock_first_archive(bench.path);
  bench.line(at(1, 48), "rotates\n");
  EXPECT_EQ(bench.file(), "rotates\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Problem rotating log file: Is a directory\n");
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

// A rotation asked for by a signal at `requested_ns`, as the pump makes it
// when it takes the request at `taken` (seconds).
bool rotate_now_at(TriggerBench& bench, int64_t requested_ns, uint32_t taken = system_now().seconds) {
  int folder = open_folder_of(bench.path);
  bool rotated = rotate_as_decided(bench.pump.trigger(), folder, "L", bench.live(), RotationCause::asked,
                                   Now{taken, 0}, requested_ns);
  close(folder);
  return rotated;
}

// When L.1 was put in place, as the kernel keeps it: its change time.
int64_t first_archive_put_in_place_ns(const std::string& path) {
  struct stat first {};
  if (lstat((path + ".1").c_str(), &first) != 0) return -1;
  return first.st_ctim.tv_sec * SECOND_NS + first.st_ctim.tv_nsec;
}

// Asked for, a rotation comes at once, in either mode, but not for an empty
// live log, a count of 1, or where L.1 was made within the second before
// the request or since (every logger of one log signalled, or a burst).
TEST(RotationTrigger, ARotationAskedForComesAtOnceOncePerBurst) {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  const int64_t NOW = now.tv_sec * SECOND_NS + now.tv_nsec;
  constexpr int64_t NO_ARCHIVE = INT64_MIN;
  struct Case {
    const char* what;
    RotationConfig config;
    std::string live;
    int64_t made_before_ns;  // L.1's, before the request
    bool rotates;
  };
  const Case cases[] = {
      {"time mode, no archive", every(86400), "line\n", NO_ARCHIVE, true},
      {"size mode, no archive", RotationConfig{nullptr, 0, 1 << 20, 5}, "line\n", NO_ARCHIVE, true},
      {"L.1 made 2 s before", every(86400), "line\n", 2 * SECOND_NS, true},
      {"L.1 made 1.5 s before", every(86400), "line\n", 3 * SECOND_NS / 2, true},
      {"L.1 made 0.9 s before: the same burst", every(86400), "line\n", 9 * SECOND_NS / 10, false},
      {"L.1 made since", every(86400), "line\n", -1, false},
      {"an empty live log", every(86400), "", NO_ARCHIVE, false},
      {"a count of 1", RotationConfig{nullptr, 86400, 0, 1}, "line\n", NO_ARCHIVE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TriggerBench bench(c.config);
    bench.line(NOON, c.live);
    int64_t request = NOW;
    if (c.made_before_ns != NO_ARCHIVE) {
      write_file(bench.path + ".1", "older\n");
      stamp_first_archive(bench.path, NOW - c.made_before_ns);
      request = first_archive_put_in_place_ns(bench.path) + c.made_before_ns;
    }
    uint32_t deadline = bench.pump.trigger().deadline;
    // Taken a while after the request, on the pump's clock.
    uint32_t taken = static_cast<uint32_t>(request / SECOND_NS) + 3;
    EXPECT_EQ(rotate_now_at(bench, request, taken), c.rotates);
    EXPECT_EQ(bench.file(), c.rotates ? "" : c.live);
    if (c.rotates) {
      EXPECT_EQ(bench.file(".1"), c.live);
      EXPECT_EQ(first_archive_mtime_of(bench.path), taken) << "L.1 stamped with the second it was taken in";
    }
    EXPECT_EQ(bench.pump.trigger().deadline, deadline) << "the next boundary stays";
  }
}

// A rotation asked for after a boundary, before the first line of the new
// period, stands for the period's: the live log held only the old period's
// lines.
TEST(RotationTrigger, ARotationAskedForAfterABoundaryStandsForThePeriods) {
  struct timespec real {};
  clock_gettime(CLOCK_REALTIME, &real);
  uint32_t today = period_start(static_cast<uint32_t>(real.tv_sec), 86400);
  TriggerBench bench(every(86400));
  bench.line(today - 10, "yesterday\n");
  ASSERT_TRUE(rotate_now_at(bench, real.tv_sec * SECOND_NS + real.tv_nsec));
  uint32_t stamped = static_cast<uint32_t>(first_archive_mtime_of(bench.path));
  if (period_start(stamped, 86400) != today) GTEST_SKIP() << "midnight UTC came meanwhile";
  bench.line(stamped, "today\n");
  EXPECT_EQ(bench.file(".1"), "yesterday\n");
  EXPECT_EQ(bench.file(), "today\n");
  EXPECT_FALSE(file_exists(bench.path + ".2"));
}

// A period's rotation, or one for the size, is stamped with the second that
// decided it, which may be a second or more before it was made (a copy
// takes a while): a request 0.5 s after it was made is of the same burst,
// one 1.5 s after is not.
TEST(RotationTrigger, TheWindowOfARotationAskedForCountsFromWhenTheLastWasMade) {
  struct Case {
    const char* what;
    RotationConfig config;
  };
  for (const Case& c : {Case{"a period's rotation", every(1)}, Case{"one for the size", RotationConfig{nullptr, 0, 8, 5}}}) {
    SCOPED_TRACE(c.what);
    for (int64_t after_ns : {SECOND_NS / 2, 3 * SECOND_NS / 2}) {
      struct timespec real {};
      clock_gettime(CLOCK_REALTIME, &real);
      // Decided two seconds before the rotation is made.
      uint32_t decided = static_cast<uint32_t>(real.tv_sec) - 2;
      TriggerBench bench(c.config);
      bench.line(decided - 1, "first period\n");
      bench.line(decided, "rotates\n");
      ASSERT_EQ(bench.file(".1"), "first period\n");
      ASSERT_LT(first_archive_mtime_of(bench.path), real.tv_sec);
      int64_t request = first_archive_put_in_place_ns(bench.path) + after_ns;
      bool rotated = rotate_now_at(bench, request);
      EXPECT_EQ(rotated, after_ns > ROTATE_NOW_BURST_NS) << after_ns;
      EXPECT_EQ(bench.file(".1"), rotated ? "rotates\n" : "first period\n") << after_ns;
    }
  }
}

}  // namespace

namespace {

// ---- periods on the local clock (-l) ----

constexpr const char* ZONES = "/usr/share/zoneinfo";

// TZ set while it lives, as it was afterwards.
class TzSet {
 public:
  explicit TzSet(const std::string& tz) {
    const char* was = std::getenv("TZ");
    had_ = was != nullptr;
    if (had_) was_ = was;
    setenv("TZ", tz.c_str(), 1);
  }
  ~TzSet() {
    if (had_) {
      setenv("TZ", was_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  TzSet(const TzSet&) = delete;
  TzSet& operator=(const TzSet&) = delete;

 private:
  bool had_ = false;
  std::string was_;
};

RotationConfig local_days(int32_t keep_count = 5) {
  RotationConfig config{nullptr, 86400, 0, keep_count};
  config.local_time = true;
  return config;
}

// Berlin's local midnights around the day of 23 hours (31 March 2024) and
// the day of 25 (27 October 2024), in the epoch's seconds.
constexpr uint32_t MARCH_30 = 1711753200;
constexpr uint32_t MARCH_31 = 1711839600;
constexpr uint32_t APRIL_1 = 1711922400;
constexpr uint32_t OCTOBER_27 = 1729980000;
constexpr uint32_t OCTOBER_28 = 1730070000;

TEST(RotationTrigger, LocalTimeRotatesAtEachLocalMidnightAcrossTheClocksChanges) {
  if (access((std::string(ZONES) + "/Europe/Berlin").c_str(), R_OK) != 0) GTEST_SKIP() << "no Europe/Berlin here";
  TzSet berlin("Europe/Berlin");
  TriggerBench bench(local_days());
  bench.line(MARCH_30 + 3600, "30 March\n");
  bench.line(MARCH_31 - 1, "its last second\n");
  EXPECT_EQ(bench.file(".1"), "") << "midnight UTC is not local midnight";
  bench.line(MARCH_31, "31 March, 23 hours\n");
  EXPECT_EQ(bench.file(".1"), "30 March\nits last second\n");
  EXPECT_EQ(bench.pump.trigger().deadline, APRIL_1);
  bench.line(APRIL_1 - 1, "its last second\n");
  bench.line(APRIL_1, "1 April\n");
  EXPECT_EQ(bench.file(".1"), "31 March, 23 hours\nits last second\n");

  bench.line(OCTOBER_27 + 100, "27 October, 25 hours\n");
  EXPECT_EQ(bench.file(".1"), "1 April\n");
  bench.line(OCTOBER_27 + 24 * 3600, "its 25th hour\n");
  EXPECT_EQ(bench.file(".1"), "1 April\n") << "the day of 25 hours is one period";
  bench.line(OCTOBER_28, "28 October\n");
  EXPECT_EQ(bench.file(".1"), "27 October, 25 hours\nits 25th hour\n");
  EXPECT_EQ(bench.file(), "28 October\n");
}

// Several writers of one log, each with -l, rotate once a local day: the
// stamp on L.1 falls inside the local day's seconds.
TEST(RotationTrigger, LocalTimeWritersOfOneLogRotateOnceADay) {
  if (access((std::string(ZONES) + "/Europe/Berlin").c_str(), R_OK) != 0) GTEST_SKIP() << "no Europe/Berlin here";
  TzSet berlin("Europe/Berlin");
  TriggerBench first(local_days());
  LineByLinePump second(first.config);
  first.line(OCTOBER_27 - 100, "first opens\n");
  second.line(OCTOBER_27 - 50, "second opens\n");
  second.line(OCTOBER_27 + 5, "second rotates\n");
  first.line(OCTOBER_27 + 24 * 3600 + 10, "first follows, in the 25th hour\n");
  EXPECT_EQ(first.file(".1"), "first opens\nsecond opens\n");
  EXPECT_EQ(first.file(".2"), "") << "rotated twice in one local day";
  first.line(OCTOBER_28 + 1, "first rotates\n");
  second.line(OCTOBER_28 + 2, "second follows\n");
  EXPECT_EQ(first.file(".1"), "second rotates\nfirst follows, in the 25th hour\n");
  EXPECT_EQ(first.file(".2"), "first opens\nsecond opens\n");
  EXPECT_EQ(first.file(), "first rotates\nsecond follows\n");
}

// A zone's file that changes is read again: the period's end moves to the
// new zone's, and where the new zone's clock has passed an end since the
// period began, the next line rotates.
TEST(RotationTrigger, LocalTimeFollowsAChangeOfTheZone) {
  for (const char* name : {"Europe/Berlin", "Asia/Tokyo", "America/New_York"}) {
    if (access((std::string(ZONES) + "/" + name).c_str(), R_OK) != 0) GTEST_SKIP() << "no " << name << " here";
  }
  TempDir zones;
  std::string zone = zones.file("localtime");
  auto install = [&](const char* name) {
    write_file(zones.file("new"), read_file(std::string(ZONES) + "/" + name));
    ASSERT_EQ(rename(zones.file("new").c_str(), zone.c_str()), 0);
  };
  install("Europe/Berlin");
  TzSet named(zone);
  TriggerBench bench(local_days());
  constexpr uint32_t JUNE_1_BERLIN = 1717192800;  // 1 June 2024, 00:00 in Berlin (22:00 UTC the day before)
  bench.line(JUNE_1_BERLIN + 12 * 3600, "noon in Berlin\n");
  EXPECT_EQ(bench.pump.trigger().deadline, JUNE_1_BERLIN + 86400);
  // New York, six hours behind: the same day there, its midnight later.
  install("America/New_York");
  bench.line(JUNE_1_BERLIN + 12 * 3600 + 1, "06:00 in New York\n");
  EXPECT_EQ(bench.file(".1"), "");
  EXPECT_EQ(bench.pump.trigger().deadline, JUNE_1_BERLIN + 86400 + 6 * 3600);
  // Tokyo, 13 hours ahead of New York: at noon there, 2 June in Tokyo.
  install("Asia/Tokyo");
  bench.line(JUNE_1_BERLIN + 18 * 3600, "01:00 in Tokyo\n");
  EXPECT_EQ(bench.file(".1"), "noon in Berlin\n06:00 in New York\n");
  EXPECT_EQ(bench.pump.trigger().deadline, JUNE_1_BERLIN + 86400 + 17 * 3600);
}

}  // namespace
