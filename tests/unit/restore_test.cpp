#include "installer/restore.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "installer/run_state.h"
#include "unit/test_util.h"

namespace {

using testutil::MakeDir;
using testutil::MakeLink;
using testutil::ReadFile;
using testutil::WriteFile;

// An archive made by tar from paths of the test directory, as the back list
// saves them, then restored over what a run left there.
class RestoreTest : public testutil::TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    for (const char* d : {"stage", "state", "records", "markers", "etc"}) {
      MakeDir(d);
    }
    state_.staging_dir = Abs("stage");
    state_.state_dir = Abs("state");
    state_.uninstall_dir = Abs("records/");
    state_.version_dir = Abs("markers/");
    state_.app_name = "demo";
    state_.backup_path = Abs("state/app-config-demo.bz2");
  }

  // Saves the test directory's paths rel, as tar stores absolute ones.
  void Save(const std::vector<std::string>& rel) {
    std::vector<std::string> args = {state_.backup_path};
    for (const std::string& r : rel) {
      args.push_back(Abs(r).substr(1));
    }
    apputil::CommandResult r =
        apputil::RunShell("f=$1; shift; exec tar -C / -jcf \"$f\" \"$@\"", args);
    ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.err;
  }

  // restore_config's result and what it printed.
  std::pair<bool, std::string> Restore() {
    testing::internal::CaptureStdout();
    bool back = restore_config(state_);
    return {back, testing::internal::GetCapturedStdout()};
  }

  static struct stat Lstat(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
  }

  RunState state_;
};

// Files come back whole with their mode and time, links as links, a second
// name as the same file, a removed directory with its mode; a member in
// another application's record directory is refused; nothing temporary
// stays, and the archive goes.
TEST_F(RestoreTest, MembersComeBackAsSavedAndStateIsRefused) {
  WriteFile(Abs("etc/app.conf"), "saved\n", 0640);
  ASSERT_EQ(chmod(Abs("etc/app.conf").c_str(), 0640), 0);
  const struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, Abs("etc/app.conf").c_str(), old_times, 0), 0);
  ASSERT_EQ(link(Abs("etc/app.conf").c_str(), Abs("etc/hard").c_str()), 0);
  MakeLink("app.conf", Abs("etc/link"));
  MakeDir(Abs("etc/conf.d"), 0750);
  ASSERT_EQ(chmod(Abs("etc/conf.d").c_str(), 0750), 0);
  WriteFile(Abs("etc/conf.d/a"), "a\n");
  WriteFile(Abs("records/other"), "other's record\n");
  Save({"etc", "records/other"});

  // What a run leaves: the package's defaults, a file where the link was,
  // the directory gone, another application's record written anew.
  WriteFile(Abs("etc/app.conf"), "package default\n");
  ASSERT_EQ(unlink(Abs("etc/hard").c_str()), 0);
  ASSERT_EQ(unlink(Abs("etc/link").c_str()), 0);
  WriteFile(Abs("etc/link"), "not a link\n");
  testutil::RemoveTree(Abs("etc/conf.d"));
  WriteFile(Abs("records/other"), "a later run\n");

  auto [back, out] = Restore();
  EXPECT_TRUE(back);
  EXPECT_EQ(out, "[Error] refuse to restore " + Abs("records/other") + "\n");
  EXPECT_EQ(ReadFile(Abs("etc/app.conf")), "saved\n");
  struct stat conf = Lstat(Abs("etc/app.conf"));
  EXPECT_EQ(conf.st_mode & 07777, 0640u);
  EXPECT_EQ(conf.st_mtime, 1000000000);
  struct stat hard = Lstat(Abs("etc/hard"));
  EXPECT_EQ(hard.st_ino, conf.st_ino);
  char text[64] = {};
  EXPECT_EQ(readlink(Abs("etc/link").c_str(), text, sizeof text - 1), 8);
  EXPECT_STREQ(text, "app.conf");
  EXPECT_EQ(Lstat(Abs("etc/conf.d")).st_mode & 07777, 0750u);
  EXPECT_EQ(ReadFile(Abs("etc/conf.d/a")), "a\n");
  EXPECT_EQ(ReadFile(Abs("records/other")), "a later run\n");
  // No temporary name left beside what was restored, nor the journal.
  EXPECT_EQ(apputil::RunShell("LC_ALL=C ls -A \"$1\"", {Abs("etc")}).out,
            "app.conf\nconf.d\nhard\nlink\n");
  EXPECT_EQ(apputil::RunShell("ls -A \"$1\"", {Abs("state")}).out, "");
  EXPECT_EQ(state_.failures.count, 0);
}

// A member whose place holds a directory is named and counted, the others
// come back, and the archive stays for the next run.
TEST_F(RestoreTest, MemberThatCannotBePutBackIsNamedAndTheArchiveStays) {
  WriteFile(Abs("etc/a.conf"), "saved a\n");
  WriteFile(Abs("etc/b.conf"), "saved b\n");
  Save({"etc/a.conf", "etc/b.conf"});
  ASSERT_EQ(unlink(Abs("etc/a.conf").c_str()), 0);
  MakeDir(Abs("etc/a.conf"));
  WriteFile(Abs("etc/a.conf/busy"), "");
  WriteFile(Abs("etc/b.conf"), "package b\n");

  auto [back, out] = Restore();
  const std::string failure =
      "can't restore " + Abs("etc/a.conf") + ": is a directory";
  EXPECT_FALSE(back);
  EXPECT_EQ(out, "[Error] " + failure + "\n");
  EXPECT_EQ(state_.failures.count, 1);
  EXPECT_EQ(state_.failures.first, failure);
  EXPECT_EQ(ReadFile(Abs("etc/b.conf")), "saved b\n");
  EXPECT_EQ(access(state_.backup_path.c_str(), F_OK), 0);
  EXPECT_EQ(ReadFile(Abs("etc/a.conf/busy")), "");
}

// An archive cut short is named; what it held whole is restored, the file
// it cut is left as it was, and the archive stays.
TEST_F(RestoreTest, ArchiveCutShortIsNamedAndStays) {
  std::string big;
  for (int i = 0; big.size() < 200000; ++i) {
    big += std::to_string(i * 7919 % 100003) + "\n";
  }
  WriteFile(Abs("etc/big.conf"), big);
  Save({"etc/big.conf"});
  const std::string archive = ReadFile(state_.backup_path);
  WriteFile(state_.backup_path, archive.substr(0, archive.size() / 2), 0600);
  WriteFile(Abs("etc/big.conf"), "package default\n");

  auto [back, out] = Restore();
  EXPECT_FALSE(back);
  EXPECT_THAT(out, testing::StartsWith("[Error] can't restore "));
  EXPECT_EQ(state_.failures.count, 1);
  EXPECT_EQ(ReadFile(Abs("etc/big.conf")), "package default\n");
  EXPECT_EQ(access(state_.backup_path.c_str(), F_OK), 0);
}

// A file saved twice comes back once, with no temporary name left; what
// came back is named for saving anew by its outermost paths (a directory
// stands for what it holds).
TEST_F(RestoreTest, FileSavedTwiceAndWhatCameBack) {
  WriteFile(Abs("etc/a.conf"), "saved a\n");
  MakeDir(Abs("etc/conf.d"));
  WriteFile(Abs("etc/conf.d/b.conf"), "saved b\n");
  Save({"etc/a.conf", "etc/a.conf", "etc/conf.d"});
  WriteFile(Abs("etc/a.conf"), "package a\n");
  WriteFile(Abs("etc/conf.d/b.conf"), "package b\n");

  auto [back, out] = Restore();
  EXPECT_TRUE(back);
  EXPECT_EQ(out, "");
  EXPECT_EQ(ReadFile(Abs("etc/a.conf")), "saved a\n");
  EXPECT_EQ(ReadFile(Abs("etc/conf.d/b.conf")), "saved b\n");
  EXPECT_EQ(apputil::RunShell("LC_ALL=C ls -A \"$1\"", {Abs("etc")}).out,
            "a.conf\nconf.d\n");
  EXPECT_EQ(state_.saved.restored,
            (std::vector<std::string>{Abs("etc/a.conf"), Abs("etc/conf.d")}));
}

// The archive the run holds is read even when its path is gone; the loss
// is named and counted, and when a member cannot come back the archive is
// written back for the next run.
TEST_F(RestoreTest, HeldArchiveWhosePathVanished) {
  WriteFile(Abs("etc/a.conf"), "saved a\n");
  WriteFile(Abs("etc/b.conf"), "saved b\n");
  Save({"etc/a.conf", "etc/b.conf"});
  const std::string archive = ReadFile(state_.backup_path);
  ASSERT_TRUE(hold_saved_config(state_, state_.backup_path));
  ASSERT_EQ(unlink(state_.backup_path.c_str()), 0);
  ASSERT_EQ(unlink(Abs("etc/a.conf").c_str()), 0);
  MakeDir(Abs("etc/a.conf"));
  WriteFile(Abs("etc/b.conf"), "package b\n");

  auto [back, out] = Restore();
  const std::string vanished =
      "can't keep " + state_.backup_path + ": it vanished during the run";
  EXPECT_FALSE(back);
  EXPECT_EQ(out, "[Error] " + vanished + "\n[Error] can't restore " +
                     Abs("etc/a.conf") + ": is a directory\n");
  EXPECT_EQ(state_.failures.count, 2);
  EXPECT_EQ(state_.failures.first, vanished);
  EXPECT_EQ(ReadFile(Abs("etc/b.conf")), "saved b\n");
  EXPECT_EQ(ReadFile(state_.backup_path), archive);
  EXPECT_EQ(Lstat(state_.backup_path).st_mode & 07777, 0600u);
}

}  // namespace
