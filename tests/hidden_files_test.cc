// Hidden files: unnamed until whole where O_TMPFILE can be had, named from
// the start where not, flocked by their maker, and gone unless named for
// good.
#include "hidden_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "open_hook.h"
#include "test_support.h"

namespace {

int no_tmpfile(int, const char*, int flags) { return (flags & O_TMPFILE) == O_TMPFILE ? EOPNOTSUPP : 0; }

// The names in `dir` other than L.
std::vector<std::string> others_in(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& [name, content] : files_in(dir.path())) {
    if (name != "L") names.push_back(name);
  }
  return names;
}

}  // namespace

TEST(HiddenFiles, AHiddenFileIsFlockedHasTheLikesModeAndGoesUnlessNamedForGood) {
  for (bool tmpfile : {true, false}) {
    SCOPED_TRACE(tmpfile ? "O_TMPFILE" : "named from the start");
    TempDir dir;
    write_file(dir.file("L"), "live");
    ASSERT_EQ(chmod(dir.file("L").c_str(), 0604), 0);
    int folder = open_folder_of(dir.file("L"));
    int like = open(dir.file("L").c_str(), O_RDONLY | O_CLOEXEC);
    {
      ScopedOpenHook hook(tmpfile ? nullptr : no_tmpfile);
      HiddenFile file;
      ASSERT_EQ(make_hidden_file(folder, "L", COPY_MARK, like, file), 0);
      // Where O_TMPFILE is had it has no name yet (a file system without it
      // names it from the start all the same).
      if (!tmpfile) {
        EXPECT_TRUE(file.has_name());
      } else if (!file.has_name()) {
        EXPECT_TRUE(others_in(dir).empty());
      }
      struct stat made {};
      ASSERT_EQ(fstat(file.fd.get(), &made), 0);
      EXPECT_EQ(made.st_mode & 07777, 0604u);
      ASSERT_EQ(write(file.fd.get(), "copy", 4), 4);
      ASSERT_EQ(give_hidden_name(file), 0);
      ASSERT_TRUE(file.has_name());
      EXPECT_TRUE(is_hidden(file.name.text, "L", COPY_MARK)) << file.name.text;
      EXPECT_EQ(read_file(dir.file(file.name.text)), "copy");
      int other = open(dir.file(file.name.text).c_str(), O_RDONLY | O_CLOEXEC);
      EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0) << "its maker holds no flock";
      close(other);
      file.discard();
      EXPECT_TRUE(others_in(dir).empty()) << "its hidden name stayed";
      ASSERT_EQ(make_hidden_file(folder, "L", COPY_MARK, like, file), 0);
      ASSERT_EQ(write(file.fd.get(), "kept", 4), 4);
      ASSERT_EQ(name_for_good(file, "L.1"), 0);
    }
    close(like);
    close(folder);
    EXPECT_EQ(files_in(dir.path()), (Files{{"L", "live"}, {"L.1", "kept"}}));
  }
}
