#include "local_time.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "messages.h"

namespace {

constexpr int64_t HOUR = 3600;
// Wider than any zone's offset from UTC; a step back of a clock is less
// than twice that.
constexpr int64_t WIDEST_OFFSET = 26 * HOUR;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Offsets beyond any zone's are refused: the search for a period's ends
// counts on it.
bool within_widest(int32_t offset) { return offset > -WIDEST_OFFSET && offset < WIDEST_OFFSET; }

int64_t floor_div(int64_t value, int64_t by) { return value / by - (value % by < 0 ? 1 : 0); }

constexpr int64_t DAY = 86400;

// A zone's name: three letters or more, or anything in <>.
const char* skip_name(const char* at) {
  if (*at == '<') {
    const char* close = std::strchr(at, '>');
    return close != nullptr && close - at >= 4 ? close + 1 : nullptr;
  }
  const char* from = at;
  while (is_alpha(*at)) ++at;
  return at - from >= 3 ? at : nullptr;
}

// [+-]hh[:mm[:ss]], hours up to 167, into seconds.
const char* read_time(const char* at, int32_t* seconds) {
  int sign = *at == '-' ? -1 : 1;
  if (*at == '-' || *at == '+') ++at;
  int32_t parts[3] = {0, 0, 0};
  for (int part = 0; part < 3; ++part) {
    if (!is_digit(*at)) return nullptr;
    for (int digits = 0; is_digit(*at) && digits < 3; ++digits) parts[part] = parts[part] * 10 + (*at++ - '0');
    if (*at != ':' || part == 2) break;
    ++at;
  }
  if (parts[0] > 167 || parts[1] > 59 || parts[2] > 59) return nullptr;
  *seconds = sign * (parts[0] * 3600 + parts[1] * 60 + parts[2]);
  return at;
}

const char* read_count(const char* at, int* value, int low, int high) {
  if (!is_digit(*at)) return nullptr;
  int number = 0;
  for (int digits = 0; is_digit(*at) && digits < 3; ++digits) number = number * 10 + (*at++ - '0');
  if (number < low || number > high) return nullptr;
  *value = number;
  return at;
}

// Jn, n or Mm.w.d, then an optional /time.
const char* read_date(const char* at, ZoneRule::Date* date) {
  date->kind = *at == 'J' || *at == 'M' ? *at++ : 'D';
  if (date->kind == 'M') {
    if ((at = read_count(at, &date->month, 1, 12)) == nullptr || *at++ != '.') return nullptr;
    if ((at = read_count(at, &date->week, 1, 5)) == nullptr || *at++ != '.') return nullptr;
    if ((at = read_count(at, &date->weekday, 0, 6)) == nullptr) return nullptr;
  } else if ((at = read_count(at, &date->number, date->kind == 'J' ? 1 : 0, 365)) == nullptr) {
    return nullptr;
  }
  date->time = 7200;
  if (*at == '/') at = read_time(at + 1, &date->time);
  return at;
}

}  // namespace

bool read_zone_rule(const char* text, ZoneRule* rule) {
  *rule = ZoneRule{};
  const char* at = skip_name(text);
  int32_t west = 0;
  if (at == nullptr || (at = read_time(at, &west)) == nullptr) return false;
  rule->standard = -west;
  if (*at != '\0') {
    if ((at = skip_name(at)) == nullptr) return false;
    rule->has_summer = true;
    rule->summer = rule->standard + 3600;
    if (*at != '\0' && *at != ',') {
      if ((at = read_time(at, &west)) == nullptr) return false;
      rule->summer = -west;
    }
    if (*at == ',') {
      if ((at = read_date(at + 1, &rule->begins)) == nullptr || *at++ != ',') return false;
      if ((at = read_date(at, &rule->ends)) == nullptr) return false;
    } else {  // the C library's default: the United States' dates
      rule->begins = {'M', 0, 3, 2, 0, 7200};
      rule->ends = {'M', 0, 11, 1, 0, 7200};
    }
  }
  rule->present = *at == '\0' && within_widest(rule->standard) && within_widest(rule->summer);
  return rule->present;
}

namespace {

// Days since 1970-01-01 of a civil date, and the year of such a day.
int64_t days_from_civil(int64_t year, int month, int day) {
  year -= month <= 2;
  int64_t era = (year >= 0 ? year : year - 399) / 400;
  int64_t of_era = year - era * 400;
  int64_t of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  int64_t of_cycle = of_era * 365 + of_era / 4 - of_era / 100 + of_year;
  return era * 146097 + of_cycle - 719468;
}

int64_t year_of_day(int64_t days) {
  days += 719468;
  int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  int64_t of_era = days - era * 146097;
  int64_t year_of_era = (of_era - of_era / 1460 + of_era / 36524 - of_era / 146096) / 365;
  int64_t of_year = of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  int64_t month_index = (5 * of_year + 2) / 153;
  return year_of_era + era * 400 + (month_index >= 10 ? 1 : 0);
}

bool is_leap(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// The day, since 1970-01-01, that `date` falls on in `year`.
int64_t day_of(const ZoneRule::Date& date, int64_t year) {
  int64_t first = days_from_civil(year, 1, 1);
  if (date.kind == 'J') return first + date.number - 1 + (is_leap(year) && date.number >= 60 ? 1 : 0);
  if (date.kind == 'D') return first + date.number;
  static constexpr int LENGTHS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int length = LENGTHS[date.month - 1] + (date.month == 2 && is_leap(year) ? 1 : 0);
  int64_t month_begins = days_from_civil(year, date.month, 1);
  int weekday_of_first = static_cast<int>(((month_begins + 4) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
  int day = (date.weekday - weekday_of_first + 7) % 7 + (date.week - 1) * 7;
  while (day >= length) day -= 7;
  return month_begins + day;
}

int32_t rule_offset(const ZoneRule& rule, int64_t utc) {
  if (!rule.has_summer) return rule.standard;
  int64_t year = year_of_day(floor_div(utc + rule.standard, DAY));
  int64_t begins = day_of(rule.begins, year) * DAY + rule.begins.time - rule.standard;
  int64_t ends = day_of(rule.ends, year) * DAY + rule.ends.time - rule.summer;
  bool summer = begins < ends ? utc >= begins && utc < ends : utc < ends || utc >= begins;
  return summer ? rule.summer : rule.standard;
}

uint32_t big_endian(const unsigned char* at, int bytes) {
  uint32_t value = 0;
  for (int i = 0; i < bytes && i < 4; ++i) value = value << 8 | at[i];
  return value;
}

int64_t big_endian_64(const unsigned char* at) {
  return static_cast<int64_t>(static_cast<uint64_t>(big_endian(at, 4)) << 32 | big_endian(at + 4, 4));
}

}  // namespace

int parse_zone_file(const std::string& bytes, LocalZone* zone) {
  const unsigned char* data = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t size = bytes.size();
  constexpr size_t HEADER = 44;
  if (size < HEADER || std::memcmp(data, "TZif", 4) != 0) return EINVAL;
  auto counts = [&](size_t at, uint32_t* out) {
    for (int i = 0; i < 6; ++i) out[i] = big_endian(data + at + 20 + 4 * i, 4);
  };
  // isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt
  uint32_t count[6];
  counts(0, count);
  size_t time_size = 4;
  size_t at = HEADER;
  auto block = [&](size_t times) {
    return count[3] * (times + 1) + count[4] * 6 + count[2] * (times + 4) + count[1] + count[0] + count[5];
  };
  if (data[4] >= '2') {  // skip the 32-bit block: the 64-bit one follows
    at += block(4);
    if (at + HEADER > size || std::memcmp(data + at, "TZif", 4) != 0) return EINVAL;
    counts(at, count);
    at += HEADER;
    time_size = 8;
  }
  if (count[4] == 0 || at + block(time_size) > size) return EINVAL;
  const unsigned char* times = data + at;
  const unsigned char* indices = times + count[3] * time_size;
  const unsigned char* types = indices + count[3];
  zone->changes.clear();
  zone->offsets.clear();
  auto offset_of = [&](uint32_t type) { return static_cast<int32_t>(big_endian(types + 6 * type, 4)); };
  for (uint32_t type = 0; type < count[4]; ++type) {
    if (!within_widest(offset_of(type))) return EINVAL;
  }
  zone->first_offset = offset_of(0);
  for (uint32_t i = 0; i < count[3]; ++i) {
    if (indices[i] >= count[4]) return EINVAL;
    int64_t when = time_size == 8 ? big_endian_64(times + 8 * i) : static_cast<int32_t>(big_endian(times + 4 * i, 4));
    if (!zone->changes.empty() && when <= zone->changes.back()) return EINVAL;  // in order, as the format says
    zone->changes.push_back(when);
    zone->offsets.push_back(offset_of(indices[i]));
  }
  zone->rule = ZoneRule{};
  size_t footer = at + block(time_size);
  if (time_size == 8 && footer < size && data[footer] == '\n') {
    size_t close = bytes.find('\n', footer + 1);
    if (close != std::string::npos && close > footer + 1) {
      // A rule it cannot read leaves the last change's offset in force.
      (void)read_zone_rule(bytes.substr(footer + 1, close - footer - 1).c_str(), &zone->rule);
    }
  }
  return 0;
}

namespace {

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

// An error of our own, not errno's: the zone's path names no regular file.
constexpr int NOT_REGULAR = -1;

// Reads `path` as a zone file into `zone`: 0, or the error (EINVAL for a
// file of another kind, NOT_REGULAR for what is no regular file). Opened
// without waiting: a FIFO put at the zone's name holds nothing up.
int read_zone_file(const std::string& path, LocalZone* zone) {
  int fd = openat(AT_FDCWD, path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat status {};
  if (int error = fstat(fd, &status) != 0 ? errno : S_ISREG(status.st_mode) ? 0 : NOT_REGULAR) {
    (void)close(fd);  // read only
    return error;
  }
  std::string bytes;
  char block[4096];
  ssize_t got;
  while ((got = read(fd, block, sizeof block)) > 0 && bytes.size() < (1u << 20)) {  // zone files are small
    bytes.append(block, static_cast<size_t>(got));
  }
  int error = got < 0 ? errno : 0;
  (void)close(fd);  // read only
  return error != 0 ? error : parse_zone_file(bytes, zone);
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

int64_t local_reading(const LocalZone& zone, int64_t utc) { return utc + utc_offset(zone, utc); }

// The first second after `after` at which the rule's offset may change: its
// summer time's beginning or end in the year `after` falls in, or the next
// year's first second (on the standard clock, as rule_offset counts years).
int64_t next_rule_change(const ZoneRule& rule, int64_t after) {
  int64_t year = year_of_day(floor_div(after + rule.standard, DAY));
  int64_t next = days_from_civil(year + 1, 1, 1) * DAY - rule.standard;
  for (int64_t at : {day_of(rule.begins, year) * DAY + rule.begins.time - rule.standard,
                     day_of(rule.ends, year) * DAY + rule.ends.time - rule.summer}) {
    if (at > after && at < next) next = at;
  }
  return next;
}

// The first second after `after` at which the offset may change: the
// file's next change, then the rule's; INT64_MAX where it never does.
int64_t next_possible_change(const LocalZone& zone, int64_t after) {
  if (!zone.usable) return INT64_MAX;
  auto listed = std::upper_bound(zone.changes.begin(), zone.changes.end(), after);
  if (listed != zone.changes.end()) return *listed;
  return zone.rule.present && zone.rule.has_summer ? next_rule_change(zone.rule, after) : INT64_MAX;
}

// The first second after `from`, up to `until`, whose offset differs from
// from's; until + 1 when there is none. Taken from the changes themselves:
// a zone may change twice within seconds.
int64_t next_change(const LocalZone& zone, int64_t from, int64_t until) {
  int32_t offset = utc_offset(zone, from);
  for (int64_t at = next_possible_change(zone, from); at <= until; at = next_possible_change(zone, at)) {
    if (utc_offset(zone, at) != offset) return at;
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
// lately, what it read before. A reading from before the widest step back
// is lower than now's.
int64_t highest_reading(const LocalZone& zone, int64_t now) {
  int64_t highest = local_reading(zone, now);
  for (int64_t change = now - 2 * WIDEST_OFFSET; (change = next_change(zone, change, now)) <= now;) {
    int64_t before = local_reading(zone, change - 1);
    if (before > highest) highest = before;
  }
  return highest;
}

// Reads the zone as TZ names it now.
void read_zone(LocalZone& zone) {
  const char* tz = std::getenv("TZ");
  zone.file = zone_file(tz);
  zone.changes.clear();
  zone.offsets.clear();
  zone.first_offset = 0;
  zone.rule = ZoneRule{};
  // Looked at before it is read: a change meanwhile is seen the next time.
  zone.file_there = !zone.file.empty() && stat(zone.file.c_str(), &zone.seen) == 0;
  int error = zone.file.empty() ? 0 : read_zone_file(zone.file, &zone);
  if (error != 0 && tz != nullptr && *tz != ':' && read_zone_rule(tz, &zone.rule)) {  // a rule: nothing to follow
    zone.file.clear();
    zone.changes.clear();
    zone.offsets.clear();
    error = 0;
  }
  zone.usable = error == 0;
  if (zone.usable) {
    zone.unreadable_said = false;
    return;
  }
  if (zone.unreadable_said) return;
  zone.unreadable_said = true;
  say("Problem reading the local time zone, periods follow UTC: %s: %s", zone.file.c_str(),
      error == EINVAL        ? "not a time zone file"
      : error == NOT_REGULAR ? "not a regular file"
                             : std::strerror(error));
}

}  // namespace

void load_local_zone(LocalZone& zone) { read_zone(zone); }

bool local_zone_changed(LocalZone& zone, uint32_t now) {
  if (zone.file.empty() || now == zone.looked_at) return false;
  zone.looked_at = now;
  struct stat status {};
  bool there = stat(zone.file.c_str(), &status) == 0;
  if (there == zone.file_there && (!there || same_file(status, zone.seen))) return false;
  // Read afresh beside the zone in use, the only allocation after start on
  // the line's path: where no memory can be had, the zone in use stays, and
  // the file is looked at again in a second.
  try {
    LocalZone fresh;
    fresh.unreadable_said = zone.unreadable_said;
    fresh.looked_at = zone.looked_at;
    read_zone(fresh);
    zone = std::move(fresh);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

int32_t utc_offset(const LocalZone& zone, int64_t utc) {
  if (!zone.usable) return 0;
  if (zone.rule.present && (zone.changes.empty() || utc >= zone.changes.back())) return rule_offset(zone.rule, utc);
  auto after = std::upper_bound(zone.changes.begin(), zone.changes.end(), utc);
  if (after == zone.changes.begin()) return zone.first_offset;
  return zone.offsets[static_cast<size_t>(after - zone.changes.begin()) - 1];
}

LocalPeriod local_period(const LocalZone& zone, int64_t now, uint32_t period) {
  LocalPeriod result;
  result.number = floor_div(highest_reading(zone, now), period);
  int64_t began = result.number * period;
  result.start = first_reaching(zone, began, began - WIDEST_OFFSET);
  result.end = first_reaching(zone, began + period, now + 1);
  return result;
}
