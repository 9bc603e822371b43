// Who may read what logcycle makes, in a folder whose owner set a default
// ACL: the live log it creates, the rotation's copy, the compression's
// result and the named hidden file where O_TMPFILE cannot be had, read by
// another user's own process; and an ACL of the live log's own, copied.
#include "permissions.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "compression.h"
#include "live_log.h"
#include "numbered_rotation.h"
#include "open_hook.h"
#include "test_support.h"

namespace {

constexpr char ACCESS_ACL[] = "system.posix_acl_access";
constexpr char DEFAULT_ACL[] = "system.posix_acl_default";

// The kernel's form of an ACL: a version, then entries of tag, permissions
// and id, little-endian.
enum AclTag : uint16_t { USER_OBJ = 0x01, USER = 0x02, GROUP_OBJ = 0x04, MASK = 0x10, OTHER = 0x20 };
constexpr uint32_t NO_ID = 0xffffffff;

std::string acl_of(const std::vector<std::pair<AclTag, std::pair<uint16_t, uint32_t>>>& entries) {
  std::string bytes;
  auto put = [&](uint32_t value, int size) {
    for (int i = 0; i < size; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xff);
  };
  put(2, 4);
  for (const auto& [tag, rest] : entries) {
    put(tag, 2);
    put(rest.first, 2);
    put(rest.second, 4);
  }
  return bytes;
}

// user::rw-, user:`uid`:`named`, group::r--, mask::`named`, other::---
std::string acl_naming(uid_t uid, uint16_t named) {
  return acl_of({{USER_OBJ, {6, NO_ID}}, {USER, {named, uid}}, {GROUP_OBJ, {4, NO_ID}}, {MASK, {named, NO_ID}},
                 {OTHER, {0, NO_ID}}});
}

// The ACL at `path` in `name`'s attribute; "none" when it has none.
std::string acl_at(const std::string& path, const char* name = ACCESS_ACL) {
  char bytes[1024];
  ssize_t got = getxattr(path.c_str(), name, bytes, sizeof bytes);
  return got < 0 ? (errno == ENODATA ? "none" : std::string("error: ") + std::strerror(errno))
                 : std::string(bytes, static_cast<size_t>(got));
}

// A uid and gid that no account has: a user of the test's own.
uid_t unused_id() {
  for (uid_t id = 54321;; ++id) {
    if (getpwuid(id) == nullptr && getgrgid(id) == nullptr) return id;
  }
}

// Whether a process of user `id` (and group `id`, no other groups) may
// open `path` for reading.
bool readable_by(uid_t id, const std::string& path) {
  int status = in_child([&] {
    if (setgroups(0, nullptr) != 0 || setresgid(id, id, id) != 0 || setresuid(id, id, id) != 0) return 2;
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    return fd >= 0 ? 0 : 1;
  });
  EXPECT_NE(status, 2) << "the child could not become user " << id;
  return status == 0;
}

// A folder, searchable by all, with a default ACL that gives user `id`
// everything.
void give_default_acl(const TempDir& dir, uid_t id) {
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  std::string acl = acl_of({{USER_OBJ, {7, NO_ID}}, {USER, {7, id}}, {GROUP_OBJ, {5, NO_ID}}, {MASK, {7, NO_ID}},
                            {OTHER, {5, NO_ID}}});
  ASSERT_EQ(setxattr(dir.path().c_str(), DEFAULT_ACL, acl.data(), acl.size(), 0), 0) << std::strerror(errno);
}

// Makes the live log L as the pump does at its first line, two archives by
// rotation, and compresses L.2: L, L.1 and L.2.gz.
void make_live_log_and_archives(const TempDir& dir, const std::string& live_log_acl = "") {
  std::string path = dir.file("L");
  LiveLog live(path.c_str());
  ASSERT_TRUE(open_live_log(live, 0));
  if (!live_log_acl.empty()) {
    ASSERT_EQ(fsetxattr(live.fd.get(), ACCESS_ACL, live_log_acl.data(), live_log_acl.size(), 0), 0)
        << std::strerror(errno);
  }
  RotationContext rotation;
  rotation.folder_fd = live.folder.get();
  rotation.base = "L";
  rotation.keep_count = 4;
  for (const char* line : {"first\n", "second\n"}) {
    append_lines(live, line, std::strlen(line));
    ASSERT_EQ(rotate_logs(rotation, live.fd.get()).error, 0);
  }
  append_lines(live, "third\n", 6);
  Compressed compressed;
  int error = -1;
  ASSERT_TRUE(compress_archive(live.folder.get(), "L", 2, compressed, error)) << std::strerror(error);
  ASSERT_TRUE(name_compressed(live.folder.get(), "L", 4, compressed));
}

bool skip_without_root(std::string& why) {
  if (geteuid() != 0) {
    why = "needs root, to be another user in a child and to give files to them";
    return true;
  }
  return false;
}

int no_tmpfile(int, const char*, int flags) { return (flags & O_TMPFILE) == O_TMPFILE ? EOPNOTSUPP : 0; }

}  // namespace

// The folder's owner gave themselves everything by a default ACL: the live
// log that logcycle makes and its archives are as readable as their mode
// says, and no more, whether the hidden files have names from the start or
// not.
TEST(Permissions, ADefaultAclOnTheFolderGivesNobodyTheLogs) {
  std::string why;
  if (skip_without_root(why)) GTEST_SKIP() << why;
  uid_t other = unused_id();
  for (bool named_from_start : {false, true}) {
    SCOPED_TRACE(named_from_start ? "named hidden files" : "unnamed hidden files");
    TempDir dir;
    give_default_acl(dir, other);
    write_file(dir.file("probe"), "");
    if (acl_at(dir.file("probe")) == "none") GTEST_SKIP() << "the file system gives no ACLs: " << dir.path();
    ASSERT_TRUE(readable_by(other, dir.file("probe"))) << "the default ACL does not work as the test expects";
    unlink(dir.file("probe").c_str());
    mode_t old_mask = umask(027);
    {
      ScopedOpenHook hook(named_from_start ? no_tmpfile : nullptr);
      make_live_log_and_archives(dir);
    }
    umask(old_mask);
    for (const char* name : {"L", "L.1", "L.2.gz"}) {
      SCOPED_TRACE(name);
      EXPECT_FALSE(readable_by(other, dir.file(name)));
      EXPECT_EQ(acl_at(dir.file(name)), "none");
      EXPECT_EQ(file_mode(dir.file(name)), 0640u);
    }
    EXPECT_EQ(gunzip(read_file(dir.file("L.2.gz"))), "first\n");
  }
}

// A live log with an ACL of its own gives its archives the same, in place
// of the folder's.
TEST(Permissions, ALiveLogsAclGoesToItsArchives) {
  std::string why;
  if (skip_without_root(why)) GTEST_SKIP() << why;
  uid_t other = unused_id();
  TempDir dir;
  give_default_acl(dir, other + 1);
  std::string reader = acl_naming(other, 4);
  make_live_log_and_archives(dir, reader);
  if (acl_at(dir.file("L")) == "none") GTEST_SKIP() << "the file system keeps no ACLs: " << dir.path();
  for (const char* name : {"L", "L.1", "L.2.gz"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(acl_at(dir.file(name)), reader);
    EXPECT_TRUE(readable_by(other, dir.file(name)));
    EXPECT_FALSE(readable_by(other + 1, dir.file(name)));
  }
}

namespace {

// The live log's permissions changed by its owner just as they are read:
// before each of the next `toggles_left` reads of an ACL, the file is
// flipped to the other of two states.
std::atomic<int> toggles_left{0};
std::atomic<int> toggled_fd{-1};
std::string acl_state;  // the ACL of the state with one; set before the toggles

void flip(int fd) {
  struct stat now {};
  fstat(fd, &now);
  if ((now.st_mode & 0070) == 0) {  // 0600, none: to 0640 with the ACL
    ASSERT_EQ(fsetxattr(fd, ACCESS_ACL, acl_state.data(), acl_state.size(), 0), 0);
    ASSERT_EQ(fchmod(fd, 0640), 0);
  } else {
    ASSERT_EQ(fremovexattr(fd, ACCESS_ACL), 0);
    ASSERT_EQ(fchmod(fd, 0600), 0);
  }
}

}  // namespace

// The code under test reads ACLs through this one: the C library's own is
// called past the toggles.
extern "C" ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) {
  if (fd == toggled_fd && toggles_left > 0) {
    --toggles_left;
    flip(fd);
  }
  return syscall(SYS_fgetxattr, fd, name, value, size);
}

// LOG toggled between 0640 with an ACL (one user r, group none) and 0600
// with none, by its owner, just as the copy reads it: the copy gets the
// permissions of one state or the other, both read in one look, or, where
// they change at every look, the owner's alone. Never 0640 without the
// ACL, which would let LOG's group read it.
TEST(Permissions, AnAclChangedWhileItIsCopiedNeverWidensTheCopy) {
  uid_t reader = unused_id();
  acl_state = acl_of({{USER_OBJ, {6, NO_ID}}, {USER, {4, reader}}, {GROUP_OBJ, {0, NO_ID}}, {MASK, {4, NO_ID}},
                      {OTHER, {0, NO_ID}}});
  struct Case {
    const char* name;
    bool starts_with_acl;
    int toggles;  // before the next ACL reads
    bool gets_acl;
    mode_t mode;
  };
  for (const Case& c : {Case{"to none, at the first read", true, 1, false, 0600},
                        Case{"to the ACL, at the first read", false, 1, true, 0640},
                        Case{"at every look", true, 100, false, 0600},
                        Case{"unchanged", true, 0, true, 0640}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir.file("L"), "");
    write_file(dir.file("copy"), "");
    int live = open(dir.file("L").c_str(), O_RDWR | O_CLOEXEC);
    int copy = open(dir.file("copy").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(fchmod(live, 0600), 0);
    if (c.starts_with_acl) {
      flip(live);
      if (acl_at(dir.file("L")) == "none") GTEST_SKIP() << "the file system keeps no ACLs: " << dir.path();
    }
    toggled_fd = live;
    toggles_left = c.toggles;
    EXPECT_EQ(copy_permissions(live, copy), 0);
    toggles_left = 0;
    toggled_fd = -1;
    EXPECT_EQ(acl_at(dir.file("copy")), c.gets_acl ? acl_state : "none");
    EXPECT_EQ(file_mode(dir.file("copy")), c.mode);
    close(live);
    close(copy);
  }
}
