// The command line: logcycle [-z] [-l] [-s SIZE] [-p PROGRAM] LOG
// PERIOD-OR-SIZE COUNT, with the option -h; or --version as its only word.
// The options come before LOG in any order, each at most once, and are read
// only while more than three words remain; then exactly three must be left.
// So a word that reads as an option elsewhere means what it always meant
// there (a name, say), and "-s5M" is one word, not an option.
// The words are checked in a fixed order and the first failing check is the
// one reported, followed by the usage text; where its cause is plain (a word
// that is not an option, an option after LOG, a program of several words, a
// size without its M), by one line of help before the usage.
// What is accepted runs as it always did, but a number word read only in
// part (24h, 1.5M, 7days), or a count over 1000 with a period under 60 s,
// is said once at start, as "24h read as 24 seconds".
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "rotation_config.h"

enum class CommandLineVerdict { run, usage, version, refused };

// -s bounds time mode: a size in PERIOD's place as well is refused so.
constexpr char SIZE_GIVEN_TWICE[] = "Rotation size given twice: with -s, give a rotation time in secs";
// -l counts periods on the local clock: a size in PERIOD's place is refused so.
constexpr char LOCAL_TIME_NEEDS_SECONDS[] = "Local time needs a rotation time in secs";

// A note longer than this (a very long word in it) is cut short.
constexpr size_t NOTE_BYTES = 512;
constexpr int MOST_WARNINGS = 3;  // one for each number word

struct CommandLine {
  CommandLineVerdict verdict = CommandLineVerdict::refused;
  const char* refusal = nullptr;  // the message when refused
  char help[NOTE_BYTES] = "";     // when refused: a line on what to fix, or empty
  RotationConfig config;          // filled when the verdict is run
  // When run: how words were read that may not mean it, in the line's order.
  char warnings[MOST_WARNINGS][NOTE_BYTES] = {};
  int warning_count = 0;
};

// A number read as atoi reads it (leading white space, an optional sign,
// digits up to the first other character, none reads as 0); fits is false
// for a value that is negative or beyond the signed 32-bit range. rest is
// where the reading stopped, when it fits.
struct WordNumber {
  int32_t value = 0;
  bool fits = true;
  const char* rest = nullptr;
};
WordNumber read_number(const char* word);

// Scans the options and checks the three words; the terminal test on
// standard input is left to the caller, as it comes last.
CommandLine parse_command_line(int argc, const char* const argv[]);

// The name shown in the usage text: argv[0], or "logcycle" when there is none.
const char* program_name(int argc, const char* const argv[]);

void write_usage(FILE* out, const char* program);

// Writes "logcycle VERSION" to standard output and exits with status 0.
[[noreturn]] void print_version();

// Writes the usage text to standard error and exits with status 1.
[[noreturn]] void print_usage(const char* program);

// Writes `message`, `help` unless it is empty, and the usage text to
// standard error, exits with status 1.
[[noreturn]] void refuse(const char* message, const char* help, const char* program);
