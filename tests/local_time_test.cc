#include "local_time.h"

#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

constexpr const char* ZONES = "/usr/share/zoneinfo";

bool zone_installed(const std::string& name) { return access((std::string(ZONES) + "/" + name).c_str(), R_OK) == 0; }

// TZ set to `tz` (unset for null) while it lives, the zone read as -l
// reads it; TZ as it was afterwards.
class ZoneNamed {
 public:
  explicit ZoneNamed(const char* tz) {
    const char* was = std::getenv("TZ");
    had_ = was != nullptr;
    if (had_) was_ = was;
    set(tz);
    load_local_zone(zone);
  }
  ~ZoneNamed() {
    set(had_ ? was_.c_str() : nullptr);
    tzset();
  }
  ZoneNamed(const ZoneNamed&) = delete;
  ZoneNamed& operator=(const ZoneNamed&) = delete;

  LocalZone zone;

 private:
  static void set(const char* tz) {
    if (tz == nullptr) {
      unsetenv("TZ");
    } else {
      setenv("TZ", tz, 1);
    }
  }
  bool had_ = false;
  std::string was_;
};

struct Instant {
  const char* what;
  int64_t now;
  uint32_t period;
  int64_t start;  // the period's, in the epoch's seconds
  int64_t end;
};

void expect_periods(const char* tz, std::initializer_list<Instant> instants) {
  ZoneNamed named(tz);
  ASSERT_TRUE(named.zone.usable) << tz;
  for (const Instant& instant : instants) {
    SCOPED_TRACE(std::string(tz) + ": " + instant.what);
    LocalPeriod period = local_period(named.zone, instant.now, instant.period);
    EXPECT_EQ(period.start, instant.start);
    EXPECT_EQ(period.end, instant.end);
    // The same period at its first second and at its last.
    EXPECT_EQ(local_period(named.zone, period.start, instant.period).number, period.number);
    EXPECT_EQ(local_period(named.zone, period.end - 1, instant.period).number, period.number);
    EXPECT_GT(local_period(named.zone, period.end, instant.period).number, period.number);
  }
}

constexpr int64_t HOUR = 3600;
constexpr uint32_t DAY = 86400;

// 2024 in Berlin: the clock goes forward at 01:00 UTC on 31 March (02:00 to
// 03:00), back at 01:00 UTC on 27 October (03:00 to 02:00).
constexpr int64_t BERLIN_FORWARD = 1711846800;
constexpr int64_t BERLIN_BACK = 1729990800;

TEST(LocalTime, PeriodsAcrossTheClocksChangesInBerlin) {
  if (!zone_installed("Europe/Berlin")) GTEST_SKIP() << "no zone file for Europe/Berlin here";
  expect_periods(
      "Europe/Berlin",
      {// Days from local midnight to local midnight: 23 hours, then 25.
       {"the day the clock goes forward", BERLIN_FORWARD, DAY, 1711839600, 1711922400},
       {"the day before it", BERLIN_FORWARD - DAY, DAY, 1711839600 - DAY, 1711839600},
       {"the day the clock goes back, before", BERLIN_BACK - 1, DAY, 1729980000, 1730070000},
       {"the day the clock goes back, after", BERLIN_BACK + HOUR, DAY, 1729980000, 1730070000},
       // Hours: the one that does not happen is skipped; the one that
       // happens twice is one period of two hours.
       {"the hour before the clock goes forward", BERLIN_FORWARD - 1, 3600, BERLIN_FORWARD - HOUR, BERLIN_FORWARD},
       {"the hour after it", BERLIN_FORWARD, 3600, BERLIN_FORWARD, BERLIN_FORWARD + HOUR},
       {"02:00 the first time", BERLIN_BACK - HOUR / 2, 3600, BERLIN_BACK - HOUR, BERLIN_BACK + HOUR},
       {"02:00 the second time", BERLIN_BACK + HOUR / 2, 3600, BERLIN_BACK - HOUR, BERLIN_BACK + HOUR},
       {"03:00 after it", BERLIN_BACK + HOUR, 3600, BERLIN_BACK + HOUR, BERLIN_BACK + 2 * HOUR},
       // Half hours: 02:00 to 02:30 the second time is passed already.
       {"02:01 the second time", BERLIN_BACK + 60, 1800, BERLIN_BACK - HOUR / 2, BERLIN_BACK + HOUR},
       // A week counted from local midnight of 1970-01-01 (a Thursday).
       {"a week", BERLIN_FORWARD, 7 * DAY, 1711580400, 1712181600}});
}

TEST(LocalTime, PeriodsInZonesOfHalfHours) {
  if (!zone_installed("Asia/Kolkata") || !zone_installed("Australia/Lord_Howe")) {
    GTEST_SKIP() << "no zone files for Asia/Kolkata and Australia/Lord_Howe here";
  }
  // UTC+5:30 all year: days end at 18:30 UTC, hours at half past.
  expect_periods("Asia/Kolkata", {{"a day", 1717180200 + 5 * HOUR, DAY, 1717180200, 1717266600},
                                  {"an hour", 1717180200 + 100, 3600, 1717180200, 1717180200 + HOUR}});
  // Lord Howe moves its clock by half an hour: from 02:00 to 02:30 on
  // 6 October 2024, from 02:00 back to 01:30 on 7 April.
  expect_periods("Australia/Lord_Howe",
                 {{"a day of 23.5 hours", 1728142200, DAY, 1728135000, 1728219600},
                  {"a day of 24.5 hours", 1712415600, DAY, 1712408400, 1712496600},
                  {"the half hour that happens twice", 1712415600 + 60, 1800, 1712413800, 1712417400},
                  {"a quarter passed already", 1712415600 + 60, 900, 1712415600 - 900, 1712415600 + 1800}});
}

TEST(LocalTime, AnOddOffsetRuleShiftsShortPeriods) {
  // Seven seconds east of UTC: periods of 10 end at 3, 13, 23 ... past the
  // minute, by UTC.
  expect_periods("XXX-00:00:07", {{"a period", 1000, 10, 993, 1003},
                                  {"its last second", 1002, 10, 993, 1003},
                                  {"the next", 1003, 10, 1003, 1013},
                                  {"a long one", 1800000000, 3600, 1800000000 / 3600 * 3600 - 7,
                                   1800000000 / 3600 * 3600 + 3600 - 7}});
  ZoneNamed named("XXX-00:00:07");
  EXPECT_EQ(named.zone.file, "") << "a rule: no file to follow";
  EXPECT_EQ(utc_offset(named.zone, 0), 7);
}

TEST(LocalTime, UtcAndAnEmptyTzAreTheEpochsPeriods) {
  for (const char* tz : {"", "UTC0"}) {
    expect_periods(tz, {{"a day", 1800000000, DAY, 1800000000 / DAY * DAY, 1800000000 / DAY * DAY + DAY}});
  }
}

// Periods far beyond the zone file's last change still follow its rule.
TEST(LocalTime, TheZonesRuleHoldsBeyondItsListedChanges) {
  if (!zone_installed("Europe/Berlin")) GTEST_SKIP() << "no zone file for Europe/Berlin here";
  ZoneNamed named("Europe/Berlin");
  // 1 July 2100, 12:00 UTC: summer time, UTC+2.
  EXPECT_EQ(utc_offset(named.zone, 4118126400), 7200);
}

// The zone files and rules, read here, give the offsets that the C
// library's localtime_r gives: daily from 1970 to 2100, where a
// file's changes end and its last rule takes over, and each second around
// every change.
TEST(LocalTime, OffsetsAreTheCLibrarys) {
  const char* const zones[] = {
      "Europe/Berlin", "America/New_York", "Australia/Lord_Howe", "Australia/Sydney", "Asia/Kolkata",
      "America/St_Johns", "Pacific/Apia", "Africa/Casablanca", "America/Santiago", "Europe/Dublin", "Etc/UTC",
      // Rules: summer time by month, week and day, by Julian days with
      // and without 29 February, negative and late times, and none.
      "CET-1CEST,M3.5.0,M10.5.0/3", "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", "EST5EDT", "XXX-00:00:07",
      "AAA3BBB,J60/1,J300/25", "AAA-2BBB-3,59/0,299/-1", "<-03>3<-02>,M3.5.0/-2,M10.5.0/-1",
      "NST3:30NDT,M3.2.0,M11.1.0"};
  for (const char* name : zones) {
    if (std::strchr(name, ',') == nullptr && std::strchr(name, '/') != nullptr && !zone_installed(name)) continue;
    SCOPED_TRACE(name);
    ZoneNamed named(name);
    ASSERT_TRUE(named.zone.usable);
    tzset();  // the C library's own reading of the same TZ
    auto expect_same = [&](int64_t utc) {
      time_t instant = static_cast<time_t>(utc);
      struct tm reading {};
      ASSERT_NE(localtime_r(&instant, &reading), nullptr);
      ASSERT_EQ(utc_offset(named.zone, utc), reading.tm_gmtoff) << utc;
    };
    for (int64_t utc = 0; utc < 4102444800; utc += 24 * HOUR + 17) expect_same(utc);
    for (int64_t change : named.zone.changes) {
      for (int64_t utc = change - 2; utc <= change + 2; ++utc) expect_same(utc);
    }
  }
}

// A zone may change its offset twice within seconds, or step the clock back
// by more than a day: each period still holds the second it is asked for,
// and is one period from its first second to its last.
TEST(LocalTime, PeriodsHoldWhereAZoneChangesWithinSecondsOrStepsBackFar) {
  struct Case {
    const char* name;
    std::vector<int64_t> changes;
    std::vector<int32_t> offsets;
    int32_t first_offset;
    const char* rule;  // after the changes; null for none
    int64_t now;
    uint32_t period;
    int64_t start, end;  // the period `now` falls in
  };
  constexpr int32_t FAR_EAST = 25 * HOUR, FAR_WEST = -25 * HOUR;
  // The rule's summer time: ten seconds from 1 March 1970, at +19:12:16.
  constexpr int64_t SUMMER_BEGINS = int64_t{59} * DAY;
  const Case cases[] = {
      // +19:12:16 for two seconds, as a fuzzed zone file had it, UTC+2
      // before and after: the clock reads 69136 at 0, and 7202 at 2.
      {"two changes two seconds apart", {0, 2}, {69136, 7200}, 7200, nullptr, 0, 1, 0, 1},
      {"the same, a day's period", {0, 2}, {69136, 7200}, 7200, nullptr, 1, DAY, -7200, DAY - 7200},
      // 30 hours at +25, then -25: 27 hours later the clock's highest
      // reading is still the one from before the step.
      {"a step back of 50 hours", {0, 30 * HOUR}, {FAR_EAST, FAR_WEST}, 0, nullptr, 57 * HOUR, DAY,
       int64_t{2} * DAY - FAR_EAST, int64_t{3} * DAY - FAR_WEST},
      {"a rule's two changes ten seconds apart", {}, {}, 0, "AAA0BBB-19:12:16,J60/0,J60/19:12:26", SUMMER_BEGINS,
       1, SUMMER_BEGINS, SUMMER_BEGINS + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalZone zone;
    zone.usable = true;
    zone.changes = c.changes;
    zone.offsets = c.offsets;
    zone.first_offset = c.first_offset;
    if (c.rule != nullptr) {
      ASSERT_TRUE(read_zone_rule(c.rule, &zone.rule));
    }
    LocalPeriod found = local_period(zone, c.now, c.period);
    EXPECT_EQ(found.start, c.start);
    EXPECT_EQ(found.end, c.end);
    int64_t first = c.changes.empty() ? SUMMER_BEGINS : c.changes.front();
    for (int64_t now = first - 2 * HOUR; now < first + 60 * HOUR; now += 7) {
      for (uint32_t period : {1u, 7u, 1800u, 3600u, DAY}) {
        LocalPeriod at = local_period(zone, now, period);
        ASSERT_TRUE(at.start <= now && now < at.end) << now << ", period " << period;
        ASSERT_EQ(local_period(zone, at.start, period).number, at.number) << now << ", period " << period;
        ASSERT_EQ(local_period(zone, at.end - 1, period).number, at.number) << now << ", period " << period;
      }
    }
  }
}

TEST(LocalTime, AZoneThatCannotBeReadIsSaidOnceAndUtcUsed) {
  TempDir dir;
  write_file(dir.file("not a zone"), "plain text\n");
  struct Case {
    std::string tz;
    std::string said;
  };
  for (const Case& c : {Case{"Nowhere/Atlantis", std::string(ZONES) + "/Nowhere/Atlantis: No such file or directory"},
                        Case{dir.file("not a zone"), dir.file("not a zone") + ": not a time zone file"},
                        Case{std::string(":").append(dir.file("missing")),
                             dir.file("missing") + ": No such file or directory"}}) {
    SCOPED_TRACE(c.tz);
    testing::internal::CaptureStderr();
    ZoneNamed named(c.tz.c_str());
    EXPECT_FALSE(named.zone.usable);
    EXPECT_EQ(utc_offset(named.zone, 1800000000), 0);
    EXPECT_EQ(local_period(named.zone, 1800000000, DAY).start, 1800000000 / DAY * DAY);
    // Looked at again, still not readable: not said again.
    EXPECT_FALSE(local_zone_changed(named.zone, 1800000001));
    load_local_zone(named.zone);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Problem reading the local time zone, periods follow UTC: " + c.said + "\n");
  }
}

// The zone's file is looked at once a second; a change is read again, a
// file gone is said and UTC used, a file back is read again.
TEST(LocalTime, AChangeOfTheZonesFileIsFollowed) {
  if (!zone_installed("Europe/Berlin") || !zone_installed("Asia/Kolkata")) {
    GTEST_SKIP() << "no zone files for Europe/Berlin and Asia/Kolkata here";
  }
  TempDir dir;
  std::string zone = dir.file("localtime");
  auto install = [&](const char* name) {
    write_file(dir.file("new"), read_file(std::string(ZONES) + "/" + name));
    ASSERT_EQ(rename(dir.file("new").c_str(), zone.c_str()), 0);
  };
  install("Europe/Berlin");
  constexpr int64_t SUMMER = 1719835200;  // 1 July 2024, 12:00 UTC
  ZoneNamed named(zone.c_str());
  ASSERT_TRUE(named.zone.usable);
  EXPECT_EQ(named.zone.file, zone);
  EXPECT_EQ(utc_offset(named.zone, SUMMER), 7200);
  EXPECT_FALSE(local_zone_changed(named.zone, 100)) << "unchanged";

  install("Asia/Kolkata");
  EXPECT_FALSE(local_zone_changed(named.zone, 100)) << "looked at once a second";
  EXPECT_TRUE(local_zone_changed(named.zone, 101));
  EXPECT_EQ(utc_offset(named.zone, SUMMER), 19800);
  EXPECT_FALSE(local_zone_changed(named.zone, 102));

  testing::internal::CaptureStderr();
  ASSERT_EQ(unlink(zone.c_str()), 0);
  EXPECT_TRUE(local_zone_changed(named.zone, 103));
  EXPECT_FALSE(named.zone.usable);
  EXPECT_EQ(utc_offset(named.zone, SUMMER), 0);
  EXPECT_FALSE(local_zone_changed(named.zone, 104));
  install("Europe/Berlin");
  EXPECT_TRUE(local_zone_changed(named.zone, 105));
  EXPECT_TRUE(named.zone.usable);
  EXPECT_EQ(utc_offset(named.zone, SUMMER), 7200);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Problem reading the local time zone, periods follow UTC: " + zone + ": No such file or directory\n");
}

}  // namespace
