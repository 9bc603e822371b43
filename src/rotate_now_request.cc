#include "rotate_now_request.h"

#include <atomic>

namespace {

// Set in a signal handler, read by the pump's thread and the read-ahead's.
std::atomic<long long> request_ns{0};
static_assert(std::atomic<long long>::is_always_lock_free, "set in a signal handler");

}  // namespace

void note_rotate_now_request(long long real_ns) { request_ns = real_ns; }

bool rotation_requested() { return request_ns != 0; }

long long take_rotation_request() { return request_ns.exchange(0); }
