// The local clock that -l counts periods on: the system's time zone (TZ, or
// /etc/localtime when TZ is unset). The zone's file (TZif) and POSIX TZ
// rules are read here rather than by the C library, whose time-zone code
// would make the static binary a seventh larger. The zone is read at start
// and again when its file changes; a zone that cannot be read is said once
// and UTC used until it can.
//
// The rule: a period ends when the local clock reaches a multiple of the
// period counted from local midnight of 1970-01-01. Where the clock goes
// back, what it reads again counts as already passed: no period ends until
// it passes the highest reading so far. So a day of 23 or 25 hours is one
// period of 86400.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <sys/stat.h>

// A POSIX TZ rule, as TZ or a zone file's last line gives it: a standard
// offset and, where there is one, summer time's and the dates it begins and
// ends on.
struct ZoneRule {
  struct Date {
    char kind = 'M';  // 'J': day 1 to 365, no 29 February; 'D': day 0 to 365; 'M': month, week, day
    int number = 0;   // J's or D's day
    int month = 0, week = 0, weekday = 0;
    int32_t time = 7200;  // local seconds past midnight
  };
  bool present = false;
  int32_t standard = 0;  // seconds east of UTC
  bool has_summer = false;
  int32_t summer = 0;
  Date begins, ends;
};

struct LocalZone {
  bool usable = false;      // false: UTC in its place
  std::vector<int64_t> changes;  // the file's changes of offset, in order
  std::vector<int32_t> offsets;  // the offset from each change on
  int32_t first_offset = 0;      // before the first change
  ZoneRule rule;                 // after the last change, or alone
  std::string file;         // the zone's file, followed; empty for a TZ rule or UTC
  bool file_there = false;  // when `seen` was taken
  struct stat seen {};      // the file as last read
  uint32_t looked_at = 0;   // the second the file was last looked at
  bool unreadable_said = false;
};

// Reads `bytes` as a zone file (RFC 8536) into `zone`'s changes, offsets
// and rule: 0, or EINVAL. Offsets of 26 hours or more are refused.
int parse_zone_file(const std::string& bytes, LocalZone* zone);

// Reads all of `text` as a POSIX TZ rule; false where it is not one.
bool read_zone_rule(const char* text, ZoneRule* rule);

// Reads the zone as TZ names it now; says, once until it can be read again,
// a zone that cannot be read.
void load_local_zone(LocalZone& zone);

// Looks at the zone's file, at most once a second of `now`; when it changed,
// reads the zone again and returns true.
bool local_zone_changed(LocalZone& zone, uint32_t now);

// Seconds east of UTC at `utc` (since the epoch); 0 where the zone is not
// usable.
int32_t utc_offset(const LocalZone& zone, int64_t utc);

// A period on the local clock, in the epoch's seconds: [start, end), and
// its number (the multiple of the period the local clock passed at start).
struct LocalPeriod {
  int64_t start = 0;
  int64_t end = 0;
  int64_t number = 0;
};

// The period that `now` falls in, by the rule above.
LocalPeriod local_period(const LocalZone& zone, int64_t now, uint32_t period);
