// The rotate-now request: SIGALRM's handler notes it, and the pump takes it
// when it can (its read broken off), so that signals that come before it
// does are one request.
#pragma once

// In the handler: asked at `real_ns` (CLOCK_REALTIME, ns).
void note_rotate_now_request(long long real_ns);

// Whether a request waits; taking it returns its time and clears it (0 for
// none).
bool rotation_requested();
long long take_rotation_request();
