#include "hidden_files.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "permissions.h"

namespace {

// Where the kernel links an open file by its descriptor: /proc's name of
// it, which needs no privilege, else AT_EMPTY_PATH, which needs
// CAP_DAC_READ_SEARCH.
int link_open_file(int fd, int folder_fd, const char* name) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  if (linkat(AT_FDCWD, path, folder_fd, name, AT_SYMLINK_FOLLOW) == 0) return 0;
  if (errno == EEXIST) return EEXIST;
  return linkat(fd, "", folder_fd, name, AT_EMPTY_PATH) == 0 ? 0 : errno;
}

// Whether a file opened with O_TMPFILE can be linked later: /proc shows it.
bool can_link_later(int fd) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  struct stat by_proc {}, by_fd {};
  return stat(path, &by_proc) == 0 && fstat(fd, &by_fd) == 0 && same_file(by_proc, by_fd);
}

constexpr mode_t NO_PERMISSIONS = 0;  // until copy_permissions gives them

int create_named(void* context, const char* name) {
  HiddenFile& file = *static_cast<HiddenFile*>(context);
  file.fd.reset(openat(file.folder_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                       NO_PERMISSIONS));
  if (!file.fd.valid()) return errno;
  // Between the create and the flock, another writer's survey may take the
  // new file for abandoned and remove it: then it is made again.
  (void)flock(file.fd.get(), LOCK_EX);  // held by a survey at most: it waits for no one long
  struct stat opened {};
  if (fstat(file.fd.get(), &opened) != 0) return errno;
  if (opened.st_nlink == 0) {
    file.fd.reset(-1);
    return EEXIST;  // a new name, as for a name taken
  }
  return 0;
}

int link_new_name(void* context, const char* name) {
  HiddenFile& file = *static_cast<HiddenFile*>(context);
  return link_open_file(file.fd.get(), file.folder_fd, name);
}

}  // namespace

void HiddenFile::discard() {
  if (has_name()) (void)unlinkat(folder_fd, name.text, 0);  // if it stays, a later survey removes it
  name.text[0] = '\0';
  fd.reset(-1);
  unnamed = false;
}

namespace {

int make_file(int folder_fd, const char* base, const char* mark, HiddenFile& file) {
  file.discard();
  file.folder_fd = folder_fd;
  file.base = base;
  std::snprintf(file.mark, sizeof file.mark, "%s", mark);
  file.fd.reset(openat(folder_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, NO_PERMISSIONS));
  if (file.fd.valid() && can_link_later(file.fd.get())) {
    (void)flock(file.fd.get(), LOCK_EX);  // a file nobody else can open: cannot wait
    file.unnamed = true;
    return 0;
  }
  // No O_TMPFILE here (EOPNOTSUPP, or EISDIR from an old kernel), or no way
  // to link it: a named file from the start.
  file.fd.reset(-1);
  return on_new_hidden_name(base, mark, file.name, create_named, &file);
}

}  // namespace

int make_hidden_file(int folder_fd, const char* base, const char* mark, int like, HiddenFile& file) {
  if (int error = make_file(folder_fd, base, mark, file)) return error;
  int error = copy_permissions(like, file.fd.get());
  if (error != 0) file.discard();
  return error;
}

int give_hidden_name(HiddenFile& file) {
  if (!file.unnamed) return 0;
  int error = on_new_hidden_name(file.base, file.mark, file.name, link_new_name, &file);
  if (error == 0) file.unnamed = false;
  return error;
}

int open_for_reading(const HiddenFile& file, UniqueFd& reader) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", file.fd.get());
  reader.reset(open(path, O_RDONLY | O_CLOEXEC));
  if (reader.valid()) return 0;
  if (errno != ENOENT || !file.has_name()) return errno;
  reader.reset(openat(file.folder_fd, file.name.text, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!reader.valid()) return errno;
  struct stat named {}, held {};
  int error = fstat(reader.get(), &named) != 0 || fstat(file.fd.get(), &held) != 0 ? errno
              : same_file(named, held)                                            ? 0
                                                                                  : ENOENT;  // its name means another file now
  if (error != 0) reader.reset(-1);
  return error;
}

int name_for_good(HiddenFile& file, const char* to) {
  if (int error = give_hidden_name(file)) return error;
  if (int error = rename_no_replace(file.folder_fd, file.name.text, to)) return error;
  file.name.text[0] = '\0';
  return 0;
}
