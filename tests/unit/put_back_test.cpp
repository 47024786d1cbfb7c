/*
 * Checks how files, links, bytes and directories are put back into a directory during a rollback.
 * Kept entries lie in one directory and go to another, both reached through open descriptors. New
 * content is built beside its target under a name ending in .appctl-new, so the tests look for
 * that name afterwards as well as at the result. An interrupted rollback is played by creating
 * such leftovers, or a half-made directory, by hand.
 */
#include "appctl/put_back.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "apputil/apputil.h"
#include "unit/test_util.h"

namespace {

using apputil::Fd;
using testutil::MakeDir;
using testutil::MakeLink;
using testutil::ReadFile;
using testutil::WriteFile;

// Uses lstat, so a link is described itself and not its target. On failure the test is marked
// failed and a zeroed struct comes back.
struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

// A dangling link counts as present, which stat would deny.
bool Present(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

class PutBackTest : public testutil::TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    MakeDir("area", 0700);
    MakeDir("place");
    area_ = Fd(open(Abs("area").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    place_ = Fd(open(Abs("place").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(area_ && place_);
  }
  Fd area_;
  Fd place_;
};

// Equal inode numbers show that the kept file was linked into place, not copied, so its mode,
// owner and times come along unchanged. The old v2 must give way, and now must describe the entry
// just placed.
TEST_F(PutBackTest, AKeptFileGoesBackAsTheSameFileOverWhatStandsThere) {
  WriteFile(Abs("area/0"), "v1", 04750);
  MakeLink("elsewhere", Abs("area/1"));
  WriteFile(Abs("place/tool"), "v2");
  struct stat now {};
  ASSERT_OK(appctl::PlaceKept(area_.get(), "0", place_.get(), "tool",
                              "/x/tool", now));
  ASSERT_OK(appctl::PlaceKept(area_.get(), "1", place_.get(), "link",
                              "/x/link", now));
  EXPECT_EQ(StatOf(Abs("place/tool")).st_ino, StatOf(Abs("area/0")).st_ino);
  EXPECT_EQ(now.st_ino, StatOf(Abs("place/link")).st_ino);
  EXPECT_EQ(ReadFile(Abs("place/tool")), "v1");
  EXPECT_EQ(*apputil::ReadLink(Abs("place/link")), "elsewhere");
  EXPECT_FALSE(Present(Abs("place/tool.appctl-new")));
}

// The mode includes the set-user-ID bit, which a write or a change of owner can clear, so it has
// to be set after those. The nanoseconds show that times aren't cut to whole seconds.
TEST_F(PutBackTest, BytesGoInWholeWithTheirStatus) {
  appctl::Looks looks;
  looks.mode = 04751;
  looks.uid = getuid();
  looks.gid = getgid();
  looks.times[0] = {1'000'000'000, 5};
  looks.times[1] = {1'500'000'000, 123456789};
  WriteFile(Abs("place/record"), "new record");
  ASSERT_OK(appctl::PlaceBytes(place_.get(), "record", "old record", looks,
                               "/x/record"));
  const struct stat st = StatOf(Abs("place/record"));
  EXPECT_EQ(ReadFile(Abs("place/record")), "old record");
  EXPECT_EQ(st.st_mode & 07777, 04751u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'500'000'000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
  EXPECT_FALSE(Present(Abs("place/record.appctl-new")));
}

// What an interrupted rollback left under the temporary name: root's file or
// link goes (the link itself, not what it points to); anything else stays,
// and the placing fails on it without touching the place.
TEST_F(PutBackTest, LeftoversOfAnInterruptedRollback) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "only root's leftovers are removed";
  }
  WriteFile(Abs("outside"), "outside");
  WriteFile(Abs("place/a.appctl-new"), "half");
  MakeLink(Abs("outside"), Abs("place/b.appctl-new"));
  MakeDir("place/c.appctl-new");
  WriteFile(Abs("place/d.appctl-new"), "a user's");
  // Gives the file to another user, so it must survive RemoveLeftover and then block the placing
  // of d.
  ASSERT_EQ(chown(Abs("place/d.appctl-new").c_str(), 4321, 4321), 0);
  WriteFile(Abs("place/d"), "d now");
  for (const char* name : {"a", "b", "c", "d"}) {
    appctl::RemoveLeftover(place_.get(), name);
  }
  EXPECT_FALSE(Present(Abs("place/a.appctl-new")));
  EXPECT_FALSE(Present(Abs("place/b.appctl-new")));
  EXPECT_EQ(ReadFile(Abs("outside")), "outside");
  EXPECT_TRUE(Present(Abs("place/c.appctl-new")));
  EXPECT_FALSE(appctl::PlaceBytes(place_.get(), "d", "d before",
                                  appctl::Looks(), "/x/d"));
  EXPECT_EQ(ReadFile(Abs("place/d.appctl-new")), "a user's");
  EXPECT_EQ(ReadFile(Abs("place/d")), "d now");
}

// The set-group-ID bit and exact mode must come out whatever the umask takes from a new directory.
TEST_F(PutBackTest, ADirectoryComesBackWithItsModeAndOwner) {
  appctl::Looks looks;
  looks.mode = 02710;
  looks.uid = getuid();
  looks.gid = getgid();
  ASSERT_OK(appctl::PlaceDir(place_.get(), "plugins", looks, "/x/plugins"));
  EXPECT_EQ(StatOf(Abs("place/plugins")).st_mode & 07777, 02710u);
  // Made already by a rollback cut short before it set the mode.
  ASSERT_EQ(chmod(Abs("place/plugins").c_str(), 0700), 0);
  // Placing over an existing directory is checked as root alone; there the mode 0700 must be
  // corrected to 02710.
  if (geteuid() == 0) {
    ASSERT_OK(appctl::PlaceDir(place_.get(), "plugins", looks, "/x/plugins"));
    EXPECT_EQ(StatOf(Abs("place/plugins")).st_mode & 07777, 02710u);
  }
  // A regular file under that name must make the call fail.
  WriteFile(Abs("place/file"), "");
  EXPECT_FALSE(appctl::PlaceDir(place_.get(), "file", looks, "/x/file"));
}

}  // namespace
