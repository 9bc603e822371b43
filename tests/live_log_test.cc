#include "live_log.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

std::string line_of(size_t length, char fill) { return std::string(length - 1, fill) + "\n"; }

// Appends `batches` from a child process whose files may not grow past
// `limit` bytes, as on a disk that fills up; returns what it said.
std::string append_under_limit(const std::string& path, const std::vector<std::string>& batches, rlim_t limit) {
  TempDir scratch;
  std::string said = scratch.file("stderr");
  pid_t child = fork();
  if (child == 0) {
    int error = open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(error, 2);
    signal(SIGXFSZ, SIG_IGN);  // as the pump sets it: writes fail with EFBIG
    struct rlimit size_limit {limit, limit};
    setrlimit(RLIMIT_FSIZE, &size_limit);
    LiveLog log(path.c_str());
    if (!open_live_log(log, 0)) _exit(1);
    for (const std::string& batch : batches) append_lines(log, batch.data(), batch.size());
    finish_appending(log);
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return read_file(said);
}

// The lines lost are counted until a write succeeds again, or the end.
TEST(LiveLog, AFailedWriteLosesTheLineItToreWholeAndTheNextWriteCountsTheLost) {
  std::string a = line_of(40, 'a'), b = line_of(40, 'b'), c = line_of(40, 'c'), d = line_of(10, 'd');
  std::string e = line_of(50, 'e'), f = line_of(50, 'f'), g = line_of(30, 'g');
  // A line of 5 KB, in five parts.
  std::string p1(1023, '1'), p2(1023, '2'), p3(1023, '3'), p4(1023, '4'), p5 = line_of(907, '5');
  std::string x = line_of(10, 'x'), y = line_of(10, 'y');
  struct Case {
    const char* name;
    std::vector<std::string> batches;
    rlim_t limit;
    std::string kept;
    int lost;    // told when a write succeeds again; 0: none does
    int at_end;  // told at the end, where writes still fail
  };
  for (const Case& row :
       {Case{"a line torn, a later one fits", {a + b + c + d}, 100, a + b + d, 1, 0},
        Case{"two lines torn, a later one fits", {a + b + line_of(30, 'i') + line_of(25, 'j') + d}, 100, a + b + d, 2, 0},
        Case{"the limit falls between lines", {e + f + g}, 100, e + f, 0, 1},
        Case{"the first line torn", {line_of(120, 'h') + g}, 100, g, 1, 0},
        Case{"an unfinished last line torn", {a + b + "no newline, and too long for the rest"}, 100, a + b, 0, 1},
        Case{"three lines lost to the end", {a + b + c, e + f}, 100, a + b, 0, 3},
        Case{"a long line torn in its fourth part", {x + p1 + p2 + p3 + p4 + p5 + y}, 10 + 3600, x + y, 1, 0},
        Case{"a long line begun in an earlier batch", {x + p1 + p2, p3 + p4 + p5 + y}, 10 + 3600, x + p1 + p2 + y,
             1, 0}}) {
    TempDir dir;
    std::string said = append_under_limit(dir.file("log"), row.batches, row.limit);
    EXPECT_TRUE(read_file(dir.file("log")) == row.kept) << row.name;
    auto lines = [](int count) { return std::to_string(count) + (count == 1 ? " line" : " lines") + " lost\n"; };
    std::string again = row.lost > 0 ? "Writing to log file again: " + lines(row.lost) : "";
    std::string at_end = row.at_end > 0 ? "Writing to log file failed to the end: " + lines(row.at_end) : "";
    EXPECT_EQ(said, "Problem writing to log file: File too large\n" + again + at_end) << row.name;
  }
}

}  // namespace
