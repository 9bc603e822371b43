/*
 * Computes from the state and times passed in, keeping none; reading_over combines the other two
 * functions.
 */
#include "stop.h"

long stop_wait_ms(const StopState& stop, long long last_byte_ms, long long now_ms) {
  if (stop.count == 0) return -1;
  if (stop.count >= 2) return 0;
  long long limit_left = stop.first_at_ms + STOP_LIMIT_MS - now_ms;
  // Signal at 5000, last byte at 5400, now 6000: quiet leaves 400 ms, the limit 9000, so 400 is
  // returned.
  long long quiet_from = last_byte_ms > stop.first_at_ms ? last_byte_ms : stop.first_at_ms;
  long long quiet_left = quiet_from + STOP_QUIET_MS - now_ms;
  long long left = quiet_left < limit_left ? quiet_left : limit_left;
  return left > 0 ? static_cast<long>(left) : 0;
}

bool stop_allows_no_read(const StopState& stop, long long now_ms) {
  return stop.count >= 2 || (stop.count == 1 && now_ms >= stop.first_at_ms + STOP_LIMIT_MS);
}

bool reading_over(const StopState& stop, long long last_byte_ms, long long now_ms, bool input_waiting) {
  // A wait of 0 may only mean quiet, so waiting input is still read.
  return stop_wait_ms(stop, last_byte_ms, now_ms) == 0 && (stop_allows_no_read(stop, now_ms) || !input_waiting);
}
