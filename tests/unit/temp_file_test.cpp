/*
 * Runs TempFile against a real file system: content is made under a temporary name, and Commit
 * puts it at the target name. The tests create a file or link, fill it, commit or abandon it, then
 * look at what is left at both names. Relative paths work because the fixture makes a fresh
 * directory the working directory for each test. A separate table covers SplitBlanks.
 */
#include "apputil/temp_file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "apputil/apputil.h"
#include "unit/test_util.h"

namespace apputil {
namespace {

using testutil::MakeDir;
using testutil::MakeLink;
using testutil::ReadFile;
using testutil::WriteFile;

class TempFileTest : public testutil::TempDir {};

// Uses lstat so that a symbolic link counts as present even when it leads nowhere. With stat, a
// leftover b.tmp pointing at the missing "text" would look removed.
bool Present(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

TEST_F(TempFileTest, CommittedFileReplacesTheTarget) {
  WriteFile("target", "old");
  for (Flush flush : {Flush::no, Flush::yes}) {
    TempFile file("target.tmp", "target");
    auto fd = file.CreateFile(0640);
    ASSERT_OK(fd);
    ASSERT_OK(WriteAll(fd->get(), "new", file.path()));
    ASSERT_OK(fd->close());
    ASSERT_OK(file.Commit(flush));
    EXPECT_EQ(ReadFile("target"), "new");
    EXPECT_FALSE(Present("target.tmp"));
    // Puts the old content back so that the pass with Flush::yes has something to replace.
    // Otherwise "new" would already be there and the check would hold even if Commit did nothing.
    WriteFile("target", "old");
  }
}

// Every way out but a commit removes the temporary name: the destructor, a
// move over it, a commit that fails.
// Through a held directory, both names are reached in that directory even
// after its path has come to name another one.
TEST_F(TempFileTest, HeldDirectoryIsTheOneWrittenIn) {
  MakeDir("d");
  WriteFile("d/target", "old");
  Fd dir(::open("d", O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  // From here the path d and the descriptor part ways: dir still refers to the renamed directory,
  // while d names a new, empty one. A file created or committed by path alone would land in the
  // new d.
  ASSERT_EQ(::rename("d", "moved"), 0);
  MakeDir("d");
  for (Flush flush : {Flush::no, Flush::yes}) {
    TempFile file("d/target.tmp", "d/target");
    auto fd = file.CreateFile(0640, dir.get());
    ASSERT_OK(fd);
    ASSERT_OK(WriteAll(fd->get(), "new", file.path()));
    ASSERT_OK(fd->close());
    ASSERT_OK(file.Commit(flush, dir.get()));
    EXPECT_EQ(ReadFile("moved/target"), "new");
    EXPECT_FALSE(Present("moved/target.tmp"));
    EXPECT_FALSE(Present("d/target"));
    WriteFile("moved/target", "old");
  }
}

TEST_F(TempFileTest, UncommittedNamesAreRemoved) {
  {
    TempFile file("a.tmp", "a");
    ASSERT_OK(file.CreateFile(0644));
    EXPECT_TRUE(Present("a.tmp"));
  }
  EXPECT_FALSE(Present("a.tmp"));

  TempFile moved("b.tmp", "b");
  ASSERT_OK(moved.CreateLink("text"));
  TempFile taker = std::move(moved);
  // The link b.tmp belongs to taker since the move, so assigning over taker must remove it.
  // Nothing was ever created at c.tmp.
  taker = TempFile("c.tmp", "c");
  EXPECT_FALSE(Present("b.tmp"));

  MakeDir("full");
  WriteFile("full/keep", "");
  // The target is a directory with an entry in it, which a regular file cannot replace, so Commit
  // has to fail. The checks then want the temporary name gone and the directory untouched.
  TempFile blocked("d.tmp", "full");
  ASSERT_OK(blocked.CreateFile(0644));
  EXPECT_FALSE(blocked.Commit(Flush::no).has_value());
  EXPECT_FALSE(Present("d.tmp"));
  EXPECT_TRUE(Present("full/keep"));

  TempFile claimed("e.tmp", "e");
  WriteFile("e.tmp", "stale");
  // Claim clears what is already at e.tmp and takes charge of the name without creating anything.
  // That is why Discard also removes a file that other code wrote there later.
  claimed.Claim();
  EXPECT_FALSE(Present("e.tmp"));
  WriteFile("e.tmp", "written by another program");
  claimed.Discard();
  EXPECT_FALSE(Present("e.tmp"));
}

// A name planted at the temporary path (a link to somewhere else) is
// replaced, never written through.
TEST_F(TempFileTest, PlantedNamesAreNeverFollowed) {
  WriteFile("victim", "victim");
  MakeLink("victim", "f.tmp");
  TempFile file("f.tmp", "f");
  auto fd = file.CreateFile(0644);
  ASSERT_OK(fd);
  ASSERT_OK(WriteAll(fd->get(), "data", file.path()));
  ASSERT_OK(file.Commit(Flush::no));
  EXPECT_EQ(ReadFile("victim"), "victim");
  EXPECT_EQ(ReadFile("f"), "data");

  MakeLink("victim", "g.tmp");
  TempFile link("g.tmp", "g");
  ASSERT_OK(link.CreateLink("new text"));
  ASSERT_OK(link.Commit(Flush::no));
  // Compares the text held by the link itself, since "new text" names no file that could be read.
  EXPECT_EQ(*ReadLink("g"), "new text");
}

// Only spaces and tabs separate words. Runs of them, also at either end, yield no empty words,
// while a newline stays in its word: "1234 5678\n" gives "1234" and "5678\n".
TEST(SplitBlanks, Table) {
  const struct {
    const char* in;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {" \t ", {}},
      {"a", {"a"}},
      {"  a\tb  c ", {"a", "b", "c"}},
      {"1234 5678\n", {"1234", "5678\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SplitBlanks(c.in), c.want);
  }
}

}  // namespace
}  // namespace apputil
