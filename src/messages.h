// Messages for the operator: one line each on standard error and, when
// standard error leads nowhere (closed, or /dev/null, as a web server may
// leave it), in the system log too, facility daemon, as "logcycle[PID]".
#pragma once

// Looks where standard error leads; once, after the standard descriptors
// have been taken.
void choose_message_route();

// Says one line, printf-style, without its newline.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
