// The hidden files on their way into the live log's folder, made here and
// only: with no name at all where the file system can (O_TMPFILE, linked
// through /proc once whole), else under a hidden name from the start; with
// the live log's permissions from their first byte; flocked by their maker,
// so that a survey tells the ones a dead process left.
#pragma once

#include <sys/types.h>

#include "archive_names.h"
#include "file_ops.h"

// A file on its way into the folder, made by make_hidden_file. Where the
// file system can, it has no name at all until it is whole (O_TMPFILE):
// then give_hidden_name links it. Its maker holds a flock on it, which shows
// the folder's survey that it lives. Whatever name it has goes with it
// unless it was named for good.
struct HiddenFile {
  HiddenFile() = default;
  ~HiddenFile() { discard(); }
  HiddenFile(const HiddenFile&) = delete;
  HiddenFile& operator=(const HiddenFile&) = delete;

  // Removes its hidden name, if it has one, and closes it.
  void discard();
  bool has_name() const { return name.text[0] != '\0'; }

  int folder_fd = -1;
  char mark[8] = "";
  const char* base = nullptr;
  Name name{};      // empty: no name (yet, or any more)
  UniqueFd fd;      // open for writing, flocked
  bool unnamed = false;  // made without a name: give_hidden_name links it
};

// Makes a new, empty hidden file with `mark`, open for writing and flocked,
// with exactly the permissions of the file open on `like` (permissions.h);
// 0 or errno. It is made with none, so that what a default ACL on the
// folder gives lets nobody open it before they are set.
int make_hidden_file(int folder_fd, const char* base, const char* mark, int like, HiddenFile& file);

// Gives a whole file its hidden name, if it has none yet; 0 or errno.
int give_hidden_name(HiddenFile& file);

// A descriptor of the file, new and read-only, at its start: opened through
// /proc's name of the one held (which names this very file, whatever its
// names are now), or where /proc is missing, by its hidden name and checked
// to be the same file. 0 or errno (ENOENT where neither can be had).
int open_for_reading(const HiddenFile& file, UniqueFd& reader);

// Renames the hidden file to `to`, for good: it is no longer the hidden
// file's to remove. Never onto a name taken, which no archive gives up to
// another: EEXIST then, and it keeps its hidden name. 0 or errno.
int name_for_good(HiddenFile& file, const char* to);
