#include "installer/previous_keep.h"

#include <sys/stat.h>
#include <unistd.h>

#include "apputil/apputil.h"
#include "apputil/previous.h"
#include "installer/run_state.h"
#include "unit/test_util.h"

namespace {

using apputil::PreviousEntry;
using testutil::MakeDir;
using testutil::MakeLink;
using testutil::ReadFile;
using testutil::WriteFile;

bool Present(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

class PreviousKeepTest : public testutil::TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    MakeDir("state");
    MakeDir("sys");
    MakeDir("version");
    state_.state_dir = Abs("state");
    state_.version_dir = Abs("version") + "/";
    state_.uninstall_dir = Abs("uninstall") + "/";
    state_.app_name = "demo";
  }
  std::string Area() const { return Abs("state/previous/demo"); }
  std::vector<PreviousEntry> Journal() const {
    std::vector<PreviousEntry> entries;
    std::ignore = apputil::ReadLines(
        Area() + "/journal", [&](std::string_view line) {
          auto e = apputil::ParsePreviousEntry(line);
          EXPECT_TRUE(e) << line;
          if (e) {
            entries.push_back(*e);
          }
        });
    return entries;
  }
  RunState state_;
};

TEST_F(PreviousKeepTest, NothingReplacedMakesNoArea) {
  keep_previous(state_, Abs("sys/new"));
  keep_previous(state_, Abs("sys/anything"), /*absent=*/true);
  finish_previous(state_);
  EXPECT_FALSE(Present(Abs("state/previous")));
}

TEST_F(PreviousKeepTest, ReplacedFilesAndLinksAreKeptByOneLink) {
  WriteFile(Abs("sys/tool"), "v1", 04755);
  MakeLink("tool", Abs("sys/current"));
  MakeDir("sys/empty");
  ASSERT_EQ(chmod(Abs("sys/empty").c_str(), 02710), 0);
  WriteFile(Abs("version/demo"), "");
  WriteFile(Abs("state/manifest-demo"), "old manifest");
  keep_previous(state_, Abs("sys/tool"));
  keep_previous(state_, Abs("sys/new"));  // nothing there: not noted
  keep_previous(state_, Abs("sys/current"));
  keep_previous_dir(state_, Abs("sys/empty"));
  finish_previous(state_);

  struct stat area {};
  ASSERT_EQ(lstat(Area().c_str(), &area), 0);
  EXPECT_EQ(area.st_mode & 07777, 0700u);
  const std::vector<PreviousEntry> journal = Journal();
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal[0].path, Abs("sys/tool"));
  EXPECT_EQ(journal[1].path, Abs("sys/current"));
  EXPECT_EQ(journal[2].kind, PreviousEntry::Kind::dir);
  // The directory comes back as it was.
  EXPECT_EQ(journal[2].mode, 02710u);
  EXPECT_EQ(journal[2].uid, getuid());
  EXPECT_EQ(journal[2].gid, getgid());
  struct stat kept {};
  struct stat tool {};
  ASSERT_EQ(lstat((Area() + "/" + journal[0].slot).c_str(), &kept), 0);
  ASSERT_EQ(lstat(Abs("sys/tool").c_str(), &tool), 0);
  EXPECT_EQ(kept.st_ino, tool.st_ino);  // a hard link, not a copy
  EXPECT_EQ(*apputil::ReadLink(Area() + "/" + journal[1].slot), "tool");
  EXPECT_EQ(ReadFile(Area() + "/manifest"), "old manifest");
  EXPECT_TRUE(Present(Area() + "/marker"));
  EXPECT_FALSE(Present(Area() + "/record"));  // there was none
  EXPECT_TRUE(apputil::PreviousBytes(state_.state_dir, "demo"));
}

TEST_F(PreviousKeepTest, ANewGenerationReplacesTheOldOne) {
  WriteFile(Abs("sys/a"), "a");
  keep_previous(state_, Abs("sys/a"));
  finish_previous(state_);
  RunState next;
  next.state_dir = state_.state_dir;
  next.version_dir = state_.version_dir;
  next.app_name = "demo";
  WriteFile(Abs("sys/b"), "b");
  keep_previous(next, Abs("sys/b"));
  // Killed before its end: no whole generation.
  EXPECT_FALSE(apputil::PreviousBytes(state_.state_dir, "demo"));
  ASSERT_EQ(Journal().size(), 1u);
  EXPECT_EQ(Journal()[0].path, Abs("sys/b"));
}

TEST_F(PreviousKeepTest, AChangingRunThatReplacedNothingDropsTheOldGeneration) {
  WriteFile(Abs("sys/a"), "a");
  keep_previous(state_, Abs("sys/a"));
  finish_previous(state_);
  RunState next;
  next.state_dir = state_.state_dir;
  next.app_name = "demo";
  note_previous_change(next);
  finish_previous(next);
  EXPECT_FALSE(Present(Area()));
}

TEST_F(PreviousKeepTest, BeyondTheLimitNothingIsKept) {
  state_.previous_share = 0;
  WriteFile(Abs("sys/a"), "a");
  testing::internal::CaptureStdout();
  keep_previous(state_, Abs("sys/a"));
  keep_previous(state_, Abs("sys/a"));
  finish_previous(state_);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("[Warning] the previous version of demo is not kept: "
                      "it would take more than 0 bytes (0% of the free space "
                      "of " + state_.state_dir + ")\n", 0), 0u) << out;
  EXPECT_FALSE(Present(Area()));
  EXPECT_EQ(ReadFile(Abs("sys/a")), "a");
}

TEST_F(PreviousKeepTest, JournalLinesReadBack) {
  const PreviousEntry kept{PreviousEntry::Kind::kept, "12", "/a\tb\nc\\"};
  PreviousEntry dir{PreviousEntry::Kind::dir, "", "/d"};
  dir.mode = 02750;
  dir.uid = 1234;
  dir.gid = 4294967294u;
  for (const PreviousEntry& e : {kept, dir}) {
    std::string line = apputil::FormatPreviousEntry(e);
    line.pop_back();
    auto back = apputil::ParsePreviousEntry(line);
    ASSERT_TRUE(back) << line;
    EXPECT_EQ(back->path, e.path);
    EXPECT_EQ(back->slot, e.slot);
    EXPECT_EQ(back->mode, e.mode);
    EXPECT_EQ(back->uid, e.uid);
    EXPECT_EQ(back->gid, e.gid);
  }
  // An area kept by an older installer has no status for its directories.
  auto older = apputil::ParsePreviousEntry("dir\t-\t/d");
  ASSERT_TRUE(older);
  EXPECT_EQ(older->mode, 0755u);
  EXPECT_EQ(older->uid, 0u);
  EXPECT_EQ(older->gid, 0u);
  for (const char* bad :
       {"kept\t\t/a", "kept\tx\t/a", "dir\t1\t/a", "dir\t0755:0\t/a",
        "dir\t10000:0:0\t/a", "dir\t0755:x:0\t/a", "dir\t0755:0:4294967296\t/a",
        "dir\t0755:0:0:0\t/a", "kept\t1\trelative", "moved\t1\t/a",
        "kept\t1"}) {
    EXPECT_FALSE(apputil::ParsePreviousEntry(bad)) << bad;
  }
  EXPECT_EQ(apputil::ParsePreviousIndex(apputil::FormatPreviousIndex(4096)),
            4096);
  EXPECT_FALSE(apputil::ParsePreviousIndex("installapp-previous\t2\t1\n"));
}

}  // namespace
