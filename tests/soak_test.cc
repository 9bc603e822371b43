// A seeded soak of the real binary: rounds of rotations in both modes,
// another writer holding the lock, renames of LOG, a writer that pauses or
// one that never does, chunks and lines of every size, and a stop at a
// random moment. Whatever reached the files reached them once, in order and
// in whole lines; after a quiet stop, every whole line sent did. Each round
// rotates, holds the lock and renames LOG at least once. LOGCYCLE_SOAK_SEED
// chooses another seed.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "input_queue.h"
#include "test_support.h"

namespace {

void sleep_ms(long ms) {
  struct timespec pause {ms / 1000, ms % 1000 * 1000000};
  nanosleep(&pause, nullptr);
}

// Lines of 1 byte to 200 KiB, most of them short, of lowercase letters.
std::string random_stream(Random& random, size_t total) {
  std::string stream;
  stream.reserve(total + 200 * 1024);
  while (stream.size() < total) {
    uint32_t kind = random.below(100);
    size_t length = kind < 90 ? 1 + random.below(200) : kind < 99 ? 200 + random.below(10000) : 10000 + random.below(190 * 1024);
    for (size_t at = 1; at < length; ++at) stream += static_cast<char>('a' + random.below(26));
    stream += '\n';
  }
  return stream;
}

const std::string OTHER = "OTHER ";  // the other writer's lines: no lowercase letters

// Every file of the folder but the hidden ones, with the other writer's
// lines taken out; fails where one does not begin at a line end.
std::vector<std::string> logcycle_parts(const TempDir& dir, int& others) {
  std::vector<std::string> parts;
  for (const auto& [name, content] : files_in(dir.path())) {
    EXPECT_NE(name[0], '.') << "left behind: " << name;
    std::string part;
    for (size_t at = 0; at < content.size();) {
      if (content.compare(at, OTHER.size(), OTHER) == 0) {
        size_t after = content.find('\n', at) + 1;
        if (at > 0 && content[at - 1] != '\n') {
          // Only between the parts of a line too long to be held whole.
          size_t line_start = part.rfind('\n');
          size_t begun = part.size() - (line_start == std::string::npos ? 0 : line_start + 1);
          size_t rest = content.find('\n', after);
          size_t length = begun + (rest == std::string::npos ? content.size() : rest + 1) - after;
          EXPECT_GT(length, LONGEST_WHOLE_LINE) << name << ": another writer's line inside a line of " << length;
        }
        at = after;
        ++others;
        continue;
      }
      size_t next = content.find(OTHER, at);
      if (next == std::string::npos) next = content.size();
      part.append(content, at, next - at);
      at = next;
    }
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

// A file, or what reached the files, may end inside a line only when that
// line is longer than LONGEST_WHOLE_LINE: it goes out in parts as it comes,
// and a stop may leave its rest out.
void expect_split_only_in_a_long_line(const std::string& stream, size_t position, const char* what) {
  if (position == 0 || stream[position - 1] == '\n') return;
  size_t line_start = stream.rfind('\n', position - 1);
  line_start = line_start == std::string::npos ? 0 : line_start + 1;
  size_t line_end = stream.find('\n', position);
  size_t length = (line_end == std::string::npos ? stream.size() : line_end + 1) - line_start;
  EXPECT_GT(length, LONGEST_WHOLE_LINE) << what << " split at byte " << position << ", a line of " << length;
}

// The parts, taken in the order in which they continue each other, must be
// the stream's first bytes, once each, each ending at a line end but inside
// a line too long to be held whole. Returns how many bytes they hold.
size_t expect_the_stream_once_in_whole_lines(const std::string& stream, std::vector<std::string> parts) {
  size_t position = 0;
  while (!parts.empty()) {
    size_t chosen = parts.size();
    for (size_t p = 0; p < parts.size(); ++p) {
      if (stream.compare(position, parts[p].size(), parts[p]) == 0 &&
          (chosen == parts.size() || parts[p].size() > parts[chosen].size())) {
        chosen = p;
      }
    }
    EXPECT_LT(chosen, parts.size()) << "no file goes on at byte " << position << " of the stream: a line lost or twice";
    if (chosen == parts.size()) return position;
    position += parts[chosen].size();
    parts.erase(parts.begin() + static_cast<long>(chosen));
    expect_split_only_in_a_long_line(stream, position, parts.empty() ? "the last line" : "a line");
  }
  return position;
}

uint64_t soak_seed() {
  const char* given = std::getenv("LOGCYCLE_SOAK_SEED");
  return given != nullptr ? std::strtoull(given, nullptr, 10) : 20261217;
}

TEST(Soak, EveryLineThatReachesTheFilesReachesThemOnceInOrderAndWhole) {
  uint64_t seed = soak_seed();
  std::printf("soak seed %llu (LOGCYCLE_SOAK_SEED)\n", static_cast<unsigned long long>(seed));
  Random random{seed};
  constexpr int ROUNDS = 8;
  for (int round = 0; round < ROUNDS; ++round) {
    bool size_mode = random.below(2) == 0;
    bool pauses = random.below(2) == 0;
    SCOPED_TRACE("round " + std::to_string(round) + (size_mode ? ", size mode" : ", time mode") +
                 (pauses ? ", a writer that pauses" : ", a writer that never waits"));
    TempDir dir;
    std::string stream = random_stream(random, 24 * (1 << 20));
    Logcycle process({dir.file("log"), size_mode ? "1M" : "1", "1000"});
    Random writer_random{random.next()};
    std::atomic<bool> quiet{false};
    std::atomic<bool> written{false};
    std::atomic<size_t> sent{0};
    std::thread writer([&] {
      bool crossed_a_second = size_mode;  // time mode: one pause past a boundary, so that it rotates
      for (size_t at = 0; at < stream.size() && !quiet;) {
        if (!crossed_a_second && at > stream.size() / 4) {
          for (time_t began = time(nullptr); time(nullptr) == began;) sleep_ms(10);
          crossed_a_second = true;
        }
        size_t chunk = std::min<size_t>(1 + writer_random.below(64 * 1024), stream.size() - at);
        if (!process.send(stream.substr(at, chunk))) break;
        at += chunk;
        sent = at;
        if (pauses) sleep_ms(writer_random.below(10));
      }
      written = true;
    });
    // The stop comes once the writer is that far, whatever its pace, and
    // the log has rotated.
    size_t stop_at = stream.size() * (5 + random.below(90)) / 100;
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
      while ((sent < stop_at || !file_exists(dir.file("log.1"))) && !written) sleep_ms(1);
      kill(process.pid(), SIGTERM);
      stopped = true;
    });
    // Until then the other writer holds the lock now and then, or LOG is
    // renamed; each at least once.
    int renames = 0, holds = 0;
    while (!stopped || renames == 0 || holds == 0) {
      sleep_ms(10 + random.below(200));
      if (holds > 0 && (renames == 0 || random.below(3) == 0)) {
        std::string moved = dir.file("moved." + std::to_string(renames++));
        ASSERT_EQ(rename(dir.file("log").c_str(), moved.c_str()) == 0 || errno == ENOENT, true);
      } else {
        LockedFile held(dir.file("log"));
        std::string line = OTHER + std::to_string(holds++) + "\n";
        ASSERT_EQ(lseek(held.fd(), 0, SEEK_END) >= 0, true);
        ASSERT_EQ(write(held.fd(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
        sleep_ms(10 + random.below(300));
      }
    }
    stopper.join();
    bool quiet_stop = random.below(2) != 0;
    if (!quiet_stop) {
      sleep_ms(random.below(500));
      kill(process.pid(), SIGTERM);
    } else {
      sleep_ms(random.below(1500));
      quiet = true;  // the input stays open, quiet: that ends it
    }
    ASSERT_TRUE(eventually([&] { return has_ended(process.pid()); }, 60));
    quiet = true;
    writer.join();  // its next write, if any, failed
    EXPECT_EQ(process.wait().status, 128 + SIGTERM);
    int others = 0;
    std::vector<std::string> parts = logcycle_parts(dir, others);
    EXPECT_EQ(others, holds) << "the other writer's lines";
    std::string sent_stream = stream.substr(0, sent);
    size_t reached = expect_the_stream_once_in_whole_lines(sent_stream, parts);
    EXPECT_GT(reached, 0u) << "nothing reached the files";
    if (quiet_stop) {
      // The quiet second leaves out only an unfinished last line, or the
      // rest of a long one.
      size_t whole = sent_stream.empty() ? 0 : sent_stream.rfind('\n') + 1;
      EXPECT_GE(reached, std::min(whole, sent_stream.size() - std::min(sent_stream.size(), LONGEST_WHOLE_LINE)))
          << "a quiet stop lost whole lines: " << reached << " of " << whole << " bytes";
      size_t line_start = whole == 0 ? 0 : sent_stream.rfind('\n', whole - 2) + 1;
      if (whole - line_start <= LONGEST_WHOLE_LINE) {
        EXPECT_GE(reached, whole) << "a quiet stop lost whole lines";
      }
    }
    size_t archives = 0;
    for (const auto& [name, content] : files_in(dir.path())) archives += name.rfind("log.", 0) == 0;
    EXPECT_GE(archives, 1u) << "no rotation";
    EXPECT_GE(renames, 1);
    EXPECT_GE(holds, 1);
    std::printf("round %d: %zu of %zu bytes sent, %zu reached, %zu files, %zu archives, %d renames, %d holds%s\n",
                round, sent.load(), stream.size(), reached, parts.size(), archives, renames, holds,
                quiet_stop ? ", a quiet stop" : ", a second signal");
  }
}

}  // namespace
