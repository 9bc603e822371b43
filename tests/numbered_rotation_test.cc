#include "numbered_rotation.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "open_hook.h"
#include "test_support.h"

// Renames in this test binary come through here, so that a test can make
// the n-th one from now fail, or end the process there as a kill would.
namespace {
struct RenameFault {
  int countdown = 0;  // 0: none armed
  int error = EPERM;
  int also_failing = 0;  // how many renames after it fail too
  bool die = false;
  void (*before_first)() = nullptr;  // run once, just before the next rename
  bool no_flags = false;  // as a file system that cannot refuse in the rename itself: EINVAL
} rename_fault;
}  // namespace

extern "C" int renameat2(int old_folder, const char* old_name, int new_folder, const char* new_name,
                         unsigned int flags) {
  if (rename_fault.countdown > 0 && --rename_fault.countdown == 0) {
    if (rename_fault.die) _exit(99);
    rename_fault.countdown = rename_fault.also_failing > 0 ? 1 : 0;
    --rename_fault.also_failing;
    errno = rename_fault.error;
    return -1;
  }
  if (rename_fault.before_first != nullptr) {
    void (*before)() = rename_fault.before_first;
    rename_fault.before_first = nullptr;
    before();
  }
  if (rename_fault.no_flags && flags != 0) {
    errno = EINVAL;
    return -1;
  }
  return static_cast<int>(syscall(SYS_renameat2, old_folder, old_name, new_folder, new_name, flags));
}

// Likewise the truncation that empties the live log: it fails with EIO, or
// ends the process before it, or right after it.
namespace {
enum class TruncateFault { none, fails, dies, dies_after } truncate_fault = TruncateFault::none;
}  // namespace

extern "C" int ftruncate(int fd, off_t length) {
  if (length == 0 && truncate_fault == TruncateFault::dies) _exit(98);
  if (length == 0 && truncate_fault == TruncateFault::dies_after) {
    (void)syscall(SYS_ftruncate, fd, length);
    _exit(97);
  }
  if (length == 0 && truncate_fault == TruncateFault::fails) {
    errno = EIO;
    return -1;
  }
  return static_cast<int>(syscall(SYS_ftruncate, fd, length));
}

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

// A folder at L.k stays, and the count ends there; at L.1 nothing can
// take the copy's place.
bool first_archive_a_folder(const TempDir& dir, int) {
  unlink(dir.file("L.1").c_str());
  if (mkdir(dir.file("L.1").c_str(), 0755) != 0) return false;
  write_file(dir.file("L.1/in the way"), "");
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
        FailureCase{"L.1 a folder with a file in it", 3, {2}, first_archive_a_folder, nullptr, EISDIR},
        FailureCase{"an append-only live log", 3, {1, 2}, live_log_append_only, nullptr, EPERM}));

// An archive compressed by the operator keeps its name: it is no archive of
// ours, so it is never shifted or removed.
// Archives move in the form they have, and the oldest goes in either; one
// found in both forms (a compression killed between naming its result and
// removing the plain one) moves as the compressed one when that is whole,
// else as the plain one. L.1.gz is no archive of ours.
TEST(NumberedRotation, CompressedArchivesMoveAsThePlainOnesDo) {
  const std::string gz3 = gzip_of("old 3");
  std::string torn3 = gz3.substr(0, gz3.size() - 3);
  struct Case {
    const char* name;
    int keep_count;
    Files before;
    Files after;
  };
  const Case cases[] = {
      {"mixed forms, the oldest compressed", 5,
       {{"L.1", "old 1"}, {"L.2.gz", "gz 2"}, {"L.3", "old 3"}, {"L.4.gz", "gz 4"}},
       {{"L.1", "live"}, {"L.2", "old 1"}, {"L.3.gz", "gz 2"}, {"L.4", "old 3"}}},
      {"the oldest compressed, count 3", 3, {{"L.1", "old 1"}, {"L.2.gz", "gz 2"}}, {{"L.1", "live"}, {"L.2", "old 1"}}},
      {"both forms, the compressed whole", 5, {{"L.1", "old 1"}, {"L.3", "old 3"}, {"L.3.gz", gz3}},
       {{"L.1", "live"}, {"L.2", "old 1"}, {"L.4.gz", gz3}}},
      {"both forms, the compressed torn", 5, {{"L.1", "old 1"}, {"L.3", "old 3"}, {"L.3.gz", torn3}},
       {{"L.1", "live"}, {"L.2", "old 1"}, {"L.4", "old 3"}}},
      {"L.1.gz is not ours", 3, {{"L.1", "old 1"}, {"L.1.gz", "theirs"}},
       {{"L.1", "live"}, {"L.2", "old 1"}, {"L.1.gz", "theirs"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    int live = lay_out(dir, "live", {});
    for (const auto& [name, content] : c.before) write_file(dir.file(name), content);
    EXPECT_EQ(rotate_path(dir.file("L"), c.keep_count, live), 0);
    close(live);
    Files expected = c.after;
    expected["L"] = "";
    EXPECT_EQ(files_in(dir.path()), expected);
  }
}

TEST(NumberedRotation, RemovesWhatAKilledRotationLeftAndNothingElse) {
  TempDir dir;
  int live = lay_out(dir, "live", {1});
  for (const char* name : {".L.1.Ab3dE9", ".L.old.x9Zk2Q", ".L.1.Ab3dE", ".L.1.Ab3dE9x", ".L.1.1.Ab3dE9",
                           ".M.1.Ab3dE9", ".L.old.1.x9Zk2Q"}) {
    write_file(dir.file(name), "left");
  }
  EXPECT_EQ(rotate_path(dir.file("L"), 3, live), 0);
  close(live);
  EXPECT_EQ(files_in(dir.path()), (Files{{"L", ""}, {"L.1", "live"}, {"L.2", "old 1"}, {".L.1.Ab3dE", "left"},
                                  {".L.1.Ab3dE9x", "left"}, {".L.1.1.Ab3dE9", "left"}, {".M.1.Ab3dE9", "left"},
                                  {".L.old.1.x9Zk2Q", "left"}}));
}

// Count 5 with four archives: the renames are the oldest set aside, L.3 to
// L.4, L.2 to L.3, L.1 to L.2, and the copy to L.1.
constexpr int RENAMES_OF_A_FULL_SHIFT = 5;

TEST(NumberedRotation, ARenameThatFailsAnywhereLeavesEveryFileAsItWas) {
  for (int failing = 1; failing <= RENAMES_OF_A_FULL_SHIFT; ++failing) {
    SCOPED_TRACE("rename " + std::to_string(failing) + " fails");
    TempDir dir;
    int live = lay_out(dir, "live", {1, 2, 3, 4});
    Files before = files_in(dir.path());
    for (int attempt = 0; attempt < 3; ++attempt) {
      int error = in_child([&] {
        rename_fault = RenameFault{failing};
        return rotate_path(dir.file("L"), 5, live);
      });
      EXPECT_EQ(error, EPERM);
      EXPECT_EQ(files_in(dir.path()), before);
    }
    close(live);
  }
}

TEST(NumberedRotation, WhenPuttingBackFailsTooNoArchiveIsOverwritten) {
  TempDir dir;
  int live = lay_out(dir, "live", {1, 2, 3, 4});
  // L.1 to L.2 fails, and so does putting L.2 back to L.3.
  int error = in_child([&] {
    rename_fault = RenameFault{4, EPERM, 1};
    return rotate_path(dir.file("L"), 5, live);
  });
  close(live);
  EXPECT_EQ(error, EPERM);
  std::multiset<std::string> contents;
  for (const auto& [name, content] : files_in(dir.path())) contents.insert(content);
  EXPECT_EQ(contents, (std::multiset<std::string>{"live", "old 1", "old 2", "old 3", "old 4"}));
}

TEST(NumberedRotation, AKillAtAnyRenameLosesNoArchiveOnceTheNextRotationIsDone) {
  for (int dying = 1; dying <= RENAMES_OF_A_FULL_SHIFT; ++dying) {
    SCOPED_TRACE("killed at rename " + std::to_string(dying));
    TempDir dir;
    int live = lay_out(dir, "live", {1, 2, 3, 4});
    EXPECT_EQ(in_child([&] {
                rename_fault = RenameFault{dying, 0, 0, true};
                return rotate_path(dir.file("L"), 5, live);
              }),
              99);
    // The next rotation finds what the killed one left and completes it: the
    // files one completed rotation keeps, and nothing hidden.
    EXPECT_EQ(rotate_path(dir.file("L"), 5, live), 0);
    close(live);
    EXPECT_EQ(files_in(dir.path()), shifted(5));
  }
}

// The copy named L.1, and the live log not emptied: the next rotation puts
// its copy in L.1's place, so every line is kept once and no archive falls
// off. One whose emptying went through shifts as usual, whatever it left.
TEST(NumberedRotation, ARotationNotEmptiedIsFinishedByTheNext) {
  const Files finished{{"L", ""}, {"L.1", "first second"}, {"L.2", "old 1"}, {"L.3", "old 2"}, {"L.4", "old 3"}};
  for (TruncateFault fault : {TruncateFault::dies, TruncateFault::fails}) {
    SCOPED_TRACE(fault == TruncateFault::dies ? "killed at the truncation" : "the truncation fails");
    TempDir dir;
    int live = lay_out(dir, "first", {1, 2, 3, 4});
    EXPECT_EQ(in_child([&] {
                truncate_fault = fault;
                return rotate_path(dir.file("L"), 5, live);
              }),
              fault == TruncateFault::dies ? 98 : EIO);
    EXPECT_EQ(read_file(dir.file("L.1")), "first");
    ASSERT_EQ(write(live, " second", 7), 7);  // a line since, after a restart
    if (fault == TruncateFault::fails) {      // the same again: the same state
      EXPECT_EQ(in_child([&] {
                  truncate_fault = fault;
                  return rotate_path(dir.file("L"), 5, live);
                }),
                EIO);
    }
    EXPECT_EQ(rotate_path(dir.file("L"), 5, live), 0);
    close(live);
    EXPECT_EQ(files_in(dir.path()), finished);
  }
  // Emptied, but killed before its mark was removed.
  TempDir dir;
  int live = lay_out(dir, "first", {1, 2, 3});
  EXPECT_EQ(rotate_path(dir.file("L"), 5, live), 0);
  ASSERT_EQ(link(dir.file("L.1").c_str(), dir.file(".L.cut.Ab3dE9").c_str()), 0);
  ASSERT_EQ(write(live, "fir", 3), 3);  // begins as L.1 does, but is not all of it
  EXPECT_EQ(rotate_path(dir.file("L"), 5, live), 0);
  close(live);
  EXPECT_EQ(files_in(dir.path()),
            (Files{{"L", ""}, {"L.1", "fir"}, {"L.2", "first"}, {"L.3", "old 1"}, {"L.4", "old 2"}}));
}

// Another writer rotates between this rotation's survey and its shift: one
// that holds another file named L (L renamed away and a writer started
// anew), whose lock ours does not exclude. No archive takes another's
// place: the name found taken has the shift made again from what is there.
// So too where the file system cannot refuse in the rename itself (a link
// and an unlink then).
std::string other_writers_folder;
void other_writer_rotates() {
  std::string at = other_writers_folder + "/L.";
  for (int n : {2, 1}) {
    (void)syscall(SYS_renameat2, AT_FDCWD, (at + std::to_string(n)).c_str(), AT_FDCWD,
                  (at + std::to_string(n + 1)).c_str(), RENAME_NOREPLACE);
  }
  write_file(at + "1", "other");
}

TEST(NumberedRotation, AnotherWritersRotationMeanwhileTakesNoArchivesPlace) {
  for (bool no_flags : {false, true}) {
    SCOPED_TRACE(no_flags ? "by a link and an unlink" : "by renameat2");
    TempDir dir;
    int live = lay_out(dir, "live", {1, 2});
    other_writers_folder = dir.path();
    rename_fault = RenameFault{};
    rename_fault.no_flags = no_flags;
    rename_fault.before_first = other_writer_rotates;
    EXPECT_EQ(rotate_path(dir.file("L"), 6, live), 0);
    rename_fault = RenameFault{};
    close(live);
    EXPECT_EQ(files_in(dir.path()),
              (Files{{"L", ""}, {"L.1", "live"}, {"L.2", "other"}, {"L.3", "old 1"}, {"L.4", "old 2"}}));
  }
}

// A health check's log: every line the same, so that an emptied live log
// that grew again begins as L.1 does.
std::string same_lines(int count) {
  std::string lines;
  for (int line = 0; line < count; ++line) lines += "GET /health 200 ok\n";
  return lines;
}

// Killed right after the truncation, before the mark was removed: the
// restart finds the live log smaller than L.1 and settles the mark, so the
// next rotation shifts, with every line once and every archive kept. Killed
// before the truncation, the same lines: the live log still holds L.1 and
// more, and the next rotation finishes the one cut short.
TEST(NumberedRotation, AKillAroundTheTruncationKeepsEveryLineOnceWithIdenticalLines) {
  struct Case {
    TruncateFault fault;
    int status;
    Files expected;
  };
  for (const Case& c : {Case{TruncateFault::dies_after, 97,
                             {{"L", ""}, {"L.1", same_lines(101)}, {"L.2", same_lines(100)}, {"L.4", "old 2"}}},
                        Case{TruncateFault::dies, 98, {{"L", ""}, {"L.1", same_lines(201)}, {"L.3", "old 2"}}}}) {
    SCOPED_TRACE(c.fault == TruncateFault::dies_after ? "killed after the truncation" : "killed at the truncation");
    TempDir dir;
    int live = lay_out(dir, same_lines(100), {2});
    EXPECT_EQ(in_child([&] {
                truncate_fault = c.fault;
                return rotate_path(dir.file("L"), 5, live);
              }),
              c.status);
    // The restart settles the mark before its first line, as logcycle does at start.
    int folder = open_folder_of(dir.file("L"));
    settle_cut_rotation(folder, "L", file_size(dir.file("L")));
    close(folder);
    ASSERT_EQ(write(live, same_lines(101).data(), same_lines(101).size()), static_cast<ssize_t>(same_lines(101).size()));
    EXPECT_EQ(rotate_path(dir.file("L"), 5, live), 0);
    close(live);
    EXPECT_EQ(files_in(dir.path()), c.expected);
  }
}

// A stale mark that nobody settled while the live log was empty (another
// writer appended meanwhile): a live log that has since grown past L.1 and
// begins with L.1's bytes is taken for one not emptied, and L.1 is replaced
// by the whole live log; one that does not begin so shifts as usual.
TEST(NumberedRotation, AStaleMarkWithTheLiveLogGrownPastTheCopy) {
  struct Case {
    const char* name;
    std::string live;
    Files expected;
  };
  for (const Case& c :
       {Case{"identical lines", same_lines(150), {{"L", ""}, {"L.1", same_lines(150)}, {"L.2", "old 1"}}},
        Case{"other lines", "other\n" + same_lines(149), {{"L", ""}, {"L.1", "other\n" + same_lines(149)},
                                                          {"L.2", same_lines(100)}, {"L.3", "old 1"}}}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    int live = lay_out(dir, c.live, {1});
    ASSERT_EQ(rename(dir.file("L.1").c_str(), dir.file("L.2").c_str()), 0);
    write_file(dir.file("L.1"), same_lines(100));
    ASSERT_EQ(link(dir.file("L.1").c_str(), dir.file(".L.cut.Ab3dE9").c_str()), 0);
    int folder = open_folder_of(dir.file("L"));
    settle_cut_rotation(folder, "L", file_size(dir.file("L")));  // cannot tell: kept
    close(folder);
    EXPECT_TRUE(file_exists(dir.file(".L.cut.Ab3dE9")));
    EXPECT_EQ(rotate_path(dir.file("L"), 5, live), 0);
    close(live);
    EXPECT_EQ(files_in(dir.path()), c.expected);
  }
}

// Seen name by name, the archives are L.1 and on, to the first one missing
// after L.1: beyond it nothing can be seen, and nothing moves.
TEST(NumberedRotation, AFolderThatCannotBeListedIsProbedUpToTheFirstGap) {
  struct Case {
    const char* name;
    std::vector<const char*> archives;
    Files expected;
  };
  for (const Case& c : {Case{"a gap at L.2", {"L.1", "L.3"}, {{"L", ""}, {"L.1", "live"}, {"L.2", "old L.1"}, {"L.3", "old L.3"}}},
                        Case{"no L.1", {"L.2", "L.4"}, {{"L", ""}, {"L.1", "live"}, {"L.3", "old L.2"}, {"L.4", "old L.4"}}}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string folder = dir.file("unlistable");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    std::string log = folder + "/L";
    for (const char* name : c.archives) write_file(folder + "/" + name, std::string("old ") + name);
    write_file(log, "live");
    int live = open(log.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    ASSERT_EQ(chmod(folder.c_str(), 0300), 0);
    bool root = geteuid() == 0;
    if (root) {
      ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
      ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);  // nobody may pass through
    }
    // Root reads any folder: the rotation runs as nobody then. It must be
    // done long before the alarm, whatever the count.
    int error = in_child([&] {
      if (root && (setgid(65534) != 0 || setuid(65534) != 0)) return 98;
      alarm(60);
      return rotate_path(log, 2147483647, live);
    });
    close(live);
    ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(files_in(folder), c.expected);
  }
}

TEST(NumberedRotation, BaseNamesUpToTheLimitRotate) {
  TempDir dir;
  std::string base(250, 'n');
  std::string log = dir.file(base);
  write_file(log, "live");
  write_file(log + ".1", "old 1");
  int live = open(log.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  EXPECT_EQ(rotate_path(log, 3, live), 0);
  close(live);
  EXPECT_EQ(files_in(dir.path()), (Files{{base, ""}, {base + ".1", "live"}, {base + ".2", "old 1"}}));
}

TEST(NumberedRotation, ArchivesKeepTheLiveLogsOwnerAndGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "only root may give a file to another owner";
  TempDir dir;
  int live = lay_out(dir, "live", {});
  ASSERT_EQ(fchown(live, 65534, 4), 0);
  ASSERT_EQ(fchmod(live, 0640), 0);
  EXPECT_EQ(rotate_path(dir.file("L"), 2, live), 0);
  close(live);
  struct stat archive {};
  ASSERT_EQ(stat(dir.file("L.1").c_str(), &archive), 0);
  EXPECT_EQ(archive.st_uid, 65534u);
  EXPECT_EQ(archive.st_gid, 4u);
  EXPECT_EQ(archive.st_mode & 0777, 0640u);
}

// The archive's mode is the live log's exactly, whatever the umask.
TEST(NumberedRotation, ArchivesAreNeverMoreReadableThanTheLiveLog) {
  struct Case {
    mode_t live_mode;
    mode_t umask_bits;
    bool archive_exists;  // with mode 0666, count 2 replaces it
    mode_t expected;
  };
  for (const Case& c : {Case{0600, 022, false, 0600}, Case{0644, 027, false, 0644},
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

// A FIFO renamed onto an archive between the survey's look at it and the
// open that reads it never holds the rotation (and with it the live log's
// lock): each open of a name is made without waiting, and what it finds is
// read only when it is a regular file.
TEST(NumberedRotation, AFifoSwappedOntoAnArchiveBeforeItsOpenNeverBlocks) {
  struct Case {
    const char* name;
    const char* swapped;  // the name whose open finds the FIFO
    void (*lay_out)(const TempDir& dir);
  };
  const Case cases[] = {
      {"L.1 of a rotation that was not emptied", "L.1",
       [](const TempDir& dir) {
         write_file(dir.file("L.1"), "live");
         ASSERT_EQ(link(dir.file("L.1").c_str(), dir.file(".L.cut.Ab3dE9").c_str()), 0);
       }},
      {"an archive in both forms", "L.3.gz",
       [](const TempDir& dir) {
         write_file(dir.file("L.3"), "old 3");
         write_file(dir.file("L.3.gz"), gzip_of("old 3"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    int live = lay_out(dir, "live and more", {});
    c.lay_out(dir);
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    int result = -1;
    {
      FifoSwappedIn swap("fifo", c.swapped);
      EXPECT_TRUE(ends_without_blocking([&] { result = rotate_path(dir.file("L"), 5, live); },
                                        dir.file(c.swapped)));
      EXPECT_TRUE(swap.swapped());
    }
    EXPECT_EQ(result, 0);
    close(live);
    EXPECT_EQ(read_file(dir.file("L.1")), "live and more");
  }
}

// So too when a write needs room: the archive the room rule opens to weigh
// its removal is opened without waiting, and a FIFO there frees nothing.
TEST(NumberedRotation, AFifoSwappedOntoAnArchiveBeforeTheRoomRuleOpensItNeverBlocks) {
  TempDir dir;
  close(lay_out(dir, "live", {1, 2, 3, 4}));
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  RotationContext context;
  context.folder_fd = open_folder_of(dir.file("L"));
  context.base = "L";
  context.keep_count = 5;
  int64_t freed = -1;
  testing::internal::CaptureStderr();
  {
    FifoSwappedIn swap("fifo", "L.4");
    EXPECT_TRUE(ends_without_blocking([&] { freed = make_room_for_lines(context, 1); }, dir.file("L.4")));
    EXPECT_TRUE(swap.swapped());
  }
  std::string said = testing::internal::GetCapturedStderr();
  close(context.folder_fd);
  EXPECT_GT(freed, 0);
  EXPECT_NE(said.find("Removed L.3 to make room for lines"), std::string::npos) << said;
  struct stat fifo {};
  EXPECT_TRUE(lstat(dir.file("L.4").c_str(), &fifo) == 0 && S_ISFIFO(fifo.st_mode)) << "the FIFO did not stay";
}

// Under the lock, an archive found in both forms costs no more than the
// compressed one's bytes: a plain one planted beside it, sparse and as long
// as the compressed one's trailer claims, is not read, and is kept.
TEST(NumberedRotation, APlantedArchiveInBothFormsCostsOnlyTheCompressedOnesBytes) {
  TempDir dir;
  int live = lay_out(dir, "live", {1});
  constexpr uint32_t CLAIMED = 256u << 20;
  std::string gz = gzip_of("x");
  for (size_t i = 0; i < 4; ++i) gz[gz.size() - 4 + i] = static_cast<char>((CLAIMED >> (8 * i)) & 0xff);
  write_file(dir.file("L.3.gz"), gz);
  write_file(dir.file("L.3"), "");
  ASSERT_EQ(truncate(dir.file("L.3").c_str(), CLAIMED), 0);
  long long read_before = bytes_read_by_this_thread();
  EXPECT_EQ(rotate_path(dir.file("L"), 5, live), 0);
  EXPECT_LT(bytes_read_by_this_thread() - read_before, 1 << 20);
  close(live);
  EXPECT_FALSE(file_exists(dir.file("L.4.gz")));
  EXPECT_EQ(file_size(dir.file("L.4")), static_cast<off_t>(CLAIMED));
  EXPECT_EQ(read_file(dir.file("L.2")), "old 1");
}

namespace {

// A folder planted at L.2 stays where it is, with what is in it, and is
// said once; L.1 goes on rotating as if the count ended at 2, and what
// stands above the folder is left alone.
TEST(NumberedRotation, AFolderAtAnArchivesNameStaysAndTheArchivesBelowItRotate) {
  TempDir dir;
  int live = lay_out(dir, "", {1, 3});
  ASSERT_EQ(mkdir(dir.file("L.2").c_str(), 0755), 0);
  write_file(dir.file("L.2/in it"), "kept");
  RotationContext context;  // one writer's, which says what it said once
  context.folder_fd = open_folder_of(dir.file("L"));
  context.base = "L";
  context.keep_count = 5;
  testing::internal::CaptureStderr();
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(write(live, "round", 5), 5);
    ASSERT_EQ(ftruncate(live, 5), 0);  // one round's bytes
    EXPECT_EQ(rotate_logs(context, live).error, 0) << "round " << round;
  }
  std::string said = testing::internal::GetCapturedStderr();
  close(context.folder_fd);
  close(live);
  EXPECT_EQ(read_file(dir.file("L.1")), "round");
  EXPECT_EQ(read_file(dir.file("L.3")), "old 3");
  EXPECT_EQ(read_file(dir.file("L.2/in it")), "kept");
  Files files = files_in(dir.path());
  files.erase("L.2");  // a folder: read_file sees nothing
  EXPECT_EQ(files, (Files{{"L", ""}, {"L.1", "round"}, {"L.3", "old 3"}}));
  EXPECT_NE(said.find("L.2 is a folder, not an archive"), std::string::npos) << said;
  EXPECT_EQ(said.find("L.2 is a folder"), said.rfind("L.2 is a folder")) << "said once: " << said;
}

// A write that finds no room removes archives, oldest first, for what it
// needs: L.(K-1) silently, the others said; L.1 stays, and an archive with a
// second name, which frees nothing, stays too.
TEST(NumberedRotation, RoomForLinesRemovesTheOldestArchivesThatFreeRoomAndKeepsTheNewest) {
  TempDir dir;
  int live = lay_out(dir, "live", {1, 2, 3, 4});
  close(live);
  ASSERT_EQ(link(dir.file("L.3").c_str(), dir.file("elsewhere").c_str()), 0);
  int folder = open_folder_of(dir.file("L"));
  ASSERT_GE(folder, 0);
  testing::internal::CaptureStderr();
  // More than all of them free: every one that frees room goes.
  RotationContext context;
  context.folder_fd = folder;
  context.base = "L";
  context.keep_count = 5;
  int64_t freed = make_room_for_lines(context, int64_t{1} << 40);
  std::string said = testing::internal::GetCapturedStderr();
  close(folder);
  EXPECT_GT(freed, 0);
  EXPECT_EQ(files_in(dir.path()),
            (Files{{"L", "live"}, {"L.1", "old 1"}, {"L.3", "old 3"}, {"elsewhere", "old 3"}}));
  EXPECT_EQ(said.find("L.4"), std::string::npos) << "the oldest goes silently: " << said;
  EXPECT_NE(said.find("Removed L.2 to make room for lines"), std::string::npos) << said;
  EXPECT_EQ(said.find("L.3"), std::string::npos) << "a second name frees nothing: " << said;
}

}  // namespace

namespace {

// What the room for lines does with an archive that this process holds:
// the compression's is let go before the room rule returns, so that its
// blocks are free when the write is tried again; one waiting for -p leaves
// the wait at once, said; the one -p's program reads frees nothing and
// stays, and the next older goes instead; a waiting one that no name shows
// any more (another writer's rotation dropped it) goes first, and no
// archive has to.
TEST(NumberedRotation, RoomForLinesCountsAsFreedOnlyWhatNobodyOfOursHolds) {
  enum class Hold { compression, waiting, running, waiting_nameless };
  constexpr int64_t ARCHIVE_BYTES = 64 * 1024;
  struct Case {
    const char* name;
    Hold hold;
    int64_t wanted;
    std::vector<std::string> left;
    const char* said;  // a part of what is said
  };
  // L.4 goes first, silently; then L.3, held, or the next older.
  const int64_t TWO_ARCHIVES = 2 * ARCHIVE_BYTES - 8192;
  const Case cases[] = {
      {"the compression's", Hold::compression, TWO_ARCHIVES, {"L", "L.1", "L.2"}, "Removed L.3"},
      {"one waiting for -p", Hold::waiting, TWO_ARCHIVES, {"L", "L.1", "L.2"},
       "Not processed: an archive made at 2027-01-15T08:00:00Z, the program still busy"},
      {"the one -p's program reads", Hold::running, TWO_ARCHIVES, {"L", "L.1", "L.3"}, "Removed L.2"},
      {"one waiting that no name shows", Hold::waiting_nameless, ARCHIVE_BYTES / 2, {"L", "L.1", "L.2", "L.4"},
       "Not processed: an archive made at 2027-01-15T08:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir.file("L"), "live");
    for (int n = 1; n <= 4; ++n) write_file(dir.file("L." + std::to_string(n)), std::string(ARCHIVE_BYTES, 'x'));
    HeldArchives held;
    int archive = open(dir.file("L.3").c_str(), O_RDONLY | O_CLOEXEC);
    struct stat status {};
    ASSERT_EQ(fstat(archive, &status), 0);
    if (c.hold == Hold::compression) hold_for_compression(held, status);
    if (c.hold == Hold::waiting || c.hold == Hold::waiting_nameless) {
      ASSERT_TRUE(add_waiting(held, archive, 1800000000, 4));
      archive = -1;  // the list's
    }
    if (c.hold == Hold::running) {
      ASSERT_TRUE(add_waiting(held, archive, 1800000000, 4));
      uint32_t made_at = 0;
      ASSERT_TRUE(take_oldest_waiting(held, archive, made_at));
    }
    if (c.hold == Hold::waiting_nameless) {
      ASSERT_EQ(unlink(dir.file("L.3").c_str()), 0);
    }
    // The compression, on a thread of its own, lets go once asked.
    std::atomic<bool> let_go{false};
    std::thread compression([&] {
      if (c.hold != Hold::compression) return;
      if (!eventually([&] { return let_go_asked(held, status); })) return;
      close(archive);
      let_go = true;
      let_go_of_compressed(held, status);
    });
    RotationContext context;
    context.folder_fd = open_folder_of(dir.file("L"));
    context.base = "L";
    context.keep_count = 5;
    context.held = &held;
    testing::internal::CaptureStderr();
    // Two archives' worth, less a little: L.4 alone is not enough.
    int64_t freed = make_room_for_lines(context, c.wanted);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(let_go.load(), c.hold == Hold::compression) << "the compression still holds its archive";
    compression.join();
    close(context.folder_fd);
    EXPECT_GT(freed, 0);
    std::vector<std::string> left;
    for (const auto& [name, content] : files_in(dir.path())) left.push_back(name);
    EXPECT_EQ(left, c.left);
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    EXPECT_EQ(waiting_count(held), 0u);
    if (c.hold == Hold::running) {
      EXPECT_TRUE(program_running(held));
      close(archive);
    }
  }
}

}  // namespace
