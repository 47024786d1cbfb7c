/*
 * Checks the file helpers against real files, links, pipes and directories made in a temporary
 * current directory. The tests cover queries that follow links or do not, truncation and creation
 * by Touch, names stamped with a time, counting files in a tree, and reading link texts. Time zone
 * and permissions are part of the input, so one test pins TZ through ScopedTz and another runs its
 * check in a child process that has given up root's override.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>

#include "apputil/apputil.h"
#include "test_util.h"

namespace apputil {
namespace {

using testutil::MakeDir;
using testutil::MakeLink;
using testutil::ReadFile;
using testutil::WriteFile;

class FileTest : public testutil::TempDir {};

TEST_F(FileTest, ExistsFilesizeAndMode) {
  WriteFile("empty", "");
  WriteFile("five", "12345");
  WriteFile("suid", "x");
  // Set by chmod and not at creation, so that the umask cannot remove bits and the special bits
  // are certain to be there.
  ASSERT_EQ(::chmod("suid", 04750), 0);
  MakeDir("dir");
  ASSERT_EQ(::chmod("dir", 01777), 0);
  MakeLink("five", "to-five");
  MakeLink("dir", "to-dir");
  MakeLink("missing", "dangling");
  const struct {
    const char* path;
    bool exists;
    // A size of -2 marks rows whose size is not compared, since a directory's size depends on the
    // file system. The value -1 is the real answer for a path that cannot be examined, and such a
    // path reports mode 0755. A dangling link counts as missing because these calls look at the
    // target.
    int64_t size;
    mode_t mode;
  } cases[] = {
      {"empty", true, 0, 0644},        {"five", true, 5, 0644},
      {"suid", true, 1, 04750},        {"dir", true, -2, 01777},
      {"to-five", true, 5, 0644},      {"to-dir", true, -2, 01777},
      {"dangling", false, -1, 0755},   {"missing", false, -1, 0755},
      {"five/below", false, -1, 0755},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Exists(c.path), c.exists);
    if (c.size != -2) {
      EXPECT_EQ(Filesize(c.path), c.size);
    }
    EXPECT_EQ(GetFileMode(c.path), c.mode);
  }
}

TEST_F(FileTest, StatAndIsLink) {
  WriteFile("file", "x");
  MakeLink("file", "link");
  // With Follow::no the link itself is examined, with Follow::links its target. The operation
  // named in an error differs in the same way, lstat or stat.
  Result<struct stat> no = Stat("link", Follow::no);
  ASSERT_OK(no);
  EXPECT_TRUE(IsLink(*no));
  Result<struct stat> followed = Stat("link", Follow::links);
  ASSERT_OK(followed);
  EXPECT_FALSE(IsLink(*followed));
  EXPECT_TRUE(S_ISREG(followed->st_mode));

  Result<struct stat> missing = Stat("missing", Follow::no);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "lstat missing: no such file or directory");
  missing = Stat("missing", Follow::links);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().op, "stat");
  EXPECT_EQ(missing.error().err, ENOENT);
}

TEST_F(FileTest, Touch) {
  WriteFile("full", "content", 0600);
  // An existing file loses its content but keeps its mode, here 0600.
  EXPECT_OK(Touch("full"));
  EXPECT_EQ(ReadFile("full"), "");
  EXPECT_EQ(GetFileMode("full"), 0600u);

  EXPECT_OK(Touch("new"));
  EXPECT_EQ(Filesize("new"), 0);
  EXPECT_EQ(GetFileMode("new"), 0644u);  // 0666 less the umask 022

  Status st = Touch("nodir/file");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "open nodir/file: no such file or directory");
  // A missing parent directory is an error, and Touch does not create it.
  EXPECT_FALSE(Exists("nodir"));
}

// Sets TZ for the life of the object.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    // The old value is copied before setenv can overwrite it, and had_ keeps an unset TZ apart
    // from an empty one, since the two may mean different zones. The C library reads TZ in tzset,
    // so that call has to follow the change here and in the destructor.
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    old_ = had_ ? old : "";
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTz() {
    if (had_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST(Getnewfile, SiblingNamedAfterTheMoment) {
  // A zone name with an explicit offset of zero needs no time zone database on the machine.
  ScopedTz utc("UTC0");
  const std::time_t when = 1772663400;  // 2026-03-04 22:30:00 UTC
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"/usr/bin/tool", "/usr/bin/tool-20260304223000"},
      {"/tool", "/tool-20260304223000"},
      {"tool", "tool-20260304223000"},
      {"./a//b", "a/b-20260304223000"},
      {"../x", "../x-20260304223000"},
      {"/usr/./lib/../bin/tool", "/usr/bin/tool-20260304223000"},
  };
  // The path is tidied as text before the stamp is added: "a//b" becomes "a/b" and "lib/.." falls
  // away, while a leading ".." has nothing to cancel and stays.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Getnewfile(c.in, when), c.want);
  }
}

TEST(Getnewfile, NamesEndInTheStamp) {
  EXPECT_TRUE(EndsWithTempStamp(Getnewfile("/usr/bin/tool", 0)));
  // The stamp is a hyphen and exactly fourteen digits at the very end. These names miss it by
  // having thirteen digits, a trailing letter, an underscore or no hyphen at all.
  for (const char* name : {"tool", "tool-2024010203040", "tool-2024010203040x",
                           "tool_20240102030405", "20240102030405"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(EndsWithTempStamp(name));
  }
  EXPECT_TRUE(EndsWithTempStamp("-20240102030405"));
}

TEST(Getnewfile, UsesTheCurrentTime) {
  // The clock moves between the call and the check, so only the form of the name is compared.
  std::string name = Getnewfile("/usr/bin/tool");
  EXPECT_TRUE(std::regex_match(name, std::regex("/usr/bin/tool-[0-9]{14}")))
      << name;
}

TEST_F(FileTest, GettotalCountsFilesWithoutFollowingLinks) {
  MakeDir("pkg");
  WriteFile("pkg/a", "");
  WriteFile("pkg/b", "");
  MakeLink("a", "pkg/link");
  MakeDir("pkg/sub");
  WriteFile("pkg/sub/c", "");
  MakeDir("pkg/sub/empty");
  ASSERT_EQ(::mkfifo("pkg/sub/fifo", 0644), 0);
  MakeDir("outside");
  WriteFile("outside/x", "");
  WriteFile("outside/y", "");
  // Following this link would add the two files of outside to the count.
  MakeLink("../outside", "pkg/sub/to-outside");
  MakeLink("pkg", "to-pkg");

  const struct {
    const char* root;
    int64_t want;
  } cases[] = {
      {"pkg", 4},  // a, b, sub/c and the pipe
      {"pkg/sub", 2}, {"pkg/sub/empty", 0}, {"to-pkg", 0},
      {"pkg/a", 1},   {"pkg/link", 0},      {"missing", 0},
  };
  // Being the root makes no exception for a link: to-pkg and pkg/link give 0, while a plain file
  // as root counts as 1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    EXPECT_EQ(Gettotal(c.root), c.want);
  }
  EXPECT_EQ(Gettotal(Abs("pkg")), 4);
}

TEST_F(FileTest, GettotalDeepTree) {
  // Deeper than any package; every level holds one file.
  std::string path = "deep";
  MakeDir(path);
  // Each pass writes one file and goes one directory down, so the innermost directory is empty and
  // the count equals the 300 passes. The path grows to 604 characters.
  for (int i = 0; i < 300; ++i) {
    WriteFile(path + "/f", "");
    path += "/d";
    MakeDir(path);
  }
  EXPECT_EQ(Gettotal("deep"), 300);
}

TEST_F(FileTest, GettotalPassesOverUnreadableDirectories) {
  MakeDir("pkg");
  WriteFile("pkg/a", "");
  MakeDir("pkg/closed");
  WriteFile("pkg/closed/b", "");
  MakeDir("pkg/listable");
  WriteFile("pkg/listable/d", "");
  MakeDir("pkg/open");
  WriteFile("pkg/open/c", "");
  // Access is taken away only after the files are in place. That leaves two files to count, pkg/a
  // and pkg/open/c.
  ASSERT_EQ(::chmod("pkg/closed", 0), 0);
  // Its names can be read, but its entries cannot be examined.
  ASSERT_EQ(::chmod("pkg/listable", 0444), 0);
  // In a child without root's permission override, which reads everything.
  EXPECT_EXIT(
      {
        bool ok = testutil::DropPermissionOverride() && Gettotal("pkg") == 2;
        std::_Exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(FileTest, ReadLink) {
  // Long enough to outgrow a small fixed buffer, yet below the limit Linux sets for a link's text.
  const std::string long_text(3000, 'x');
  MakeLink("target", "short");
  MakeLink(long_text, "long");
  WriteFile("file", "");
  const struct {
    const char* path;
    std::string want;
  } cases[] = {{"short", "target"}, {"long", long_text}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Result<std::string> got = ReadLink(c.path);
    ASSERT_OK(got);
    EXPECT_EQ(*got, c.want);
  }
  Result<std::string> not_link = ReadLink("file");
  ASSERT_FALSE(not_link);
  EXPECT_EQ(not_link.error().text(), "readlink file: invalid argument");
}

}  // namespace
}  // namespace apputil
