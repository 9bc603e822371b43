// Messages for the operator: one line each on standard error, as
// "logcycle: LOG: message" once the command line is accepted, and, when
// standard error leads nowhere (closed, or /dev/null, as a web server may
// leave it), in the system log too, facility daemon, as
// "logcycle[PID]: LOG: message", so that the loggers of several logs can be
// told apart there.
#pragma once

// Finds where standard error leads; once, after the standard descriptors
// have been taken.
void choose_message_route();

// Once the command line is accepted: the live log, as given, that every
// message names from then on.
void name_live_log_in_messages(const char* log_path);

// Says one line, printf-style, without its newline.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Reports "<what>: <reason>" on standard error once per run of failures; a
// success re-arms it.
class FailureReport {
 public:
  explicit FailureReport(const char* what) : what_(what) {}
  void failed(int error);
  void failed(const char* reason);
  void succeeded() { reported_ = false; }

 private:
  const char* what_;
  bool reported_ = false;
};

