// A getopt-style scanner with its own walk: it never reorders the vector,
// walks past words that do not begin with '-' to find a later option, and
// ends at a one-character word or a "--" met where a new word begins.
#pragma once

extern int option_index;              // next word to examine
extern const char* option_cursor;     // next letter of the current cluster
extern const char* option_argument;   // value of the last letter, or null

// Returns the next option letter, '?' for a letter not in `letters` (or a
// missing value), or -1 when scanning is over. In `letters` a letter
// followed by ':' takes a value.
int scan_option(int argc, const char* const argv[], const char* letters);

// Puts the scanner back to its start, for a new vector.
void reset_option_scanner();
