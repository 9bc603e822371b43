#include "local_time.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <unistd.h>

#include "messages.h"

namespace {

constexpr int64_t HOUR = 3600;
// Wider than any zone's offset from UTC, and than any step back of a clock.
constexpr int64_t WIDEST_OFFSET = 26 * HOUR;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether `rule` begins as a POSIX TZ rule does: a name of three letters or
// more (or one in <>), then an offset. What follows it the C library reads.
bool is_tz_rule(const char* rule) {
  const char* at = rule;
  if (*at == '<') {
    const char* close = std::strchr(at, '>');
    if (close == nullptr || close - at < 4) return false;
    at = close + 1;
  } else {
    while (is_alpha(*at)) ++at;
    if (at - rule < 3) return false;
  }
  if (*at == '+' || *at == '-') ++at;
  return is_digit(*at);
}

// The zone's file as the C library finds it, or empty for a TZ rule or UTC.
std::string zone_file(const char* tz) {
  if (tz == nullptr) return "/etc/localtime";
  const char* name = *tz == ':' ? tz + 1 : tz;
  if (*tz == ':' && *name == '\0') return "/etc/localtime";
  if (*name == '\0') return "";
  if (*name == '/') return name;
  const char* folder = std::getenv("TZDIR");
  return std::string(folder != nullptr && *folder != '\0' ? folder : "/usr/share/zoneinfo") + "/" + name;
}

// Whether `path` can be read as a zone file: 0, or the error (EINVAL for
// a file of another kind).
int read_zone_file(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char magic[4];
  ssize_t got = read(fd, magic, sizeof magic);
  int error = got < 0 ? errno : got != sizeof magic || std::memcmp(magic, "TZif", sizeof magic) != 0 ? EINVAL : 0;
  (void)close(fd);  // read only
  return error;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

int64_t floor_div(int64_t value, int64_t by) { return value / by - (value % by < 0 ? 1 : 0); }

int64_t local_reading(const LocalZone& zone, int64_t utc) { return utc + utc_offset(zone, utc); }

// The first second after `from`, up to `until`, whose offset differs from
// from's; until + 1 when there is none. Looked at an hour apart, then
// halved: no zone changes twice within an hour.
int64_t next_change(const LocalZone& zone, int64_t from, int64_t until) {
  int32_t offset = utc_offset(zone, from);
  for (int64_t low = from; low < until;) {
    int64_t high = low + HOUR < until ? low + HOUR : until;
    if (utc_offset(zone, high) != offset) {
      while (high - low > 1) {
        int64_t middle = low + (high - low) / 2;
        (utc_offset(zone, middle) == offset ? low : high) = middle;
      }
      return high;
    }
    low = high;
  }
  return until + 1;
}

// The first second at or after `from` at which the local clock reads
// `target` or more.
int64_t first_reaching(const LocalZone& zone, int64_t target, int64_t from) {
  for (int64_t at = from;;) {
    int32_t offset = utc_offset(zone, at);
    if (at + offset >= target) return at;
    int64_t reached = target - offset;  // if the offset holds until then
    int64_t change = next_change(zone, at, reached);
    if (change > reached) return reached;
    at = change;
  }
}

// The highest reading of the local clock up to `now`: where it went back
// lately, what it read before.
int64_t highest_reading(const LocalZone& zone, int64_t now) {
  int64_t highest = local_reading(zone, now);
  for (int64_t change = now - WIDEST_OFFSET; (change = next_change(zone, change, now)) <= now;) {
    int64_t before = local_reading(zone, change - 1);
    if (before > highest) highest = before;
  }
  return highest;
}

// Makes the C library read the zone TZ names again. It reads the file of
// /etc/localtime again by itself when that changed, but one that TZ names
// only when TZ itself changed: so TZ is set, for a moment, to another
// spelling of the same file's name, and back. Only the pump's thread reads
// or sets the environment.
void read_zone_again(const char* tz) {
  if (tz != nullptr) {
    std::string named = tz;  // setenv may free the string tz points into
    const char* name = named.c_str() + (named[0] == ':' ? 1 : 0);
    std::string other = std::string(named[0] == ':' ? ":" : "") + (*name == '/' ? "/." : "./") + name;
    (void)setenv("TZ", other.c_str(), 1);  // as much memory as the name: nothing to do but go on
    tzset();
    (void)setenv("TZ", named.c_str(), 1);
  }
  tzset();
}

// Reads the zone as TZ names it now, `again` after its file changed.
void read_zone(LocalZone& zone, bool again) {
  const char* tz = std::getenv("TZ");
  zone.file = zone_file(tz);
  // Looked at before it is read: a change meanwhile is seen the next time.
  zone.file_there = !zone.file.empty() && stat(zone.file.c_str(), &zone.seen) == 0;
  int error = zone.file.empty() ? 0 : read_zone_file(zone.file);
  if (error != 0 && tz != nullptr && *tz != ':' && is_tz_rule(tz)) {  // not a file's name: a rule, nothing to follow
    zone.file.clear();
    error = 0;
  }
  if (again && !zone.file.empty()) {
    read_zone_again(tz);
  } else {
    tzset();
  }
  zone.usable = error == 0;
  if (zone.usable) {
    zone.unreadable_said = false;
    return;
  }
  if (zone.unreadable_said) return;
  zone.unreadable_said = true;
  say("Problem reading the local time zone, periods follow UTC: %s: %s", zone.file.c_str(),
      error == EINVAL ? "not a time zone file" : std::strerror(error));
}

}  // namespace

void load_local_zone(LocalZone& zone) { read_zone(zone, false); }

bool local_zone_changed(LocalZone& zone, uint32_t now) {
  if (zone.file.empty() || now == zone.looked_at) return false;
  zone.looked_at = now;
  struct stat status {};
  bool there = stat(zone.file.c_str(), &status) == 0;
  if (there == zone.file_there && (!there || same_file(status, zone.seen))) return false;
  read_zone(zone, true);
  return true;
}

int32_t utc_offset(const LocalZone& zone, int64_t utc) {
  if (!zone.usable) return 0;
  time_t instant = static_cast<time_t>(utc);
  struct tm reading {};
  if (localtime_r(&instant, &reading) == nullptr) return 0;  // beyond the years it can name
  return static_cast<int32_t>(reading.tm_gmtoff);
}

LocalPeriod local_period(const LocalZone& zone, int64_t now, uint32_t period) {
  LocalPeriod result;
  result.number = floor_div(highest_reading(zone, now), period);
  int64_t began = result.number * period;
  result.start = first_reaching(zone, began, began - WIDEST_OFFSET);
  result.end = first_reaching(zone, began + period, now + 1);
  return result;
}
