// logcycle: appends the lines on standard input to a live log and rotates it
// by time or size, keeping a fixed number of numbered archives.
#include <unistd.h>

#include "command_line.h"
#include "file_ops.h"
#include "line_pump.h"
#include "messages.h"
#include "signals.h"

int main(int argc, char* argv[]) {
  catch_signals();  // first: from here on, no signal the manual calls safe ends a start
  occupy_standard_descriptors();
  choose_message_route();
  const char* program = program_name(argc, argv);
  CommandLine command = parse_command_line(argc, argv);
  if (command.verdict == CommandLineVerdict::version) print_version();
  if (command.verdict == CommandLineVerdict::usage) print_usage(program);
  if (command.verdict == CommandLineVerdict::refused) refuse(command.refusal, command.help, program);
  if (isatty(0)) refuse("Received no piped input!", "", program);
  name_live_log_in_messages(command.config.log_path);
  for (int at = 0; at < command.warning_count; ++at) say("%s", command.warnings[at]);
  run_pump(command.config);
}
