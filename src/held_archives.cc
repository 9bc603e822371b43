#include "held_archives.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "file_ops.h"
#include "messages.h"

namespace {

constexpr size_t FIRST_CAPACITY = 8;

bool is(const HeldArchive& entry, const struct stat& status) {
  return entry.device == status.st_dev && entry.inode == status.st_ino;
}

// The index of the entry of `holder` for the archive of `status`, `count`
// for none; the caller holds the mutex.
size_t find(const HeldArchives& list, Holder holder, const struct stat& status) {
  size_t i = 0;
  while (i < list.count && (list.entries[i].holder != holder || !is(list.entries[i], status))) ++i;
  return i;
}

// Room for one more entry; the caller holds the mutex.
bool room_for_one_more(HeldArchives& list) {
  if (list.count < list.capacity) return true;
  size_t grown = list.capacity == 0 ? FIRST_CAPACITY : list.capacity * 2;
  void* larger = std::realloc(list.entries, grown * sizeof *list.entries);
  if (larger == nullptr) return false;
  list.entries = static_cast<HeldArchive*>(larger);
  list.capacity = grown;
  return true;
}

// Takes entry `i` out of the list, keeping the order; the caller holds the mutex.
HeldArchive take_out(HeldArchives& list, size_t i) {
  ++list.changes;
  HeldArchive taken = list.entries[i];
  std::memmove(list.entries + i, list.entries + i + 1, (list.count - i - 1) * sizeof *list.entries);
  --list.count;
  return taken;
}

// Closes an archive that waited, said with the time it was made.
void not_processed(const HeldArchive& dropped) {
  (void)close(dropped.fd);  // read-only: nothing to lose
  char made[32];
  utc_time_text(dropped.made_at, made, sizeof made);
  say("Not processed: an archive made at %s, the program still busy", made);
}

bool add(HeldArchives& list, const HeldArchive& entry) {
  if (!room_for_one_more(list)) return false;
  ++list.changes;
  list.entries[list.count++] = entry;
  return true;
}

}  // namespace

HeldArchives::~HeldArchives() {
  (void)drop_all_waiting(*this);
  std::free(entries);
}

void hold_for_compression(HeldArchives& list, const struct stat& status) {
  std::lock_guard lock(list.mutex);
  // Without room in the list, a removal counts it as freed, and the
  // compression lets it go once it sees its name gone.
  (void)add(list, HeldArchive{status.st_dev, status.st_ino, Holder::compression, 0, -1, false});
}

bool held_by(HeldArchives& list, Holder holder, const struct stat& status) {
  std::lock_guard lock(list.mutex);
  return find(list, holder, status) < list.count;
}

bool let_go_asked(HeldArchives& list, const struct stat& status) {
  std::lock_guard lock(list.mutex);
  size_t i = find(list, Holder::compression, status);
  return i < list.count && list.entries[i].let_go_asked;
}

void let_go_of_compressed(HeldArchives& list, const struct stat& status) {
  {
    std::lock_guard lock(list.mutex);
    if (size_t i = find(list, Holder::compression, status); i < list.count) (void)take_out(list, i);
  }
  list.let_go.notify_all();
}

bool add_waiting(HeldArchives& list, int fd, uint32_t made_at, size_t most_waiting) {
  struct stat status {};
  (void)fstat(fd, &status);  // an open descriptor of ours: only EOVERFLOW, never on 64 bits
  HeldArchive dropped{};
  bool added = false;
  {
    std::lock_guard lock(list.mutex);
    size_t waiting = 0, oldest = list.count;
    for (size_t i = 0; i < list.count; ++i) {
      if (list.entries[i].holder != Holder::waiting) continue;
      if (waiting++ == 0) oldest = i;
    }
    if (waiting >= most_waiting && oldest < list.count) dropped = take_out(list, oldest);
    added = add(list, HeldArchive{status.st_dev, status.st_ino, Holder::waiting, made_at, fd, false});
  }
  if (dropped.fd >= 0) not_processed(dropped);
  if (!added) not_processed(HeldArchive{0, 0, Holder::waiting, made_at, fd, false});
  return added;
}

bool take_oldest_waiting(HeldArchives& list, int& fd, uint32_t& made_at) {
  std::lock_guard lock(list.mutex);
  for (size_t i = 0; i < list.count; ++i) {
    HeldArchive& entry = list.entries[i];
    if (entry.holder != Holder::waiting) continue;
    entry.holder = Holder::running;
    ++list.changes;
    fd = entry.fd;
    made_at = entry.made_at;
    entry.fd = -1;  // the caller's now
    return true;
  }
  return false;
}

void end_running(HeldArchives& list) {
  {
    std::lock_guard lock(list.mutex);
    for (size_t i = 0; i < list.count; ++i) {
      if (list.entries[i].holder == Holder::running) {
        (void)take_out(list, i);
        break;
      }
    }
  }
  list.let_go.notify_all();
}

size_t waiting_count(HeldArchives& list) {
  std::lock_guard lock(list.mutex);
  size_t waiting = 0;
  for (size_t i = 0; i < list.count; ++i) waiting += list.entries[i].holder == Holder::waiting ? 1 : 0;
  return waiting;
}

bool program_running(HeldArchives& list) {
  std::lock_guard lock(list.mutex);
  for (size_t i = 0; i < list.count; ++i) {
    if (list.entries[i].holder == Holder::running) return true;
  }
  return false;
}

size_t drop_all_waiting(HeldArchives& list) {
  std::lock_guard lock(list.mutex);
  size_t dropped = 0;
  for (size_t i = list.count; i-- > 0;) {
    if (list.entries[i].holder != Holder::waiting) continue;
    (void)close(take_out(list, i).fd);  // read-only: nothing to lose
    ++dropped;
  }
  return dropped;
}

void drop_waiting_on(HeldArchives& list, const struct stat& status) {
  for (;;) {
    HeldArchive dropped{};
    {
      std::lock_guard lock(list.mutex);
      for (size_t i = 0; i < list.count; ++i) {
        if (list.entries[i].holder == Holder::waiting && is(list.entries[i], status)) {
          dropped = take_out(list, i);
          break;
        }
      }
    }
    if (dropped.fd < 0) return;
    not_processed(dropped);  // said without the mutex: the messages' own comes last
  }
}

void let_go_for_removal(HeldArchives& list, const struct stat& status) {
  drop_waiting_on(list, status);
  std::unique_lock lock(list.mutex);
  size_t compressing = find(list, Holder::compression, status);
  if (compressing == list.count) return;
  list.entries[compressing].let_go_asked = true;
  // The compression sees the ask, or the name gone, between its blocks.
  list.let_go.wait(lock, [&] { return find(list, Holder::compression, status) == list.count; });
}

int64_t drop_nameless_waiting(HeldArchives& list) {
  int64_t freed = 0;
  for (;;) {
    HeldArchive dropped{};
    {
      std::lock_guard lock(list.mutex);
      for (size_t i = 0; i < list.count; ++i) {
        struct stat now {};
        HeldArchive& entry = list.entries[i];
        if (entry.holder == Holder::waiting && fstat(entry.fd, &now) == 0 && now.st_nlink == 0) {
          freed += static_cast<int64_t>(now.st_blocks) * 512;
          dropped = take_out(list, i);
          break;
        }
      }
    }
    if (dropped.fd < 0) return freed;
    not_processed(dropped);
  }
}

void utc_time_text(uint32_t seconds, char* text, size_t size) {
  // The civil date of a day count, after Howard Hinnant's days_from_civil
  // inverse: without the C library's time-zone code in the binary.
  int64_t days = seconds / 86400;
  int64_t of_day = seconds % 86400;
  int64_t shifted = days + 719468;  // from 0000-03-01
  int64_t era = shifted / 146097;
  int64_t day_of_era = shifted - era * 146097;
  int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  int64_t month_index = (5 * day_of_year + 2) / 153;  // from March
  int64_t day = day_of_year - (153 * month_index + 2) / 5 + 1;
  int64_t month = month_index < 10 ? month_index + 3 : month_index - 9;
  int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  (void)std::snprintf(text, size, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(year),
                      static_cast<long long>(month), static_cast<long long>(day),
                      static_cast<long long>(of_day / 3600), static_cast<long long>(of_day / 60 % 60),
                      static_cast<long long>(of_day % 60));
}
