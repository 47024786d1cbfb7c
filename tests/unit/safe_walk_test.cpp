#include "apputil/safe_walk.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "unit/test_util.h"

namespace apputil {
namespace {

using testutil::MakeDir;
using testutil::MakeLink;

constexpr uid_t kUser = 4242;
constexpr gid_t kStaff = 50;

class SafeWalkTest : public testutil::TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root: the walk's rules are about owners";
    }
    std::unique_ptr<char, decltype(&::free)> real(
        ::realpath(dir().c_str(), nullptr), &::free);
    ASSERT_TRUE(real);
    root_ = real.get();
  }

  std::string At(const std::string& rel) const { return root_ + "/" + rel; }

  void Own(const std::string& rel, uid_t uid, gid_t gid = 0) {
    ASSERT_EQ(
        ::fchownat(AT_FDCWD, At(rel).c_str(), uid, gid, AT_SYMLINK_NOFOLLOW), 0)
        << rel;
  }

  std::string root_;
};

// The machine a user with an account could have shaped: their own
// directory with links in it, a group-writable directory like Debian's
// /usr/local, a sticky one like /tmp.
TEST_F(SafeWalkTest, FollowsOnlyLinksNoOtherUserCouldHaveSteered) {
  MakeDir(At("a"));
  MakeDir(At("a/b"));
  MakeLink("b", At("a/rootlink"));
  MakeLink(At("a"), At("abs"));
  MakeDir(At("shared"), 02775);
  ASSERT_EQ(::chmod(At("shared").c_str(), 02775), 0);
  Own("shared", 0, kStaff);
  MakeLink("../a", At("shared/moved"));
  MakeDir(At("sticky"), 01777);
  ASSERT_EQ(::chmod(At("sticky").c_str(), 01777), 0);
  MakeLink("../a", At("sticky/rootlink"));
  MakeDir(At("user"));
  Own("user", kUser);
  MakeDir(At("user/own"));
  Own("user/own", kUser);
  MakeDir(At("user/rootsub"));
  for (const char* rel :
       {"user/tome", "user/chain", "user/escape", "user/up", "user/down"}) {
    const std::string name = rel + 5;
    MakeLink(name == "tome"     ? "own"
             : name == "chain"  ? "tome"
             : name == "escape" ? "/etc"
             : name == "up"     ? ".."
                                : "rootsub",
             At(rel));
    Own(rel, kUser);
  }
  MakeLink("loop2", At("a/loop1"));
  MakeLink("loop1", At("a/loop2"));

  const struct {
    const char* rel;
    int err;  // 0: reached
    const char* reaches;
  } cases[] = {
      {"a/b", 0, "a/b"},
      {"a/rootlink", 0, "a/b"},     // root's, in a directory only root writes
      {"abs/b", 0, "a/b"},          // absolute, root's
      {"sticky/rootlink", 0, "a"},  // nobody else may move root's link
      {"shared/moved", ELOOP, ""},  // root's, but a staff member moved it
      {"user/own", 0, "user/own"},  // another user's directory is entered
      {"user/rootsub", 0, "user/rootsub"},
      {"user/tome", 0, "user/own"},  // the user's link to the user's own
      {"user/chain", 0, "user/own"},
      {"user/escape", ELOOP, ""},  // out of the user's reach
      {"user/up", ELOOP, ""},
      {"user/down", ELOOP, ""},  // root's directory, through the user's link
      {"a/loop1", ELOOP, ""},
      {"a/none", ENOENT, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto dir = OpenDirSafely(At(c.rel));
    if (c.err != 0) {
      ASSERT_FALSE(dir);
      EXPECT_EQ(dir.error().err, c.err);
      continue;
    }
    ASSERT_OK(dir);
    struct stat got {};
    struct stat want {};
    ASSERT_EQ(::fstat(dir->get(), &got), 0);
    ASSERT_EQ(::stat(At(c.reaches).c_str(), &want), 0);
    EXPECT_EQ(got.st_ino, want.st_ino);
  }
}

// A held walk reaches each directory as a walk from "/" would, in any
// order, starting where the last path and the next part; a link refused
// once is refused again, and a directory swapped after it was reached
// stays the one reached.
TEST_F(SafeWalkTest, HeldWalkReachesWhatAWalkFromTheRootReaches) {
  for (const char* d :
       {"a", "a/b", "a/b/c", "a/d", "e", "user", "user/own", "user/own/deep"}) {
    MakeDir(At(d));
  }
  Own("user", kUser);
  Own("user/own", kUser);
  Own("user/own/deep", kUser);
  MakeLink("own", At("user/tome"));
  Own("user/tome", kUser);
  MakeLink("/etc", At("user/out"));
  Own("user/out", kUser);
  HeldWalk walk;
  const struct {
    const char* rel;
    const char* reaches;  // nullptr: refused
  } steps[] = {
      {"a/b/c", "a/b/c"},
      {"a/b", "a/b"},
      {"a/d", "a/d"},
      {"a", "a"},
      {"e", "e"},
      {"a/b/c", "a/b/c"},
      {"user/tome/deep", "user/own/deep"},
      {"user/tome", "user/own"},
      {"user/out", nullptr},
      {"user/tome/deep", "user/own/deep"},
      {"user/out", nullptr},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.rel);
    auto fd = walk.Open(At(step.rel));
    if (step.reaches == nullptr) {
      ASSERT_FALSE(fd);
      EXPECT_EQ(fd.error().err, ELOOP);
      continue;
    }
    ASSERT_OK(fd);
    struct stat got {};
    struct stat want {};
    ASSERT_EQ(::fstat(*fd, &got), 0);
    ASSERT_EQ(::stat(At(step.reaches).c_str(), &want), 0);
    EXPECT_EQ(got.st_ino, want.st_ino);
  }
  // Swapped for a link to /etc after it was reached: the walk goes on in
  // the directory it holds.
  ASSERT_OK(walk.Open(At("a/b")));
  ASSERT_EQ(::rename(At("a").c_str(), At("a.old").c_str()), 0);
  MakeLink("/etc", At("a"));
  auto held = walk.Open(At("a/d"));
  ASSERT_OK(held);
  struct stat got {};
  struct stat want {};
  ASSERT_EQ(::fstat(*held, &got), 0);
  ASSERT_EQ(::stat(At("a.old/d").c_str(), &want), 0);
  EXPECT_EQ(got.st_ino, want.st_ino);
}

TEST_F(SafeWalkTest, RefusalNamesTheLinkAndTheUser) {
  MakeDir(At("user"));
  Own("user", kUser);
  MakeLink("/etc", At("user/app"));
  Own("user/app", kUser);
  auto parent = OpenParentSafely(At("user/app/shadow"));
  ASSERT_FALSE(parent);
  EXPECT_EQ(parent.error().text(),
            "open " + At("user/app") + ": " + UnsafeLinkReason(kUser));
}

TEST_F(SafeWalkTest, MakesMissingDirectoriesButNotThroughAUsersLink) {
  auto made = OpenDirSafely(At("new/deeper"), Missing::make, 0750);
  ASSERT_OK(made);
  struct stat st {};
  ASSERT_EQ(::stat(At("new/deeper").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  MakeDir(At("user"));
  Own("user", kUser);
  MakeLink("/tmp", At("user/out"));
  Own("user/out", kUser);
  EXPECT_FALSE(OpenDirSafely(At("user/out/planted"), Missing::make));
}

// For a removal that must not follow even an administrator's link: only
// the merged-/usr links at the top; any other link fails, naming it.
TEST_F(SafeWalkTest, SystemOnlyFollowsNoLinkButTheMergedUsrOnes) {
  MakeDir(At("app"));
  MakeDir(At("app/sub"));
  testutil::WriteFile(At("app/sub/f"), "f");
  testutil::WriteFile(At("file"), "");
  MakeDir(At("outside"));
  MakeLink(At("outside"), At("app/lnk"));
  MakeLink("/", At("app/root"));
  const struct {
    const char* rel;
    int err;  // 0: reached
    const char* failed_at;
  } cases[] = {
      {"app/sub/f", 0, ""},
      {"app/sub/missing", 0, ""},
      {"app/lnk/victim", ELOOP, "app/lnk"},  // root's own link: not followed
      {"app/root/etc/passwd", ELOOP, "app/root"},
      {"app/none/f", ENOENT, "app/none"},
      {"file/f", ENOTDIR, "file"},
  };
  for (const auto& c : cases) {
    const std::string path = At(c.rel);
    SCOPED_TRACE(path);
    auto parent = OpenParentSafely(path, Links::system_only);
    if (c.err != 0) {
      ASSERT_FALSE(parent);
      EXPECT_EQ(parent.error().err, c.err);
      EXPECT_EQ(parent.error().path, At(c.failed_at));
      continue;
    }
    ASSERT_OK(parent);
    struct stat st {};
    EXPECT_EQ(fstatat(parent->get(), "f", &st, AT_SYMLINK_NOFOLLOW), 0);
  }
  auto top = OpenParentSafely("/etc", Links::system_only);
  ASSERT_OK(top);
  struct stat st {};
  EXPECT_EQ(fstatat(top->get(), "etc", &st, AT_SYMLINK_NOFOLLOW), 0);
  // Through /bin on a merged-/usr system, where the host has one.
  struct stat bin {};
  if (::lstat("/bin", &bin) == 0 && S_ISLNK(bin.st_mode)) {
    EXPECT_OK(OpenParentSafely("/bin/sh", Links::system_only));
  }
}

TEST(SplitParentTest, DirectoryAndLastElement) {
  const struct {
    const char* path;
    const char* dir;
    const char* name;
  } cases[] = {
      {"/usr/bin/tool", "/usr/bin", "tool"},
      {"/etc", "/", "etc"},
      {"name", ".", "name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto [dir, name] = SplitParent(c.path);
    EXPECT_EQ(dir, c.dir);
    EXPECT_EQ(name, c.name);
  }
}

}  // namespace
}  // namespace apputil
