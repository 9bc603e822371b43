// The folder's survey: the archives found in each form, what a sweep
// removes, and the check of an archive found in both forms.
#include "folder_survey.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "test_support.h"

// The compressed form is kept only where it is one whole gzip member of
// the plain one's length.
TEST(FolderSurvey, TheGzipCheckTakesOnlyAWholeMemberOfThePlainOnesLength) {
  const std::string plain = "line 1\nline 2\n";
  const std::string gz = gzip_of(plain);
  std::string claims_more = gz;
  claims_more[gz.size() - 4] = static_cast<char>(claims_more[gz.size() - 4] + 1);
  struct Case {
    const char* name;
    std::string compressed;
    std::string plain;
    bool whole;
  };
  const Case cases[] = {
      {"whole", gz, plain, true},
      {"torn", gz.substr(0, gz.size() - 3), plain, false},
      {"another length", gz, plain + "more\n", false},
      {"a trailer that claims more", claims_more, plain, false},
      {"bytes after it", gz + "x", plain, false},
      {"bytes after it that end as its trailer does", gz + gz.substr(gz.size() - 8), plain, false},
      {"two members", gz + gzip_of(""), plain, false},
      {"not gzip", std::string(40, 'x'), plain, false},
      {"larger than deflate makes of the plain one", gz + std::string(4096, '\0'), plain, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir.file("L.3"), c.plain);
    write_file(dir.file("L.3.gz"), c.compressed);
    int folder = open_folder_of(dir.file("L"));
    EXPECT_EQ(gzip_file_whole(folder, "L.3.gz", "L.3"), c.whole);
    close(folder);
  }
}

// A sweep of hidden files removes only those whose maker has gone; with
// the lock's sweep, also what a rotation left, and one form of a pair.
TEST(FolderSurvey, ASweepRemovesOnlyWhatNobodyHolds) {
  TempDir dir;
  write_file(dir.file("L.2"), "old 2");
  write_file(dir.file("L.3"), "old 3");
  write_file(dir.file("L.3.gz"), gzip_of("old 3"));
  write_file(dir.file(".L.gz.Ab3dE9"), "abandoned");
  write_file(dir.file(".L.gz.Held99"), "held");
  write_file(dir.file(".L.1.Ab3dE9"), "a rotation's copy");
  int held = open(dir.file(".L.gz.Held99").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  int folder = open_folder_of(dir.file("L"));
  Survey abandoned;
  ASSERT_EQ(survey_folder(folder, "L", 4, Sweep::abandoned, abandoned), 0);
  EXPECT_EQ(abandoned.present.count, 3u) << "L.2, L.3 and L.3.gz";
  EXPECT_FALSE(abandoned.interrupted);
  Files after = files_in(dir.path());
  EXPECT_EQ(after.count(".L.gz.Ab3dE9"), 0u);
  EXPECT_EQ(after.count(".L.gz.Held99"), 1u);
  EXPECT_EQ(after.count(".L.1.Ab3dE9"), 1u) << "a rotation may be working on it";
  Survey everything;
  ASSERT_EQ(survey_folder(folder, "L", 4, Sweep::everything, everything), 0);
  ASSERT_EQ(everything.present.count, 2u);
  EXPECT_EQ(everything.present.keys[1], archive_key(3, true));
  EXPECT_TRUE(everything.interrupted);
  close(folder);
  close(held);
  EXPECT_EQ(files_in(dir.path()),
            (Files{{"L.2", "old 2"}, {"L.3.gz", gzip_of("old 3")}, {".L.gz.Held99", "held"}}));
}

// Under the lock, the checks of one survey inflate PAIR_CHECK_BYTES in all
// at most, whatever pairs are planted: a pair beyond that keeps its plain
// form, unread, and loses its gzip file.
TEST(FolderSurvey, TheChecksOfASurveysPairsInflateNoMoreThanTheirBudget) {
  const size_t MIB = 1 << 20;
  const size_t checked = static_cast<size_t>(PAIR_CHECK_BYTES) * 5 / 8;  // 10 MiB: one fits, not two
  struct Pair {
    int32_t number;
    size_t length;
    bool gzip_kept;
  };
  const Pair pairs[] = {{2, checked, true},            // checked: whole
                        {3, checked, false},           // beyond what is left
                        {4, PAIR_CHECK_BYTES + MIB, false}};  // beyond it alone
  TempDir dir;
  std::string gzipped;
  for (const Pair& pair : pairs) {
    std::string plain(pair.length, static_cast<char>('a' + pair.number));
    std::string name = dir.file("L." + std::to_string(pair.number));
    write_file(name, plain);
    write_file(name + ".gz", gzip_of(plain));
    if (pair.gzip_kept) gzipped = read_file(name + ".gz");
  }
  int folder = open_folder_of(dir.file("L"));
  long long read_before = bytes_read_by_this_thread();
  Survey survey;
  ASSERT_EQ(survey_folder(folder, "L", 5, Sweep::everything, survey), 0);
  long long read = bytes_read_by_this_thread() - read_before;
  close(folder);
  EXPECT_LE(read, static_cast<long long>(gzipped.size() + 3 * 8 + 4096)) << "the first gzip file, and three trailers";
  ASSERT_EQ(survey.present.count, 3u);
  for (size_t i = 0; i < 3; ++i) {
    const Pair& pair = pairs[i];
    SCOPED_TRACE(pair.number);
    EXPECT_EQ(survey.present.keys[i], archive_key(pair.number, pair.gzip_kept));
    std::string name = dir.file("L." + std::to_string(pair.number));
    EXPECT_EQ(file_exists(name + ".gz"), pair.gzip_kept);
    EXPECT_EQ(file_exists(name), !pair.gzip_kept);
    if (!pair.gzip_kept) {
      EXPECT_EQ(file_size(name), static_cast<off_t>(pair.length));
    }
  }
}
