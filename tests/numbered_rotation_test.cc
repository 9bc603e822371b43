#include "numbered_rotation.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// The live log "L" with `live` in it, and archives L.n holding "old n".
int lay_out(const TempDir& dir, const std::string& live, const std::vector<int>& archives) {
  write_file(dir.file("L"), live);
  for (int n : archives) write_file(dir.file("L." + std::to_string(n)), "old " + std::to_string(n));
  return open(dir.file("L").c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
}

struct RotationCase {
  const char* name;
  int keep_count;
  std::string live;
  std::vector<int> archives;
  Files expected;
};

void PrintTo(const RotationCase& c, std::ostream* out) { *out << c.name; }

class RotationTable : public ::testing::TestWithParam<RotationCase> {};

TEST_P(RotationTable, ShiftsArchivesAndEmptiesTheLiveLog) {
  const RotationCase& c = GetParam();
  TempDir dir;
  int live = lay_out(dir, c.live, c.archives);
  EXPECT_EQ(rotate_path(dir.file("L"), c.keep_count, live), 0);
  close(live);
  EXPECT_EQ(files_in(dir.path()), c.expected);
}

Files untouched(int archives) {
  Files files{{"L", "live"}};
  for (int n = 1; n <= archives; ++n) files["L." + std::to_string(n)] = "old " + std::to_string(n);
  return files;
}

Files shifted(int keep_count) {
  Files files{{"L", ""}, {"L.1", "live"}};
  for (int n = 2; n < keep_count; ++n) files["L." + std::to_string(n)] = "old " + std::to_string(n - 1);
  return files;
}

INSTANTIATE_TEST_SUITE_P(
    Counts, RotationTable,
    ::testing::Values(
        RotationCase{"count 0", 0, "live", {1, 2}, untouched(2)},
        RotationCase{"count 1", 1, "live", {1, 2}, untouched(2)},
        RotationCase{"count -3", -3, "live", {1, 2}, untouched(2)},
        RotationCase{"count 2", 2, "live", {1}, shifted(2)},
        RotationCase{"count 3", 3, "live", {1, 2}, shifted(3)},
        RotationCase{"count 7", 7, "live", {1, 2, 3, 4, 5, 6}, shifted(7)},
        RotationCase{"count 12", 12, "live", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, shifted(12)},
        RotationCase{"no archives yet", 3, "live", {}, {{"L", ""}, {"L.1", "live"}}}));

INSTANTIATE_TEST_SUITE_P(
    Gaps, RotationTable,
    ::testing::Values(
        RotationCase{"L.2 missing", 4, "live", {1, 3},
                     {{"L", ""}, {"L.1", "live"}, {"L.2", "old 1"}, {"L.3", "old 3"}}},
        RotationCase{"only L.1 L.3 L.6", 7, "live", {1, 3, 6},
                     {{"L", ""}, {"L.1", "live"}, {"L.2", "old 1"}, {"L.4", "old 3"}, {"L.6", "old 6"}}},
        RotationCase{"only L.1 L.3, count 7", 7, "live", {1, 3},
                     {{"L", ""}, {"L.1", "live"}, {"L.2", "old 1"}, {"L.4", "old 3"}}},
        RotationCase{"only L.1 L.3, the largest count", 2147483647, "live", {1, 3},
                     {{"L", ""}, {"L.1", "live"}, {"L.2", "old 1"}, {"L.4", "old 3"}}},
        RotationCase{"beyond the count", 3, "live", {1, 2, 3, 4},
                     {{"L", ""}, {"L.1", "live"}, {"L.2", "old 1"}, {"L.3", "old 3"}, {"L.4", "old 4"}}},
        RotationCase{"empty live log", 3, "", {1}, {{"L", ""}, {"L.1", ""}, {"L.2", "old 1"}}}));

TEST(NumberedRotation, CopiesLargeLiveLogsWhole) {
  TempDir dir;
  std::string live;
  for (int line = 0; live.size() < 3 * 1024 * 1024 + 17; ++line) live += "line " + std::to_string(line) + "\n";
  int fd = lay_out(dir, live, {});
  EXPECT_EQ(rotate_path(dir.file("L"), 2, fd), 0);
  close(fd);
  EXPECT_TRUE(read_file(dir.file("L.1")) == live);
  EXPECT_EQ(read_file(dir.file("L")), "");
}

TEST(NumberedRotation, ALinkAtTheFirstArchiveIsReplacedNotFollowed) {
  TempDir dir;
  write_file(dir.file("target"), "precious");
  int live = lay_out(dir, "live", {});
  ASSERT_EQ(symlink(dir.file("target").c_str(), dir.file("L.1").c_str()), 0);
  EXPECT_EQ(rotate_path(dir.file("L"), 2, live), 0);
  close(live);
  EXPECT_EQ(files_in(dir.path()), (Files{{"L", ""}, {"L.1", "live"}, {"target", "precious"}}));
  struct stat archive {};
  ASSERT_EQ(lstat(dir.file("L.1").c_str(), &archive), 0);
  EXPECT_TRUE(S_ISREG(archive.st_mode));
}

// Runs `body` in a child process and returns its exit status.
template <typename Body>
int in_child(Body body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A rotation that fails at some step: `fault` sets it up (or returns false
// when this machine cannot), `in_child` then limits the process rotating.
struct FailureCase {
  const char* name;
  int keep_count;
  std::vector<int> archives;
  bool (*fault)(const TempDir& dir, int live);
  void (*in_child)();
  int error;
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class FailedRotations : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FailedRotations, MoveNothingAndLeaveNoCopyBehind) {
  const FailureCase& c = GetParam();
  TempDir dir;
  int live = lay_out(dir, "the live log's lines", c.archives);
  if (c.fault != nullptr && !c.fault(dir, live)) {
    close(live);
    GTEST_SKIP() << "this machine cannot set up: " << c.name;
  }
  Files before = files_in(dir.path());
  int error = in_child([&] {
    if (c.in_child != nullptr) c.in_child();
    return rotate_path(dir.file("L"), c.keep_count, live);
  });
  EXPECT_EQ(error, c.error);
  EXPECT_EQ(files_in(dir.path()), before);
  int flags = 0;
  ioctl(live, FS_IOC_SETFLAGS, &flags);  // lets the folder be removed
  close(live);
}

void no_descriptor_left() {
  int lowest_free = dup(0);
  close(lowest_free);
  struct rlimit limit {static_cast<rlim_t>(lowest_free), static_cast<rlim_t>(lowest_free)};
  setrlimit(RLIMIT_NOFILE, &limit);
}

void files_stop_growing_at_four_bytes() {
  signal(SIGXFSZ, SIG_IGN);  // as logcycle sets it: the write fails with EFBIG
  struct rlimit limit {4, 4};
  setrlimit(RLIMIT_FSIZE, &limit);
}

bool second_archive_a_folder(const TempDir& dir, int) {
  unlink(dir.file("L.2").c_str());
  if (mkdir(dir.file("L.2").c_str(), 0755) != 0) return false;
  write_file(dir.file("L.2/in the way"), "");
  return true;
}

bool live_log_append_only(const TempDir&, int live) {
  int flags = FS_APPEND_FL;
  return ioctl(live, FS_IOC_SETFLAGS, &flags) == 0;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FailedRotations,
    ::testing::Values(
        FailureCase{"no descriptor for the copy", 3, {1, 2}, nullptr, no_descriptor_left, EMFILE},
        FailureCase{"the copy does not fit, count 2", 2, {1}, nullptr, files_stop_growing_at_four_bytes, EFBIG},
        FailureCase{"the copy does not fit, four archives", 5, {1, 2, 3, 4}, nullptr,
                    files_stop_growing_at_four_bytes, EFBIG},
        FailureCase{"L.2 a folder with a file in it", 3, {1}, second_archive_a_folder, nullptr, EISDIR},
        FailureCase{"an append-only live log", 3, {1, 2}, live_log_append_only, nullptr, EPERM}));

TEST(NumberedRotation, RemovesTheCopyThatAKilledRotationLeft) {
  TempDir dir;
  int live = lay_out(dir, "live", {1});
  for (const char* name : {".L.1.Ab3dE9", ".L.1.Ab3dE", ".L.1.Ab3dE9x", ".L.1.1.Ab3dE9", ".M.1.Ab3dE9"}) {
    write_file(dir.file(name), "left");
  }
  EXPECT_EQ(rotate_path(dir.file("L"), 3, live), 0);
  close(live);
  EXPECT_EQ(files_in(dir.path()), (Files{{"L", ""}, {"L.1", "live"}, {"L.2", "old 1"}, {".L.1.Ab3dE", "left"},
                                  {".L.1.Ab3dE9x", "left"}, {".L.1.1.Ab3dE9", "left"}, {".M.1.Ab3dE9", "left"}}));
}

TEST(NumberedRotation, ArchivesAreNeverMoreReadableThanTheLiveLog) {
  struct Case {
    mode_t live_mode;
    mode_t umask_bits;
    bool archive_exists;  // with mode 0666, count 2 replaces it
    mode_t expected;
  };
  for (const Case& c : {Case{0600, 022, false, 0600}, Case{0644, 027, false, 0640},
                        Case{0640, 0, false, 0640}, Case{0600, 022, true, 0600},
                        Case{0644, 0, true, 0644}}) {
    TempDir dir;
    int live = lay_out(dir, "live", {});
    ASSERT_EQ(fchmod(live, c.live_mode), 0);
    if (c.archive_exists) {
      write_file(dir.file("L.1"), "old");
      ASSERT_EQ(chmod(dir.file("L.1").c_str(), 0666), 0);
    }
    mode_t old_mask = umask(c.umask_bits);
    EXPECT_EQ(rotate_path(dir.file("L"), 2, live), 0);
    umask(old_mask);
    close(live);
    EXPECT_EQ(file_mode(dir.file("L.1")), c.expected) << std::oct << c.live_mode << " " << c.umask_bits;
  }
}

TEST(NumberedRotation, StampsTheArchiveWithTheDecidingTime) {
  TempDir dir;
  int live = lay_out(dir, "live", {});
  time_t decided = 1800000000;
  EXPECT_EQ(rotate_path(dir.file("L"), 2, live, &decided), 0);
  close(live);
  EXPECT_EQ(first_archive_mtime_of(dir.file("L")), decided);
  EXPECT_EQ(first_archive_mtime_of(dir.file("none")), -1);
}

}  // namespace
