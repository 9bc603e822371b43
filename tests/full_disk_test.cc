// A full disk on the file systems that operators run: XFS with reflink (a
// copy that shares its blocks takes no room), ext4 and tmpfs, each made by
// the test on a loop device or in memory, with a few MiB free. Fed from a
// file as fast as it goes, by one writer and by three, with and without
// -z: the newest lines are kept, with no gap and no line twice, nothing
// hidden is left, and -z keeps at least as many lines as without it.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "compression.h"
#include "log_writer.h"
#include "open_hook.h"
#include "test_support.h"

namespace {

constexpr size_t LINE_BYTES = 100;
constexpr int64_t FREE_BYTES = 6 * 1024 * 1024;  // what each disk has free for the log

struct FileSystemCase {
  const char* name;
  const char* image_size;  // for a loop device; null: tmpfs
  const char* make;        // the mkfs command line, the image's path after it
};

void PrintTo(const FileSystemCase& c, std::ostream* out) { *out << c.name; }

bool run_quietly(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A small file system mounted at `mount_point`, with FREE_BYTES free beside
// a ballast file (XFS cannot be made smaller than 300 MB); unmounted at
// the end.
class SmallDisk {
 public:
  SmallDisk(const FileSystemCase& c, const TempDir& dir) : mount_point_(dir.file("disk")) {
    if (geteuid() != 0) {
      why_ = "needs root, for a loop device or a mount";
      return;
    }
    if (mkdir(mount_point_.c_str(), 0755) != 0) {
      why_ = "cannot make the mount point";
      return;
    }
    if (c.image_size == nullptr) {
      std::string options = "size=" + std::to_string(FREE_BYTES + 256 * 1024);
      if (mount("tmpfs", mount_point_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        why_ = "cannot mount a tmpfs here";
        return;
      }
    } else {
      std::string image = dir.file("image");
      if (!run_quietly(std::string("truncate -s ") + c.image_size + " " + image) ||
          !run_quietly(std::string(c.make) + " " + image)) {
        why_ = std::string("cannot make the file system (") + c.make + ")";
        return;
      }
      if (!run_quietly("mount -o loop " + image + " " + mount_point_)) {
        why_ = "no loop device to be had";
        return;
      }
    }
    mounted_ = true;
    struct statvfs disk {};
    if (statvfs(mount_point_.c_str(), &disk) != 0) return;
    int64_t free = static_cast<int64_t>(disk.f_bavail) * static_cast<int64_t>(disk.f_frsize);
    if (free > FREE_BYTES) {
      int ballast = open((mount_point_ + "/ballast").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      bool placed = ballast >= 0 && posix_fallocate(ballast, 0, free - FREE_BYTES) == 0;
      if (ballast >= 0) close(ballast);
      if (!placed) why_ = "cannot place the ballast";
    }
    if (mkdir((mount_point_ + "/log").c_str(), 0755) != 0) why_ = "cannot make the log's folder";
  }
  ~SmallDisk() {
    if (mounted_) (void)umount2(mount_point_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool usable() const { return mounted_ && why_.empty(); }
  const std::string& why() const { return why_; }
  std::string folder() const { return mount_point_ + "/log"; }

 private:
  std::string mount_point_;
  std::string why_;
  bool mounted_ = false;
};

// Line `sequence` of writer `writer`: "w<writer> <sequence> " padded to 100 bytes.
std::string fixed_line(int writer, int sequence) {
  std::string line = "w" + std::to_string(writer) + " " + std::to_string(sequence) + " ";
  line.resize(LINE_BYTES - 1, '.');
  return line + '\n';
}

struct Outcome {
  std::map<int, int> kept;  // by writer: how many of its lines
  std::string error_output;
};

// The folder's files, oldest first, as one text: log.K-1 ... log.1, log.
std::string kept_text(const std::string& folder, int keep_count, std::vector<std::string>& hidden) {
  Files files = files_in(folder);
  std::string text;
  for (int n = keep_count - 1; n >= 1; --n) {
    std::string plain = "log." + std::to_string(n);
    if (files.count(plain) != 0) text += files[plain];
    if (files.count(plain + ".gz") != 0) text += gunzip(files[plain + ".gz"]);
  }
  text += files["log"];
  for (const auto& [name, content] : files) {
    if (name[0] == '.') hidden.push_back(name);
  }
  return text;
}

// Runs `writers` logcycles, each fed `lines` lines from a file, on one log
// of `1M 7` in the disk's folder; checks what it kept, writer by writer:
// whole lines, no gap, no line twice, the newest there.
Outcome run_writers(const TempDir& dir, const SmallDisk& disk, int writers, int lines, bool compress) {
  Outcome outcome;
  std::vector<int> inputs;
  for (int w = 0; w < writers; ++w) {
    std::string input;
    input.reserve(static_cast<size_t>(lines) * LINE_BYTES);
    for (int n = 0; n < lines; ++n) input += fixed_line(w, n);
    std::string path = dir.file("input" + std::to_string(w));
    write_file(path, input);
    inputs.push_back(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  }
  std::string log = disk.folder() + "/log";
  std::vector<std::string> args;
  if (compress) args.push_back("-z");
  args.insert(args.end(), {log, "1M", "7"});
  std::vector<Logcycle> running;
  for (int w = 0; w < writers; ++w) running.emplace_back(args, inputs[static_cast<size_t>(w)]);
  for (Logcycle& process : running) {
    RunResult result = process.wait();
    EXPECT_EQ(result.status, 3) << result.error_output;
    outcome.error_output += result.error_output;
  }
  for (int fd : inputs) close(fd);
  // Bounded as the size says, so that its copy still fits once room is made.
  EXPECT_LT(file_size(log), 2 * 1024 * 1024) << "the live log grew past its size";
  std::vector<std::string> hidden;
  std::string text = kept_text(disk.folder(), 7, hidden);
  EXPECT_TRUE(hidden.empty()) << "a hidden file left: " << hidden[0];
  EXPECT_EQ(text.size() % LINE_BYTES, 0u) << "a torn line";
  std::map<int, int> last;
  for (size_t at = 0; at + LINE_BYTES <= text.size(); at += LINE_BYTES) {
    int writer = -1, sequence = -1;
    if (std::sscanf(text.c_str() + at, "w%d %d ", &writer, &sequence) != 2 || text[at + LINE_BYTES - 1] != '\n') {
      ADD_FAILURE() << "not a whole line at " << at;
      break;
    }
    if (last.count(writer) != 0 && sequence != last[writer] + 1) {
      ADD_FAILURE() << "writer " << writer << ": line " << sequence << " after " << last[writer]
                    << (sequence <= last[writer] ? " (twice)" : " (a gap)");
      break;
    }
    last[writer] = sequence;
    ++outcome.kept[writer];
  }
  // Archives go oldest first, so what is kept of a writer's lines ends
  // with its last, unless a writer that ended early has none left.
  EXPECT_FALSE(last.empty());
  for (const auto& [writer, sequence] : last) {
    EXPECT_EQ(sequence, lines - 1) << "writer " << writer << ": the newest line lost";
  }
  return outcome;
}

class FullDisk : public ::testing::TestWithParam<FileSystemCase> {};

TEST_P(FullDisk, KeepsTheNewestLinesWithNoGapWithAndWithoutCompression) {
  const FileSystemCase& c = GetParam();
  // 10 MB of lines against 6 MiB free: the disk fills, again and again.
  for (int writers : {1, 3}) {
    std::map<bool, int> kept;
    std::string said;
    for (bool compress : {false, true}) {
      SCOPED_TRACE(std::to_string(writers) + (writers == 1 ? " writer" : " writers") + (compress ? ", -z" : ""));
      TempDir dir;
      SmallDisk disk(c, dir);
      if (!disk.usable()) GTEST_SKIP() << c.name << ": " << disk.why();
      Outcome outcome = run_writers(dir, disk, writers, 100000 / writers, compress);
      for (const auto& [writer, count] : outcome.kept) kept[compress] += count;
      said += std::string(compress ? "with -z:\n" : "without:\n") + outcome.error_output;
      EXPECT_EQ(outcome.error_output.find("lost"), std::string::npos) << outcome.error_output;
    }
    // A compression at the lowest priority may lag behind a feed this fast
    // on a busy machine, and a rotation then finds one more archive plain
    // than it would: -z may cost that one archive, never more.
    // An archive is rotated at the first line that finds the live log past
    // 1 MiB: it holds a line more than 1 MiB's worth at most.
    constexpr int ARCHIVE_LINES = (1 << 20) / static_cast<int>(LINE_BYTES) + 2;
    EXPECT_GE(kept[true], kept[false] - ARCHIVE_LINES) << writers << " writers: -z kept fewer lines\n" << said;
  }
}

INSTANTIATE_TEST_SUITE_P(
    FileSystems, FullDisk,
    ::testing::Values(FileSystemCase{"XFS with reflink", "300M", "mkfs.xfs -q -f -m reflink=1"},
                      FileSystemCase{"ext4", "16M", "mkfs.ext4 -q -F"},
                      FileSystemCase{"tmpfs", nullptr, nullptr}),
    [](const ::testing::TestParamInfo<FileSystemCase>& param) {
      std::string name = param.param.name;
      for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

}  // namespace

namespace {

// On a disk left without room, where no archive can give way (a count of
// 2: L.1 stays), a live log past its size (the first line after start is
// never preceded by a rotation) is rotated for the room that its lines
// need, once: on XFS with reflink its copy takes no room, and the shift
// drops the old L.1. The live log's lines are then L.1, and no line is
// lost; nor is a rotation made for the size once that one has emptied it.
TEST(FullDisk, ALiveLogPastItsSizeIsRotatedOnceForTheRoomItsLinesNeed) {
  TempDir dir;
  SmallDisk disk(FileSystemCase{"XFS with reflink", "300M", "mkfs.xfs -q -f -m reflink=1"}, dir);
  if (!disk.usable()) GTEST_SKIP() << disk.why();
  std::string log = disk.folder() + "/log";
  // Lines of 100 bytes, numbered: 2 MB of old ones, past 1 MiB.
  auto lines = [](char mark, int count) {
    std::string text;
    char line[LINE_BYTES + 1];
    for (int n = 0; n < count; ++n) {
      std::snprintf(line, sizeof line, "%c%08d%0*d\n", mark, n, static_cast<int>(LINE_BYTES) - 10, 0);
      text += line;
    }
    return text;
  };
  std::string old_lines = lines('o', 20000);
  write_file(log, old_lines);
  write_file(log + ".1", std::string(3 << 20, 'p'));
  // The disk filled, but for two blocks: less than the first line.
  std::string filler = disk.folder() + "/filler";
  int fill = open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fill, 0);
  std::string block(1 << 16, '\0');
  while (write(fill, block.data(), block.size()) > 0) {
  }
  ASSERT_EQ(fsync(fill), 0);
  struct stat filled {};
  ASSERT_EQ(fstat(fill, &filled), 0);
  ASSERT_EQ(ftruncate(fill, filled.st_size - 8192), 0);
  close(fill);
  std::string input(120 * 1024, 'F');
  input += '\n';
  input += lines('n', 2000);
  RunResult result = run_logcycle({log, "1M", "2"}, input);
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.error_output, "");
  EXPECT_TRUE(read_file(log + ".1") == old_lines)
      << "L.1 is not the live log's lines: " << file_size(log + ".1") << " bytes of " << old_lines.size();
  EXPECT_TRUE(read_file(log) == input) << "the new lines are not all in the live log: " << file_size(log)
                                       << " bytes of " << input.size();
}

}  // namespace

namespace {

// A compression named on a disk short of room: the plain archive, whose
// name is gone, is closed at once by the naming, so that its blocks are
// free for the lines, not once the compression thread (at the lowest
// priority) comes to it.
TEST(FullDisk, ACompressionNamedOnADiskShortOfRoomFreesThePlainArchiveAtOnce) {
  TempDir dir;
  SmallDisk disk(FileSystemCase{"tmpfs", nullptr, nullptr}, dir);
  if (!disk.usable()) GTEST_SKIP() << disk.why();
  std::string folder_path = disk.folder();
  write_file(folder_path + "/L", "live\n");
  write_file(folder_path + "/L.1", "first\n");
  write_file(folder_path + "/L.2", std::string(4 << 20, 'a'));  // more than half what is free
  int folder = open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  Compressed compressed;
  int error = 0;
  ASSERT_TRUE(compress_archive(folder, "L", 2, compressed, error)) << std::strerror(error);
  Compressor compressor;
  compressor.base = "L";
  compressor.keep_count = 5;
  compressor.ready = &compressed;
  name_ready_compression(compressor, folder);
  EXPECT_TRUE(file_exists(folder_path + "/L.2.gz"));
  EXPECT_FALSE(file_exists(folder_path + "/L.2"));
  EXPECT_FALSE(compressed.archive.valid()) << "the plain archive's blocks are still held";
  close(folder);
}

}  // namespace

namespace {

std::atomic<int> folder_listings{0};
int count_folder_listings(int, const char* name, int flags) {
  if (std::string(name) == "." && (flags & O_DIRECTORY) != 0) ++folder_listings;
  return 0;
}

// On a disk that stays full, with nothing to remove (a count of 3 and no
// L.2: L.1 stays), a failed write looks for room once, not once a line,
// until an archive comes or goes: the folder is listed once for many lines
// lost, and again once another file is there.
TEST(FullDisk, ADiskThatStaysFullIsLookedAtForRoomOnceUntilAnArchiveComesOrGoes) {
  TempDir dir;
  SmallDisk disk(FileSystemCase{"tmpfs", nullptr, nullptr}, dir);
  if (!disk.usable()) GTEST_SKIP() << disk.why();
  std::string log = disk.folder() + "/log";
  write_file(log, std::string(4095, 'o') + "\n");  // a whole block: a line more takes a new one
  write_file(log + ".1", "first\n");
  int fill = open((disk.folder() + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fill, 0);
  std::string block(1 << 16, '\0');
  while (write(fill, block.data(), block.size()) > 0) {
  }
  while (write(fill, block.data(), 1) > 0) {
  }
  close(fill);
  RotationConfig config{log.c_str(), 0, 1 << 20, 3};
  LogWriter writer(config, system_now, BeforeWaiting{});
  std::string why;
  ASSERT_TRUE(start_writer(writer, system_now(), why)) << why;
  testing::internal::CaptureStderr();
  {
    ScopedOpenHook hook(count_folder_listings);
    folder_listings = 0;
    for (int n = 0; n < 20; ++n) ASSERT_EQ(write_batch(writer, "line\n", 5, 1800000000, system_now()), BatchOutcome::written);
    EXPECT_EQ(folder_listings.load(), 1) << "a look for room for every line";
    write_file(disk.folder() + "/other", "");  // may not fit, but the folder changed
    ASSERT_EQ(write_batch(writer, "line\n", 5, 1800000000, system_now()), BatchOutcome::written);
    EXPECT_EQ(folder_listings.load(), 2) << "no look once the folder changed";
  }
  finish_writing(writer);
  std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("21 lines lost"), std::string::npos) << said;
}

}  // namespace
