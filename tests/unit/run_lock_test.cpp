/*
 * Checks the lock file that keeps two runs apart, and the text in it that tells who holds it. A
 * run calls OpenRunLock for a descriptor, LockRun to take the lock on it, and then WriteLockHolder
 * to put its process id and application name in the file; ParseLockHolder splits such text again.
 */
#include "apputil/run_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "unit/test_util.h"

namespace apputil {
namespace {

using testutil::MakeDir;
using testutil::ReadFile;

TEST(ParseLockHolder, Table) {
  // The first newline ends the id and one last newline is dropped; what lies between is the name,
  // so "5\na\nb\n" gives "a\nb".
  const struct {
    const char* name;
    std::string text;
    std::string pid;
    std::string app;
  } cases[] = {
      {"holder", "1234\ndemo\n", "1234", "demo"},
      {"only the id, as earlier runs wrote it", "1234\n", "1234", ""},
      {"id without newline", "77", "77", ""},
      {"blanks around the id", " 1234 \ndemo\n", "1234", "demo"},
      {"a name with blanks", "5\nmy app\n", "5", "my app"},
      {"a name with a newline", "5\na\nb\n", "5", "a\nb"},
      {"empty", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LockHolder got = ParseLockHolder(c.text);
    EXPECT_EQ(got.pid, c.pid);
    EXPECT_EQ(got.app, c.app);
  }
}

class RunLockTest : public testutil::TempDir {};

TEST_F(RunLockTest, MakesTheStateDirectoryAndTheLockAsARunDoes) {
  // With no umask to cut them, the modes seen below are those the code asks for itself.
  const std::string state = Abs("var/lib/installapp");
  ::umask(0);
  auto fd = OpenRunLock(state);
  ::umask(022);
  ASSERT_OK(fd);
  struct stat st {};
  ASSERT_EQ(::lstat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, S_IFDIR | 0700u);
  ASSERT_EQ(::lstat(Abs("var/lib").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, S_IFDIR | 0755u);
  ASSERT_EQ(::lstat((state + "/lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, S_IFREG | 0600u);

  ASSERT_OK(LockRun(fd->get(), state + "/lock"));
  WriteLockHolder(fd->get(), "demo");
  EXPECT_EQ(ReadFile(state + "/lock"),
            std::to_string(::getpid()) + "\ndemo\n");
  // A second opener finds it taken.
  auto other = OpenRunLock(state);
  ASSERT_OK(other);
  // Refused although the same process holds the lock: it belongs to one opening of the file, and
  // LockRun returns instead of waiting.
  auto taken = LockRun(other->get(), state + "/lock");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().err, EWOULDBLOCK);
}

TEST_F(RunLockTest, RefusesAStateDirectoryOthersCouldWriteTo) {
  MakeDir(Abs("open"), 0777);
  // The mode given to mkdir is cut by the umask; chmod sets it in full.
  ASSERT_EQ(::chmod(Abs("open").c_str(), 0777), 0);
  auto fd = OpenRunLock(Abs("open"));
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().text(),
            "refuse " + Abs("open") + ": writable by group or others");
  testutil::MakeLink(Abs("open"), Abs("linked"));
  auto linked = OpenRunLock(Abs("linked"));
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text(),
            "refuse " + Abs("linked") + ": a symbolic link");
  struct stat st {};
  // The refusal must come before the lock file is made.
  EXPECT_NE(::lstat(Abs("open/lock").c_str(), &st), 0);
}

}  // namespace
}  // namespace apputil
