// The numbered rotation: archives L.1 (newest) to L.(K-1) (oldest) move up
// by one through renames, then the live log's content is copied into L.1 and
// the live log truncated, so the live log stays the same file. The caller
// holds the live log's lock for the whole call.
#pragma once

#include <cstdint>
#include <ctime>

// Returns 0 when the rotation went through (or a count of 1 or less left
// nothing to do), else the errno of what failed. The live log is truncated
// only after L.1 holds all of its bytes on stable storage; otherwise an
// incomplete L.1 is removed. With `archive_time`, L.1's times are set to it.
int rotate_logs(const char* log_name, int32_t keep_count, int live_fd,
                const time_t* archive_time = nullptr);

// L.1's modification time, or -1 when it cannot be read.
int64_t first_archive_mtime(const char* log_name);
