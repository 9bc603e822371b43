// The compression: one archive compressed and named, kills at each step, a
// rotation in the middle, and the real binary with -z.
#include "compression.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "open_hook.h"
#include "test_support.h"

// The removal of the plain archive in this test binary comes through here,
// so that a test can end the process just before it or just after it, as a
// kill would.
namespace {
enum class RemovalFault { none, dies_before, dies_after } removal_fault = RemovalFault::none;
}  // namespace

extern "C" int unlinkat(int folder, const char* name, int flags) {
  size_t length = std::strlen(name);
  bool plain_archive = length > 2 && std::strcmp(name + length - 2, ".2") == 0;
  if (plain_archive && removal_fault == RemovalFault::dies_before) _exit(96);
  int result = static_cast<int>(syscall(SYS_unlinkat, folder, name, flags));
  if (plain_archive && removal_fault == RemovalFault::dies_after) _exit(96);
  return result;
}

namespace {

// Lines that compress as an access log does, about `bytes` of them.
std::string log_lines(size_t bytes, int seed = 0) {
  std::string lines;
  Random random{static_cast<uint64_t>(seed) + 7};
  while (lines.size() < bytes) {
    lines += "10.0." + std::to_string(random.below(256)) + ".7 - - \"GET /item?id=" + std::to_string(random.below(100000)) +
             " HTTP/1.1\" 200 " + std::to_string(random.below(9000)) + "\n";
  }
  return lines;
}

// Compresses L.2 of `dir` and names the result as the pump would. The
// naming only takes the plain archive's name: the archive stays open, for
// the compression's thread to close, so that freeing it costs the pump
// nothing.
void compress_second(const TempDir& dir, int32_t keep_count) {
  int folder = open_folder_of(dir.file("L"));
  Compressed result;
  int error = -1;
  ASSERT_TRUE(compress_archive(folder, "L", 2, result, error)) << std::strerror(error);
  EXPECT_TRUE(name_compressed(folder, "L", keep_count, result));
  struct stat held {};
  EXPECT_TRUE(fstat(result.archive.get(), &held) == 0 && held.st_nlink == 0)
      << "the plain archive not held open, unnamed, after the naming";
  close(folder);
}

// The archive in `files` as its bytes: plain, or compressed.
std::string archive_bytes(Files& files, const std::string& name) {
  if (files.count(name) != 0) return files[name];
  return files.count(name + ".gz") != 0 ? gunzip(files[name + ".gz"]) : "(none)";
}

TEST(Compression, AnArchiveBecomesAGzipFileWithItsModeOwnerAndTimes) {
  TempDir dir;
  std::string archive = log_lines(1 << 20);
  write_file(dir.file("L"), "");
  write_file(dir.file("L.2"), archive);
  ASSERT_EQ(chmod(dir.file("L.2").c_str(), 0640), 0);
  struct timespec stamp[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, dir.file("L.2").c_str(), stamp, 0), 0);
  compress_second(dir, 5);
  Files after = files_in(dir.path());
  EXPECT_EQ(after.size(), 2u) << "the plain archive and the hidden file gone";
  ASSERT_EQ(after.count("L.2.gz"), 1u);
  EXPECT_TRUE(gunzip(after["L.2.gz"]) == archive) << "not the archive, byte for byte";
  EXPECT_LT(after["L.2.gz"].size(), archive.size() / 3);
  struct stat compressed {};
  ASSERT_EQ(stat(dir.file("L.2.gz").c_str(), &compressed), 0);
  EXPECT_EQ(compressed.st_mode & 07777, 0640u);
  EXPECT_EQ(compressed.st_uid, geteuid());
  EXPECT_EQ(compressed.st_mtim.tv_sec, 1700000000);
  EXPECT_EQ(compressed.st_mtim.tv_nsec, 123456789);
  if (std::system(("gzip -t " + dir.file("L.2.gz") + " 2>/dev/null").c_str()) != 0) {
    ADD_FAILURE() << "gzip -t does not pass it (or gzip is missing)";
  }
}

// A kill at each step: each archive stays whole, in one form or both, and
// the next pass, or the next rotation, leaves it in one.
// A FIFO renamed onto an archive, or onto a hidden file that a survey
// would remove, between the look at the folder and the open never holds
// the compression, and is left where it is.
TEST(Compression, AFifoSwappedOntoAnArchiveOrAHiddenFileBeforeItsOpenNeverBlocks) {
  struct Case {
    const char* swapped;
    void (*opening)(int folder);  // what opens it
  };
  const Case cases[] = {
      {"L.2",
       [](int folder) {
         Compressed result;
         int error = -1;
         EXPECT_FALSE(compress_archive(folder, "L", 2, result, error));
         EXPECT_EQ(error, 0);
       }},
      {".L.gz.Ab3dE9",  // a compression's, whose maker has gone
       [](int folder) {
         int32_t numbers[4];
         EXPECT_EQ(plain_archives(folder, "L", 5, numbers, 4), 0u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.swapped);
    TempDir dir;
    write_file(dir.file("L"), "");
    write_file(dir.file(c.swapped), "left");
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    int folder = open_folder_of(dir.file("L"));
    {
      FifoSwappedIn swap("fifo", c.swapped);
      EXPECT_TRUE(ends_without_blocking([&] { c.opening(folder); }, dir.file(c.swapped)));
      EXPECT_TRUE(swap.swapped());
    }
    close(folder);
    struct stat left {};
    ASSERT_EQ(lstat(dir.file(c.swapped).c_str(), &left), 0) << "removed";
    EXPECT_TRUE(S_ISFIFO(left.st_mode));
  }
}

// A sparse file planted as an archive would cost the compression as much
// as its length, holes and all: it is left plain, and none of it is read.
TEST(Compression, APlantedSparseArchiveIsLeftPlainAndUnread) {
  TempDir dir;
  write_file(dir.file("L"), "");
  write_file(dir.file("L.2"), "a line\n");
  ASSERT_EQ(truncate(dir.file("L.2").c_str(), 256 << 20), 0);
  int folder = open_folder_of(dir.file("L"));
  long long read_before = bytes_read_by_this_thread();
  Compressed result;
  int error = -1;
  EXPECT_FALSE(compress_archive(folder, "L", 2, result, error));
  EXPECT_EQ(error, 0);
  EXPECT_LT(bytes_read_by_this_thread() - read_before, 1 << 20);
  close(folder);
  EXPECT_EQ(file_size(dir.file("L.2")), 256 << 20);
  EXPECT_FALSE(file_exists(dir.file("L.2.gz")));
}

TEST(Compression, AKillAtAnyStepLeavesEveryArchiveWholeAndTheNextLogcycleInOneForm) {
  std::string archive = log_lines(1 << 20);
  enum class Step { compressing, made, named, removed };
  const char* steps[] = {"killed while compressing", "killed with the result made",
                         "killed between naming it and removing the plain one", "killed once the plain one was removed"};
  for (Step step : {Step::compressing, Step::made, Step::named, Step::removed}) {
    for (bool then_rotated : {false, true}) {
      SCOPED_TRACE(std::string(steps[static_cast<int>(step)]) +
                   (then_rotated ? ", then a rotation" : ", then a compression"));
      TempDir dir;
      write_file(dir.file("L"), "live\n");
      write_file(dir.file("L.1"), "first\n");
      write_file(dir.file("L.2"), archive);
      int folder = open_folder_of(dir.file("L"));
      EXPECT_EQ(in_child([&] {
                  Compressed result;
                  int error = 0;
                  auto die = [](void*) -> bool { _exit(95); };
                  if (!compress_archive(folder, "L", 2, result, error, step == Step::compressing ? +die : nullptr)) {
                    return 1;
                  }
                  if (step == Step::made) _exit(95);
                  removal_fault = step == Step::named ? RemovalFault::dies_before : RemovalFault::dies_after;
                  name_compressed(folder, "L", 5, result);
                  return 2;
                }),
                step == Step::named || step == Step::removed ? 96 : 95);
      Files left = files_in(dir.path());
      EXPECT_TRUE(archive_bytes(left, "L.2") == archive) << "the archive not whole after the kill";
      if (then_rotated) {
        int live = open(dir.file("L").c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
        EXPECT_EQ(rotate_path(dir.file("L"), 5, live), 0);
        close(live);
      } else {
        int32_t numbers[8];
        size_t found = plain_archives(folder, "L", 5, numbers, 8);  // removes what the kill left hidden
        EXPECT_EQ(found, step == Step::removed ? 0u : 1u);
        if (found > 0) compress_second(dir, 5);
      }
      close(folder);
      Files after = files_in(dir.path());
      std::string at = then_rotated ? "L.3" : "L.2";
      EXPECT_TRUE(archive_bytes(after, at) == archive) << "the archive lost";
      EXPECT_NE(after.count(at), after.count(at + ".gz")) << "not in one form";
      size_t hidden = 0;
      for (const auto& [name, content] : after) hidden += name[0] == '.';
      EXPECT_EQ(hidden, 0u) << "a hidden file left";
    }
  }
}

// L, L.1 and L.2 in `dir`, and L.2 compressed: its result waits to be named.
void compress_second_waiting(const TempDir& dir, int& folder, Compressed& result) {
  write_file(dir.file("L"), "live\n");
  write_file(dir.file("L.1"), "first\n");
  write_file(dir.file("L.2"), "second\n");
  folder = open_folder_of(dir.file("L"));
  int error = 0;
  ASSERT_TRUE(compress_archive(folder, "L", 2, result, error)) << std::strerror(error);
}

// A rotation between the compression and its naming: the result is named
// where the archive is now, or dropped with the archive.
TEST(Compression, ARotationInTheMiddleMovesTheResultOnOrDropsIt) {
  for (int32_t keep_count : {5, 3}) {
    SCOPED_TRACE("count " + std::to_string(keep_count));
    TempDir dir;
    int folder = -1;
    Compressed result;
    compress_second_waiting(dir, folder, result);
    int live = open(dir.file("L").c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    ASSERT_EQ(rotate_path(dir.file("L"), keep_count, live), 0);
    close(live);
    EXPECT_EQ(name_compressed(folder, "L", keep_count, result), keep_count == 5);
    close(folder);
    Files after = files_in(dir.path());
    if (keep_count == 5) {
      EXPECT_EQ(after, (Files{{"L", ""}, {"L.1", "live\n"}, {"L.2", "first\n"}, {"L.3.gz", gzip_of("second\n")}}));
      EXPECT_EQ(gunzip(after["L.3.gz"]), "second\n");
    } else {
      EXPECT_EQ(after, (Files{{"L", ""}, {"L.1", "live\n"}, {"L.2", "first\n"}})) << "the dropped one came back";
    }
  }
}

// The archive dropped while its result waits, and another file given its
// inode (file systems hand a freed one out again at once): the result is
// named onto nothing, as the archive it holds is nowhere.
TEST(Compression, AResultIsNamedOnlyWhereItsOwnArchiveIsEvenWhereTheInodeComesBack) {
  TempDir dir;
  int folder = -1;
  Compressed result;
  compress_second_waiting(dir, folder, result);
  ino_t dropped = result.archive_status.st_ino;
  ASSERT_EQ(unlink(dir.file("L.2").c_str()), 0);  // as a rotation drops the oldest
  // Newer files, until one has the dropped one's inode, or a few hundred.
  bool reused = false;
  for (int tries = 0; tries < 300 && !reused; ++tries) {
    write_file(dir.file("newer"), "newer\n");
    struct stat made {};
    ASSERT_EQ(stat(dir.file("newer").c_str(), &made), 0);
    reused = made.st_ino == dropped;
    if (!reused) {
      ASSERT_EQ(unlink(dir.file("newer").c_str()), 0);
    }
  }
  if (!reused) write_file(dir.file("newer"), "newer\n");
  ASSERT_EQ(rename(dir.file("newer").c_str(), dir.file("L.2").c_str()), 0);
  EXPECT_FALSE(name_compressed(folder, "L", 5, result));
  close(folder);
  EXPECT_EQ(files_in(dir.path()), (Files{{"L", "live\n"}, {"L.1", "first\n"}, {"L.2", "newer\n"}}))
      << (reused ? "the dropped archive's inode came back, and " : "") << "the result was named onto another file";
}

// ---- the real binary ----

// Every file of `dir` but the hidden ones, archives unzipped, newest last:
// the lines in the order they came. Fails on a hidden file, an archive in
// both forms, a plain one from L.2 on when `all_compressed`, or more files
// than `keep_count`.
std::string lines_kept(const TempDir& dir, int keep_count, bool all_compressed) {
  Files files = files_in(dir.path());
  std::string joined;
  int count = 0;
  for (int n = keep_count; n >= 1; --n) {
    std::string name = "log." + std::to_string(n);
    bool plain = files.count(name) != 0, compressed = files.count(name + ".gz") != 0;
    EXPECT_FALSE(plain && compressed) << name << " in both forms";
    EXPECT_FALSE(all_compressed && n >= 2 && plain) << name << " not compressed";
    EXPECT_FALSE(n == 1 && compressed) << "log.1 compressed";
    if (compressed) {
      std::string bytes = gunzip(files[name + ".gz"]);
      EXPECT_FALSE(bytes.empty()) << name << ".gz is no whole gzip file";
      joined += bytes;
    } else if (plain) {
      joined += files[name];
    }
    count += plain || compressed;
  }
  joined += files["log"];
  EXPECT_LE(count + 1, keep_count) << "more files than the count";
  for (const auto& [name, content] : files) EXPECT_NE(name[0], '.') << "left: " << name;
  return joined;
}

bool all_archives_compressed(const TempDir& dir) {
  for (const auto& [name, content] : files_in(dir.path())) {
    if (name.rfind("log.", 0) == 0 && name != "log.1" && name.find(".gz") == std::string::npos) return false;
    if (name[0] == '.') return false;
  }
  return true;
}

// Sends `lines` and a marker after them, and waits until the live log ends
// with the marker: everything sent is written.
void send_and_await(Logcycle& process, const std::string& log, std::string lines, std::string& sent) {
  static int markers = 0;
  lines += "marker " + std::to_string(markers++) + "\n";
  sent += lines;
  ASSERT_TRUE(process.send(lines));
  std::string marker = lines.substr(lines.rfind('\n', lines.size() - 2) + 1);
  ASSERT_TRUE(eventually([&] {
    std::string content = read_file(log);
    return content.size() >= marker.size() && content.compare(content.size() - marker.size(), marker.size(), marker) == 0;
  }));
}

// In both modes, every archive from log.2 on is compressed while lines
// come, and together they hold every line once, in order.
TEST(CompressionEndToEnd, EveryArchiveFromTheSecondOnIsAWholeGzipFileInBothModes) {
  for (const char* period_or_size : {"1M", "1"}) {
    SCOPED_TRACE(period_or_size);
    bool time_mode = std::strcmp(period_or_size, "1") == 0;
    TempDir dir;
    Logcycle process({"-z", dir.file("log"), period_or_size, "6"});
    std::string sent;
    for (int round = 0; round < 5; ++round) {
      // Time mode: each round in a second of its own.
      for (time_t began = time(nullptr); time_mode && time(nullptr) == began;) pause_briefly();
      send_and_await(process, dir.file("log"), log_lines((1 << 20) + 1000, round), sent);
    }
    ASSERT_TRUE(eventually([&] { return file_exists(dir.file("log.4.gz")) && all_archives_compressed(dir); }, 60));
    EXPECT_EQ(process.wait().status, 3);
    EXPECT_TRUE(lines_kept(dir, 6, true) == sent) << "every line once, in order";
  }
}

// Two writers with -z on one log: each archive compressed once, the count
// holds, every writer's lines kept once, in order, but for the oldest ones
// that the count drops.
TEST(CompressionEndToEnd, TwoWritersCompressEachArchiveOnce) {
  TempDir dir;
  std::vector<Logcycle> writers;
  for (int w = 0; w < 2; ++w) writers.emplace_back(std::vector<std::string>{"-z", dir.file("log"), "1M", "6"});
  std::string sent[2], both;
  for (int round = 0; round < 6; ++round) {
    for (int w = 0; w < 2; ++w) {
      std::string lines;
      for (int line = 0; lines.size() < (600 << 10); ++line) lines += numbered_line(w, round * 100000 + line);
      sent[w] += lines;
      send_and_await(writers[static_cast<size_t>(w)], dir.file("log"), lines, both);
    }
  }
  ASSERT_TRUE(eventually([&] { return file_exists(dir.file("log.5.gz")) && all_archives_compressed(dir); }, 60));
  for (Logcycle& writer : writers) EXPECT_EQ(writer.wait().status, 3);
  std::string kept = lines_kept(dir, 6, true);
  for (int w = 0; w < 2; ++w) {
    const std::string prefix = w == 0 ? "w0 " : "w1 ";
    std::string mine;
    for (size_t at = 0; at < kept.size();) {
      size_t end = kept.find('\n', at);
      if (end == std::string::npos) break;
      if (kept.compare(at, prefix.size(), prefix) == 0) mine += kept.substr(at, end + 1 - at);
      at = end + 1;
    }
    EXPECT_TRUE(mine.size() > (1u << 20) && sent[w].size() >= mine.size() &&
                sent[w].compare(sent[w].size() - mine.size(), mine.size(), mine) == 0)
        << "writer " << w << ": not the end of what it sent, in order, once";
  }
}

// Archives made without -z are compressed once -z is given, and a run
// without it again shifts the compressed ones as it does the plain ones.
TEST(CompressionEndToEnd, SwitchingMinusZOnAndOffKeepsTheCountAndEveryLine) {
  TempDir dir;
  std::string sent;
  auto run = [&](bool compress, int rounds) {
    std::vector<std::string> words = {dir.file("log"), "1M", "5"};
    if (compress) words.insert(words.begin(), "-z");
    Logcycle process(words);
    for (int round = 0; round < rounds; ++round) {
      send_and_await(process, dir.file("log"), log_lines((1 << 20) + 500, static_cast<int>(sent.size())), sent);
    }
    if (compress) {
      ASSERT_TRUE(eventually([&] { return all_archives_compressed(dir); }, 60));
    }
    EXPECT_EQ(process.wait().status, 3);
  };
  run(false, 4);
  EXPECT_TRUE(file_exists(dir.file("log.3"))) << "plain archives first";
  run(true, 1);
  EXPECT_TRUE(file_exists(dir.file("log.3.gz"))) << "what was there compressed";
  run(false, 2);
  EXPECT_TRUE(file_exists(dir.file("log.4.gz"))) << "a compressed archive shifted by a plain run";
  std::string kept = lines_kept(dir, 5, false);
  EXPECT_TRUE(kept.size() > (3u << 20) && sent.compare(sent.size() - kept.size(), kept.size(), kept) == 0)
      << "the last lines sent, once, in order";
}

// The input's end finishes the compressions, an empty input's too: every
// archive from log.2 on is a gzip file when logcycle has gone. With no live
// log there is no lock to name them under, and they stay plain.
TEST(CompressionEndToEnd, TheInputsEndFinishesEveryCompression) {
  struct Case {
    const char* name;
    std::string input;
    bool live_log;
  };
  for (const Case& c : {Case{"a line", "one line\n", true}, Case{"an empty input", "", true},
                        Case{"an empty input and no live log", "", false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string second = log_lines(8 << 20), third = log_lines(1 << 20, 1);
    if (c.live_log) write_file(dir.file("log"), "");
    write_file(dir.file("log.2"), second);
    write_file(dir.file("log.3"), third);
    RunResult result = run_logcycle({"-z", dir.file("log"), "86400", "5"}, c.input);
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.error_output, "");
    Files after = files_in(dir.path());
    if (!c.live_log) {
      EXPECT_EQ(after, (Files{{"log.2", second}, {"log.3", third}}));
      continue;
    }
    EXPECT_EQ(after.size(), 3u) << "the live log and two gzip files, nothing else";
    EXPECT_TRUE(gunzip(after["log.2.gz"]) == second);
    EXPECT_TRUE(gunzip(after["log.3.gz"]) == third);
    EXPECT_EQ(after["log"], c.input);
  }
}

// A sparse archive planted beside the others holds no run's end: it is left
// plain, and the others are compressed.
TEST(CompressionEndToEnd, APlantedSparseArchiveHoldsNoRunsEnd) {
  TempDir dir;
  std::string third = log_lines(1 << 20);
  write_file(dir.file("log"), "");
  write_file(dir.file("log.2"), "a line\n");
  ASSERT_EQ(truncate(dir.file("log.2").c_str(), off_t{8} << 30), 0);
  write_file(dir.file("log.3"), third);
  RunResult result = run_logcycle({"-z", dir.file("log"), "86400", "5"}, "one line\n");
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.error_output, "");
  EXPECT_EQ(file_size(dir.file("log.2")), off_t{8} << 30);
  EXPECT_FALSE(file_exists(dir.file("log.2.gz")));
  EXPECT_TRUE(gunzip(read_file(dir.file("log.3.gz"))) == third);
  EXPECT_EQ(read_file(dir.file("log")), "one line\n");
}

// Whether process `pid` holds a file of `dir` that has no name yet: a
// compression under way.
bool unnamed_file_open(pid_t pid, const TempDir& dir) {
  std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* listing = opendir(fds.c_str());
  if (listing == nullptr) return false;
  bool found = false;
  while (struct dirent* entry = readdir(listing)) {
    char target[4096] = "";
    ssize_t length = readlink((fds + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    if (length > 0) found |= std::string(target, static_cast<size_t>(length)).rfind(dir.path() + "/#", 0) == 0;
  }
  closedir(listing);
  return found;
}

// A stop waits for no compression, nor for the lock only to name one: the
// plain archive stays, for the next run, and no hidden file. Another
// process holds the lock throughout, so that nothing can be named before
// the signal: it comes while the compression runs, or while the pump waits
// for the lock to name its result.
TEST(CompressionEndToEnd, AStopDropsTheCompressionsAndWaitsForNoLockToNameOne) {
  for (bool while_compressing : {true, false}) {
    SCOPED_TRACE(while_compressing ? "stopped while compressing" : "stopped waiting for the lock to name");
    TempDir dir;
    std::string archive = log_lines(while_compressing ? 64 << 20 : 64 << 10);
    write_file(dir.file("log"), "");
    write_file(dir.file("log.2"), archive);
    LockedFile other(dir.file("log"));
    ASSERT_TRUE(other.locked());
    Logcycle process({"-z", dir.file("log"), "86400", "5"});
    ASSERT_TRUE(eventually([&] {
      return while_compressing ? unnamed_file_open(process.pid(), dir) : waiting_for_lock(process.pid());
    }, 60));
    kill(process.pid(), SIGTERM);
    // Ended by the stop's rule, within its quiet second, not by the lock.
    ASSERT_TRUE(eventually([&] { return has_ended(process.pid()); }, 30)) << "the stop waits";
    RunResult result = process.wait();
    EXPECT_EQ(result.status, 128 + SIGTERM);
    EXPECT_EQ(result.error_output, "");
    Files after = files_in(dir.path());
    EXPECT_EQ(after.size(), 2u) << "the live log and the plain archive, nothing else";
    EXPECT_TRUE(after["log.2"] == archive);
  }
}

// A disk too small for the compression, or one that the compression would
// leave less than an eighth free: it gives up before it takes the live log's
// room, leaves the plain archive and no hidden file, says so once, and the
// lines go on.
TEST(CompressionEndToEnd, ADiskTooFullForACompressionKeepsThePlainArchiveAndTheLines) {
  if (!private_namespaces_work()) GTEST_SKIP() << "no private user and mount namespace (unshare -rm) here";
  struct Case {
    const char* name;
    size_t archive_kib, filler_kib;
  };
  // Random bytes compress to about 0.83 of their size: 1200 KiB of them
  // would fit into 1300 KiB free, but leave less than the 512 KiB kept.
  for (const Case& c : {Case{"the result does not fit", 2500, 0}, Case{"it would take the last eighth", 1200, 1596}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("disk").c_str(), 0755), 0);
    std::string random_bytes;
    Random random{11};
    while (random_bytes.size() < c.archive_kib * 1024) random_bytes += static_cast<char>('!' + random.below(90));
    random_bytes += '\n';
    write_file(dir.file("archive"), random_bytes);
    // $1 the disk, $2 the archive, $3 logcycle, $4 its standard error, $5
    // what was left, $6 the KiB of other files.
    const char* script =
        R"SH(mount -t tmpfs -o size=4m tmpfs "$1" && cp "$2" "$1/log.2" && head -c "$(($6 * 1024))" /dev/zero > "$1/filler" &&)SH"
        R"SH( "$3" -z "$1/log" 1M 5 2>"$4"; status=$?;)SH"
        R"SH( ls -A "$1" > "$5"; cmp -s "$2" "$1/log.2" && echo kept >> "$5"; cat "$1/log" >> "$5"; exit $status)SH";
    Logcycle process = in_private_namespace(script, {dir.file("disk"), dir.file("archive"), LOGCYCLE_BINARY,
                                                     dir.file("said"), dir.file("left"), std::to_string(c.filler_kib)});
    const std::string message = said_of(dir.file("disk/log"), "Problem compressing log file: No space left on device\n");
    ASSERT_TRUE(eventually([&] { return read_file(dir.file("said")) == message; }, 60)) << read_file(dir.file("said"));
    process.send("a line\nand another\n");
    EXPECT_EQ(process.wait().status, 3);
    EXPECT_EQ(read_file(dir.file("said")), message) << "said once";
    EXPECT_EQ(read_file(dir.file("left")), "filler\nlog\nlog.2\nkept\na line\nand another\n");
  }
}

}  // namespace

namespace {

// An archive that another process compresses (its flock held) is left to
// it: a second compression of it makes nothing, not even a hidden file.
TEST(Compression, AnArchiveFlockedElsewhereIsNotCompressedTwice) {
  TempDir dir;
  write_file(dir.file("L"), "");
  write_file(dir.file("L.2"), log_lines(64 << 10));
  int other = open(dir.file("L.2").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(flock(other, LOCK_EX), 0);
  int folder = open_folder_of(dir.file("L"));
  Compressed result;
  int error = -1;
  EXPECT_FALSE(compress_archive(folder, "L", 2, result, error));
  EXPECT_EQ(error, 0);
  EXPECT_FALSE(result.archive.valid());
  close(folder);
  close(other);
  EXPECT_EQ(files_in(dir.path()).size(), 2u) << "the live log and the plain archive, nothing else";
}

// A stop names no compression, also where the lock it waited for comes
// free after the signal: the plain archive stays, for the next run.
TEST(CompressionEndToEnd, AStopNamesNoCompressionWhenTheLockComesFreeAfterIt) {
  TempDir dir;
  std::string archive = log_lines(64 << 10);
  write_file(dir.file("log"), "");
  write_file(dir.file("log.2"), archive);
  LockedFile other(dir.file("log"));
  ASSERT_TRUE(other.locked());
  Logcycle process({"-z", dir.file("log"), "86400", "5"});
  ASSERT_TRUE(eventually([&] { return waiting_for_lock(process.pid()); }, 60)) << "waits to name the result";
  kill(process.pid(), SIGTERM);
  ASSERT_TRUE(eventually([&] { return !signal_pending(process.pid(), SIGTERM); }));
  other.release();
  RunResult result = process.wait();
  EXPECT_EQ(result.status, 128 + SIGTERM);
  Files after = files_in(dir.path());
  EXPECT_EQ(after.count("log.2.gz"), 0u) << "named after the stop";
  EXPECT_TRUE(after["log.2"] == archive);
}

// How many bytes process `pid` has read, all its threads together; an
// ended one that waits to be reaped still tells.
long long bytes_read_by(pid_t pid) {
  std::string io = read_file("/proc/" + std::to_string(pid) + "/io");
  size_t at = io.find("rchar: ");
  return at == std::string::npos ? -1 : std::stoll(io.substr(at + 7));
}

// A stop waits for no compression under way: one that takes seconds is
// given up at its next block, so the process ends having read the archive
// only in part. (At the lowest priority on a busy machine that block may
// come late: the end is waited for, not timed.)
TEST(CompressionEndToEnd, AStopEndsACompressionUnderWay) {
  TempDir dir;
  constexpr size_t ARCHIVE = size_t{192} << 20;  // some seconds of gzip -6
  write_file(dir.file("log"), "");
  write_file(dir.file("log.2"), log_lines(ARCHIVE));
  const off_t archive_size = file_size(dir.file("log.2"));
  Logcycle process({"-z", dir.file("log"), "86400", "5"});
  ASSERT_TRUE(eventually([&] { return unnamed_file_open(process.pid(), dir); }, 60));
  kill(process.pid(), SIGTERM);
  ASSERT_TRUE(eventually([&] { return has_ended(process.pid()); }, 240)) << "the stop did not end it";
  EXPECT_LT(bytes_read_by(process.pid()), archive_size) << "the stop waited for the compression";
  RunResult result = process.wait();
  EXPECT_EQ(result.status, 128 + SIGTERM);
  Files after = files_in(dir.path());
  EXPECT_EQ(after.size(), 2u) << "the live log and the plain archive, nothing else";
}

}  // namespace
