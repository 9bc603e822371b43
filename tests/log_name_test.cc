// Runs the real binary while the live log's name or folder changes under
// it: what it opens again, and what it never follows.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

constexpr size_t MEGABYTE = 1 << 20;

// Without inotify (none left to this user), logcycle checks every time.
const char* WITHOUT_INOTIFY = "echo 0 > /proc/sys/user/max_inotify_instances && exec \"$@\"";

// LOG removed, renamed away, or replaced by another file: the next line goes
// to the file named LOG. Without inotify, a rename away is noticed only
// within a second, the lines until then going on to the renamed file.
TEST(LogName, TheLiveLogFollowsItsName) {
  enum class Change { removed, renamed, replaced };
  const char* names[] = {"removed", "renamed", "replaced"};
  bool without_inotify_works = private_namespaces_work();
  if (!without_inotify_works) std::printf("no private namespace (unshare -rm): only the runs with inotify\n");
  for (const char* amount : {"86400", "1M"}) {
    for (Change change : {Change::removed, Change::renamed, Change::replaced}) {
      for (bool watched : {true, false}) {
        if (!watched && !without_inotify_works) continue;
        SCOPED_TRACE(std::string(amount) + ", " + names[static_cast<int>(change)] +
                     (watched ? "" : ", without inotify"));
        TempDir dir;
        std::vector<std::string> args{dir.file("log"), amount, "3"};
        std::vector<std::string> wrapped{LOGCYCLE_BINARY};
        wrapped.insert(wrapped.end(), args.begin(), args.end());
        Logcycle process = watched ? Logcycle(args) : in_private_namespace(WITHOUT_INOTIFY, wrapped);
        process.send("first\n");
        await_content(dir.file("log"), "first\n");
        std::string replacement = change == Change::replaced ? "replacement\n" : "";
        if (change == Change::removed) {
          ASSERT_EQ(unlink(dir.file("log").c_str()), 0);
        } else if (change == Change::renamed) {
          ASSERT_EQ(rename(dir.file("log").c_str(), dir.file("old").c_str()), 0);
        } else {
          write_file(dir.file("new"), replacement);
          ASSERT_EQ(rename(dir.file("new").c_str(), dir.file("log").c_str()), 0);
        }
        bool at_once = watched || change != Change::renamed;
        std::string sent;
        for (int line = 0; line < 400; ++line) {
          std::string text = "line " + std::to_string(line) + "\n";
          process.send(text);
          sent += text;
          if (at_once || !read_file(dir.file("log")).empty()) break;
          struct timespec step {0, 10 * 1000 * 1000};
          nanosleep(&step, nullptr);
        }
        process.send("last\n");
        EXPECT_EQ(process.wait().status, 3);
        std::string now_named = read_file(dir.file("log"));
        if (at_once) {
          EXPECT_EQ(now_named, replacement + sent + "last\n");
          if (change == Change::renamed) {
            EXPECT_EQ(read_file(dir.file("old")), "first\n");
          }
        } else {
          std::string kept = read_file(dir.file("old"));
          EXPECT_EQ(kept.rfind("first\n", 0), 0u) << kept;
          EXPECT_EQ(kept + now_named, "first\n" + sent + "last\n");
          EXPECT_NE(now_named.find("last\n"), std::string::npos);
        }
      }
    }
  }
}

// SIGHUP, sent from habit to reopen the logs, is no stop: LOG's name is
// looked up at the next line, so that a line after a rename and a HUP goes
// to a new LOG at once even without inotify, which alone would notice only
// at the next second; every line comes, and the input's end ends it.
TEST(LogName, SighupLooksUpTheNameAtTheNextLineAndStopsNothing) {
  bool without_inotify_works = private_namespaces_work();
  if (!without_inotify_works) std::printf("no private namespace (unshare -rm): only the run with inotify\n");
  for (bool watched : {true, false}) {
    if (!watched && !without_inotify_works) continue;
    SCOPED_TRACE(watched ? "with inotify" : "without inotify");
    TempDir dir;
    std::vector<std::string> args{dir.file("log"), "86400", "3"};
    std::vector<std::string> wrapped{LOGCYCLE_BINARY};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    Logcycle process = watched ? Logcycle(args) : in_private_namespace(WITHOUT_INOTIFY, wrapped);
    process.send("first\n");
    await_content(dir.file("log"), "first\n");
    std::string before = "first\n";
    // Three rounds: a second that turns between a rename and its line
    // cannot look up the name for all three.
    for (int round = 0; round < 3; ++round) {
      std::string old = dir.file("old" + std::to_string(round));
      ASSERT_EQ(rename(dir.file("log").c_str(), old.c_str()), 0);
      ASSERT_EQ(kill(process.pid(), SIGHUP), 0);
      ASSERT_TRUE(eventually([&] { return !signal_pending(process.pid(), SIGHUP); }));
      std::string line = "after HUP " + std::to_string(round) + "\n";
      ASSERT_TRUE(process.send(line)) << "ended by SIGHUP";
      await_content(dir.file("log"), line);
      EXPECT_EQ(read_file(old), before);
      before = line;
    }
    ASSERT_EQ(kill(process.pid(), SIGHUP), 0);
    ASSERT_TRUE(process.send("last\n")) << "ended by SIGHUP";
    EXPECT_EQ(process.wait().status, 3);
    EXPECT_EQ(read_file(dir.file("log")), before + "last\n");
  }
}

// A link that the operator gives as LOG is followed, at start, and still
// means the file held: it rotates, with the archives beside the link.
// SIGIO, by which the kernel tells of a rename at once, still comes when
// the parent had it blocked: the next line after the rename goes to LOG.
TEST(LogName, ARenameIsNoticedAtOnceWhateverTheParentBlocked) {
  TempDir dir;
  sigset_t blocked, before;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGIO);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &before), 0);
  Logcycle process({dir.file("log"), "86400", "3"});
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &before, nullptr), 0);
  process.send("first\n");
  await_content(dir.file("log"), "first\n");
  for (int round = 0; round < 20; ++round) {
    ASSERT_EQ(rename(dir.file("log").c_str(), dir.file("old").c_str()), 0);
    std::string line = "after rename " + std::to_string(round) + "\n";
    process.send(line);
    await_content(dir.file("log"), line);
    EXPECT_EQ(read_file(dir.file("old")), round == 0 ? "first\n" : "after rename " + std::to_string(round - 1) + "\n");
  }
  EXPECT_EQ(process.wait().status, 3);
}

TEST(LogName, ALinkGivenAtStartIsFollowed) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.file("real").c_str(), 0755), 0);
  std::string base(MEGABYTE + 1, 'x');
  write_file(dir.file("real/app.log"), base);
  ASSERT_EQ(symlink(dir.file("real/app.log").c_str(), dir.file("log").c_str()), 0);
  RunResult result = run_logcycle({dir.file("log"), "1M", "3"}, "first\n");
  EXPECT_EQ(result.status, 3);
  Logcycle process({dir.file("log"), "1M", "3"});
  process.send("second\n");
  await_content(dir.file("real/app.log"), base + "first\nsecond\n");
  process.send("third\n");
  result = process.wait();
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.error_output, "");
  EXPECT_EQ(read_file(dir.file("real/app.log")), "third\n");
  EXPECT_TRUE(read_file(dir.file("log.1")) == base + "first\nsecond\n");
}

// LOG renamed away by someone else just before a rotation: the renamed file
// keeps all it had, and the rotation is decided afresh on the new LOG.
TEST(LogName, ARenameJustBeforeARotationLeavesTheRenamedFileWhole) {
  TempDir dir;
  std::string base(MEGABYTE + 1, 'x');
  write_file(dir.file("log"), base);
  Logcycle process({dir.file("log"), "1M", "3"});
  process.send("first\n");
  await_content(dir.file("log"), base + "first\n");
  ASSERT_EQ(rename(dir.file("log").c_str(), dir.file("moved").c_str()), 0);
  process.send("second\n");
  EXPECT_EQ(process.wait().status, 3);
  EXPECT_TRUE(read_file(dir.file("moved")) == base + "first\n");
  EXPECT_EQ(read_file(dir.file("log")), "second\n");
  EXPECT_FALSE(file_exists(dir.file("log.1")));
}

struct Intrusion {
  const char* name;
  // Puts something in the place of `log`, pointing into `elsewhere`.
  void (*put)(const std::string& log, const std::string& elsewhere);
  const char* reason;  // the message's
};

void link_to_a_file(const std::string& log, const std::string& elsewhere) {
  write_file(elsewhere + "/precious", "root's own\n");
  symlink((elsewhere + "/precious").c_str(), log.c_str());
}

void dangling_link(const std::string& log, const std::string& elsewhere) {
  symlink((elsewhere + "/created").c_str(), log.c_str());
}

void a_fifo(const std::string& log, const std::string&) { mkfifo(log.c_str(), 0600); }

void PrintTo(const Intrusion& c, std::ostream* out) { *out << c.name; }

class Intrusions : public ::testing::TestWithParam<Intrusion> {};

TEST_P(Intrusions, AreNeverFollowedAndReportedOnce) {
  const Intrusion& c = GetParam();
  TempDir dir;
  std::string elsewhere = dir.file("elsewhere");
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
  Logcycle process({dir.file("log"), "1M", "3"});
  process.send("first\n");
  await_content(dir.file("log"), "first\n");
  ASSERT_EQ(unlink(dir.file("log").c_str()), 0);
  c.put(dir.file("log"), elsewhere);
  Files before = files_in(elsewhere);
  send_lines_one_by_one(process, 5);
  RunResult result = process.wait();
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(files_in(elsewhere), before);
  EXPECT_EQ(result.error_output, said_of(dir.file("log"), std::string("Problem opening log file again: ") + c.reason + "\n"));
}

INSTANTIATE_TEST_SUITE_P(
    InPlaceOfTheLog, Intrusions,
    ::testing::Values(Intrusion{"a link to a file elsewhere", link_to_a_file, "Too many levels of symbolic links"},
                      Intrusion{"a dangling link into another folder", dangling_link,
                                "Too many levels of symbolic links"},
                      Intrusion{"a FIFO", a_fifo, "not a regular file"}),
    [](const auto& param) { return std::to_string(param.index); });

TEST(LogName, TheFolderIsHeldSoSwappingItsPathRedirectsNothing) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.file("app").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.file("other").c_str(), 0755), 0);
  std::string base(MEGABYTE + 1, 'x');
  write_file(dir.file("app/log"), base);
  Logcycle process({dir.file("app/log"), "1M", "3"});
  process.send("first\n");
  await_content(dir.file("app/log"), base + "first\n");
  ASSERT_EQ(rename(dir.file("app").c_str(), dir.file("app.old").c_str()), 0);
  ASSERT_EQ(symlink(dir.file("other").c_str(), dir.file("app").c_str()), 0);
  process.send("second\n");
  EXPECT_EQ(process.wait().status, 3);
  EXPECT_EQ(files_in(dir.file("other")), Files{});
  EXPECT_TRUE(files_in(dir.file("app.old")) == (Files{{"log", "second\n"}, {"log.1", base + "first\n"}}));
}

TEST(LogName, AReopenThatKeepsFailingIsReportedOnce) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.file("app").c_str(), 0755), 0);
  Logcycle process({dir.file("app/log"), "86400", "3"});
  process.send("first\n");
  await_content(dir.file("app/log"), "first\n");
  ASSERT_EQ(unlink(dir.file("app/log").c_str()), 0);
  ASSERT_EQ(rmdir(dir.file("app").c_str()), 0);
  send_lines_one_by_one(process, 20);
  RunResult result = process.wait();
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.error_output, said_of(dir.file("app/log"), "Problem opening log file again: No such file or directory\n"));
}

// ---- names that the folder's owner plants for a logcycle run as root ----

constexpr uid_t SOMEONE_ELSE = 65534;  // nobody

// A folder the test's user alone may enter, holding a file of its own.
struct PrivateFolder {
  explicit PrivateFolder(const TempDir& dir) : path(dir.file("private")) {
    mkdir(path.c_str(), 0700);
    write_file(path + "/precious", "root's own\n");
  }
  std::string path;
};

// The log's folder, owned by someone else where the test may give it away.
std::string someone_elses_folder(const TempDir& dir) {
  std::string app = dir.file("app");
  mkdir(app.c_str(), 0777);
  if (geteuid() == 0) {
    EXPECT_EQ(chown(app.c_str(), SOMEONE_ELSE, SOMEONE_ELSE), 0);
  }
  return app;
}

void plant_link(const std::string& target, const std::string& at) {
  ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0);
  if (geteuid() == 0) {
    ASSERT_EQ(lchown(at.c_str(), SOMEONE_ELSE, SOMEONE_ELSE), 0);
  }
}

struct Planting {
  const char* name;
  void (*plant)(const std::string& app, const PrivateFolder& secret);
  int status;            // 2: the first line finds nothing it may write
  const char* app_log;   // what the log's folder, as held, has as "log" after
};

void PrintTo(const Planting& c, std::ostream* out) { *out << c.name; }

class Planted : public ::testing::TestWithParam<Planting> {};

// Planted after start, before the first line: the folder is held, nothing is
// followed, and only a regular file with one name is written.
TEST_P(Planted, AfterStartNothingIsFollowedOrWrittenButARegularFile) {
  const Planting& c = GetParam();
  TempDir dir;
  PrivateFolder secret(dir);
  std::string app = someone_elses_folder(dir);
  Files before = files_in(secret.path);
  Logcycle process({app + "/log", "1M", "3"});
  await_waiting_for_input(process.pid());
  c.plant(app, secret);
  // A reader that keeps the FIFO's content, if one was planted.
  int fifo = open((app + "/log").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  bool is_fifo = false;
  struct stat planted {};
  if (fifo >= 0 && fstat(fifo, &planted) == 0) is_fifo = S_ISFIFO(planted.st_mode);
  process.send("first\n");
  RunResult result = process.wait();
  EXPECT_EQ(result.status, c.status) << result.error_output;
  if (c.status == 2) {
    EXPECT_EQ(result.error_output.rfind(said_of(app + "/log", "Problem opening up log file!\n"), 0), 0u);
  }
  EXPECT_EQ(files_in(secret.path), before);
  if (is_fifo) {
    int waiting = -1;
    EXPECT_EQ(ioctl(fifo, FIONREAD, &waiting), 0);
    EXPECT_EQ(waiting, 0) << "written into the FIFO";
  }
  if (fifo >= 0) close(fifo);
  if (c.app_log != nullptr) {
    EXPECT_EQ(read_file(dir.file("app.old/log")), c.app_log);
  }
}

INSTANTIATE_TEST_SUITE_P(
    ByTheFoldersOwner, Planted,
    ::testing::Values(
        Planting{"a link to a root-only file",
                 [](const std::string& app, const PrivateFolder& secret) {
                   plant_link(secret.path + "/precious", app + "/log");
                 },
                 2, nullptr},
        Planting{"a dangling link into a root-only folder",
                 [](const std::string& app, const PrivateFolder& secret) {
                   plant_link(secret.path + "/created", app + "/log");
                 },
                 2, nullptr},
        Planting{"the folder swapped for a link",
                 [](const std::string& app, const PrivateFolder& secret) {
                   ASSERT_EQ(rename(app.c_str(), (app + ".old").c_str()), 0);
                   plant_link(secret.path, app);
                 },
                 3, "first\n"},
        Planting{"a FIFO", [](const std::string& app, const PrivateFolder&) { mkfifo((app + "/log").c_str(), 0666); },
                 2, nullptr},
        Planting{"a hard link to a root-only file",
                 [](const std::string& app, const PrivateFolder& secret) {
                   ASSERT_EQ(link((secret.path + "/precious").c_str(), (app + "/log").c_str()), 0);
                 },
                 2, nullptr}),
    [](const auto& param) { return std::to_string(param.index); });

// LOG, once held, is followed only to a file of the same owner, or of root
// or ours: another user's file put in its place gets none of our lines,
// which go on into the file held (renamed away by the folder's owner), and
// rotate there; it is said once.
TEST(LogName, TheLiveLogFollowsItsNameOnlyToAFileOfItsOwnOwnerOrOurs) {
  if (geteuid() != 0) GTEST_SKIP() << "giving files to other users needs root";
  constexpr uid_t THIRD_USER = SOMEONE_ELSE - 1;
  struct Case {
    const char* name;
    bool log_there;  // at start, the folder owner's; else made by us at the first line
    uid_t planted_owner;
    bool followed;
  };
  for (const Case& c : {Case{"ours, then the folder owner's", false, SOMEONE_ELSE, false},
                        Case{"the folder owner's, then another of theirs", true, SOMEONE_ELSE, true},
                        Case{"the folder owner's, then a third user's", true, THIRD_USER, false},
                        Case{"ours, then root's", false, 0, true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string app = someone_elses_folder(dir);
    std::string log = app + "/log";
    if (c.log_there) {
      write_file(log, "");
      ASSERT_EQ(chown(log.c_str(), SOMEONE_ELSE, SOMEONE_ELSE), 0);
    }
    Logcycle process({log, "1M", "3"});
    std::string big = std::string(MEGABYTE, 'x') + "\n";
    process.send(big);
    await_content(log, big);
    // The folder's owner renames LOG away and puts a file in its place.
    ASSERT_EQ(rename(log.c_str(), (app + "/old").c_str()), 0);
    write_file(app + "/new", "planted\n");
    ASSERT_EQ(chown((app + "/new").c_str(), c.planted_owner, c.planted_owner), 0);
    ASSERT_EQ(chmod((app + "/new").c_str(), 0666), 0);
    ASSERT_EQ(rename((app + "/new").c_str(), log.c_str()), 0);
    send_lines_one_by_one(process, 3);
    RunResult result = process.wait();
    EXPECT_EQ(result.status, 3);
    const std::string lines = "line 0\nline 1\nline 2\n";
    if (c.followed) {
      EXPECT_EQ(result.error_output, "");
      EXPECT_EQ(read_file(log), "planted\n" + lines);
      EXPECT_TRUE(read_file(app + "/old") == big);
    } else {
      EXPECT_EQ(result.error_output,
                said_of(log, log + " is now a file of user " + std::to_string(c.planted_owner) +
                                 ", not followed: lines go on to the file held\n"));
      EXPECT_EQ(read_file(log), "planted\n");
      // The file held, past its size, rotated: its archive is ours.
      EXPECT_EQ(read_file(app + "/old"), lines);
      EXPECT_TRUE(read_file(log + ".1") == big);
    }
  }
}

// LOG removed by the folder's owner is made again with the permissions of
// the file held, whatever default ACL the folder's owner set; at the first
// line, another user's file found where LOG was to be made is refused.
TEST(LogName, ALiveLogMadeAgainTakesTheHeldFilesPermissionsAndAnotherUsersIsRefusedAtTheFirstLine) {
  if (geteuid() != 0) GTEST_SKIP() << "giving files to other users needs root";
  TempDir dir;
  std::string app = someone_elses_folder(dir);
  std::string log = app + "/log";
  write_file(log, "");
  ASSERT_EQ(chown(log.c_str(), SOMEONE_ELSE, SOMEONE_ELSE), 0);
  ASSERT_EQ(chmod(log.c_str(), 0640), 0);
  // user::rwx, user:<third>:rwx, group::r-x, mask::rwx, other::r-x, for every new file.
  const unsigned char acl[] = {2, 0, 0, 0, 1, 0, 7, 0, 0xff, 0xff, 0xff, 0xff, 2, 0, 7, 0, 0xfd, 0xff, 0, 0,
                               4, 0, 5, 0, 0xff, 0xff, 0xff, 0xff, 0x10, 0, 7, 0, 0xff, 0xff, 0xff, 0xff,
                               0x20, 0, 5, 0, 0xff, 0xff, 0xff, 0xff};
  bool default_acl = setxattr(app.c_str(), "system.posix_acl_default", acl, sizeof acl, 0) == 0;
  Logcycle process({log, "86400", "3"});
  process.send("first\n");
  await_content(log, "first\n");
  ASSERT_EQ(unlink(log.c_str()), 0);
  process.send("second\n");
  await_content(log, "second\n");
  struct stat made {};
  ASSERT_EQ(stat(log.c_str(), &made), 0);
  EXPECT_EQ(made.st_uid, SOMEONE_ELSE);
  EXPECT_EQ(made.st_mode & 07777, 0640u);
  char bytes[64];
  EXPECT_LT(getxattr(log.c_str(), "system.posix_acl_access", bytes, sizeof bytes), 0)
      << (default_acl ? "the folder's default ACL was taken" : "");
  RunResult result = process.wait();
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.error_output, "");

  std::string fresh = app + "/fresh";
  Logcycle first_line({fresh, "86400", "3"});
  await_waiting_for_input(first_line.pid());
  write_file(fresh, "planted\n");
  ASSERT_EQ(chown(fresh.c_str(), SOMEONE_ELSE, SOMEONE_ELSE), 0);
  first_line.send("line\n");
  RunResult refused = first_line.wait();
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.error_output, said_of(fresh, "Problem opening up log file!\n" + fresh + ": a file that uid " +
                                                     std::to_string(SOMEONE_ELSE) + " owns, not written\n"));
  EXPECT_EQ(read_file(fresh), "planted\n");
}

// At start a link is followed only when root or the user we run as made it:
// at LOG, and among the folders on LOG's path.
TEST(LogName, AtStartOnlyLinksOfRootOrOurOwnAreFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  struct Case {
    const char* name;
    const char* log;   // inside the test's folder; "via" is the link
    const char* link;  // where the link points, inside the test's folder
    uid_t owner;
  };
  for (const Case& c : {Case{"LOG, another user's", "via", "real/log", SOMEONE_ELSE},
                        Case{"LOG, root's", "via", "real/log", 0},
                        Case{"a folder on the path, another user's", "via/log", "real", SOMEONE_ELSE},
                        Case{"a folder on the path, root's", "via/log", "real", 0}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("real").c_str(), 0755), 0);
    write_file(dir.file("real/log"), "before\n");
    ASSERT_EQ(symlink(dir.file(c.link).c_str(), dir.file("via").c_str()), 0);
    ASSERT_EQ(lchown(dir.file("via").c_str(), c.owner, c.owner), 0);
    RunResult result = run_logcycle({dir.file(c.log), "86400", "3"}, "line\n");
    if (c.owner == 0) {
      EXPECT_EQ(result.status, 3);
      EXPECT_EQ(result.error_output, "");
      EXPECT_EQ(read_file(dir.file("real/log")), "before\nline\n");
    } else {
      EXPECT_EQ(result.status, 2);
      EXPECT_EQ(result.error_output, said_of(dir.file(c.log), "Problem opening up log file!\n" + dir.file("via") +
                                                                  ": a link that uid 65534 owns, not followed\n"));
      EXPECT_EQ(read_file(dir.file("real/log")), "before\n");
    }
  }
}

}  // namespace
