#include "messages.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace {

bool to_system_log = false;
const char* live_log_named = nullptr;  // as given
std::string live_log_shown;            // as said: escaped

// Writes `text` to `out` (of `size` bytes, terminated, cut where full) with
// its control characters and backslashes escaped, as C writes them: a name
// that holds a newline cannot make one message read as two.
void escape_controls(const char* text, char* out, size_t size) {
  size_t at = 0;
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c != '\0'; ++c) {
    char escaped[5] = {static_cast<char>(*c), '\0'};
    if (*c == '\n') {
      std::memcpy(escaped, "\\n", 3);
    } else if (*c == '\t') {
      std::memcpy(escaped, "\\t", 3);
    } else if (*c == '\\') {
      std::memcpy(escaped, "\\\\", 3);
    } else if (*c < 0x20 || *c == 0x7f) {
      (void)std::snprintf(escaped, sizeof escaped, "\\%03o", *c);
    }
    size_t length = std::strlen(escaped);
    if (at + length >= size) break;
    std::memcpy(out + at, escaped, length);
    at += length;
  }
  out[at] = '\0';
}

bool leads_nowhere(int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0) return true;
  return S_ISCHR(status.st_mode) && status.st_rdev == makedev(1, 3);  // /dev/null's numbers
}

void forget_system_log(int& fd) {
  (void)close(fd);  // a socket of ours: nothing to lose
  fd = -1;
}

// Sends `text` to the system log as syslog(3) would, without its time
// stamp (the log adds the time it came): one datagram to /dev/log. Done by
// hand, as the C library's syslog brings its time-zone code into the binary.
void send_to_system_log(const char* text) {
  static int system_log = -1;  // kept open for the process's life
  if (system_log < 0) {
    system_log = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/dev/log");
    if (system_log >= 0 &&
        connect(system_log, reinterpret_cast<const struct sockaddr*>(&address), sizeof address) != 0) {
      forget_system_log(system_log);
    }
    if (system_log < 0) return;  // no system log: tried again at the next message
  }
  static char datagram[8400];
  bool named = live_log_named != nullptr;
  int length = std::snprintf(datagram, sizeof datagram, "<%d>logcycle[%d]: %s%s%s", LOG_DAEMON | LOG_ERR,
                             static_cast<int>(getpid()), named ? live_log_shown.c_str() : "", named ? ": " : "",
                             text);
  if (length < 0) return;
  size_t size = static_cast<size_t>(length) < sizeof datagram ? static_cast<size_t>(length) : sizeof datagram - 1;
  // A log that does not take it (full, or gone): nobody else to tell.
  if (send(system_log, datagram, size, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) forget_system_log(system_log);
}

}  // namespace

void choose_message_route() { to_system_log = leads_nowhere(2); }

void name_live_log_in_messages(const char* log_path) {
  live_log_named = log_path;
  std::string shown(4 * std::strlen(log_path) + 1, '\0');  // at start: it may allocate
  escape_controls(log_path, shown.data(), shown.size());
  live_log_shown = shown.c_str();
}

void say(const char* format, ...) {
  static std::mutex one_at_a_time;  // the pump's and the compression's
  std::lock_guard lock(one_at_a_time);
  // Messages are rare: one buffer each, not one a call. The messages' own
  // words hold no control character: whatever is escaped was a name's.
  static char text[4096];
  static char shown[4 * sizeof text];
  va_list arguments;
  va_start(arguments, format);
  (void)std::vsnprintf(text, sizeof text, format, arguments);  // a longer message is truncated
  va_end(arguments);
  escape_controls(text, shown, sizeof shown);
  // Once the command line is accepted, each line says who speaks and of
  // which log, as a server's error log mixes many programs' lines.
  if (live_log_named != nullptr) {
    (void)std::fprintf(stderr, "logcycle: %s: %s\n", live_log_shown.c_str(), shown);  // nobody to tell if this fails
  } else {
    (void)std::fprintf(stderr, "%s\n", shown);
  }
  if (to_system_log) send_to_system_log(shown);
}

void FailureReport::failed(int error) { failed(std::strerror(error)); }

void FailureReport::failed(const char* reason) {
  if (reported_) return;
  reported_ = true;
  say("%s: %s", what_, reason);
}
