// A helper of the tests: logcycle's pump on standard input, on a clock whose
// milliseconds the test drives, with the signals caught as the binary
// catches them. The milliseconds are the eight bytes of the file CLOCK,
// mapped shared; the seconds stand still.
//   logcycle_driven_pump CLOCK LOG PERIOD-OR-SIZE COUNT
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "clock.h"
#include "command_line.h"
#include "line_pump.h"
#include "signals.h"

namespace {

const std::atomic<long long>* driven_ms = nullptr;

Now driven_clock() { return Now{1800000000, driven_ms->load()}; }

}  // namespace

int main(int argc, char* argv[]) {
  catch_signals();
  if (argc != 5) return 125;
  int clock_fd = open(argv[1], O_RDONLY | O_CLOEXEC);
  void* mapped = clock_fd < 0 ? MAP_FAILED : mmap(nullptr, sizeof(long long), PROT_READ, MAP_SHARED, clock_fd, 0);
  if (mapped == MAP_FAILED) return 125;
  driven_ms = static_cast<const std::atomic<long long>*>(mapped);
  CommandLine command = parse_command_line(argc - 1, argv + 1);
  if (command.verdict != CommandLineVerdict::run) return 125;
  start_stop_ticks();
  int status = pump_lines(command.config, 0, driven_clock);
  if (status < 0) end_by_signal(-status);
  return status;
}
