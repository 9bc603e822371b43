// Fuzzes the zone file's and the TZ rule's readers, and the periods found
// on what they read. The first byte chooses: 'R' the rest is a TZ rule,
// anything else the whole input is a zone file.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "local_time.h"

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  LocalZone zone;
  if (size > 0 && bytes[0] == 'R') {
    zone.usable = read_zone_rule(bytes.c_str() + 1, &zone.rule);
  } else {
    zone.usable = parse_zone_file(bytes, &zone) == 0;
  }
  if (!zone.usable) return 0;
  for (int64_t now : {int64_t{0}, int64_t{86399}, int64_t{1711846800}, int64_t{1729990800}, int64_t{4294967295}}) {
    int32_t offset = utc_offset(zone, now);
    check(offset > -26 * 3600 && offset < 26 * 3600);
    for (uint32_t period : {1u, 1800u, 86400u}) {
      LocalPeriod found = local_period(zone, now, period);
      check(found.start <= now && now < found.end);
    }
  }
  return 0;
}
