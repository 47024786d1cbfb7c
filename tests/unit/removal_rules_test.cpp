/*
 * Checks the rules by which recorded paths are judged before removal, mostly as tables of literal
 * paths with the expected answer. RefusedLine, IsStandardDir and LiesBelow each answer from their
 * arguments alone, while OtherRecords must first be filled through Add, one call per application,
 * and then tells through Naming and Below which applications have a claim on a path. StandardDirs
 * and the last test go beyond the text of a path: they depend on symbolic links in the file
 * system, so one looks at the machine's own /lib and the other builds a small tree.
 */
#include "appctl/removal_rules.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>

#include "unit/test_util.h"

namespace appctl {
namespace {

TEST(RefusedLine, Table) {
  // The cases pin both sides of each limit. Only a whole ".." element is refused, so "..app" and
  // "tool.." pass; a slash and kMaxPathLine - 1 letters make exactly kMaxPathLine bytes and pass,
  // and one letter more is refused.
  const struct {
    // Holds its length, as one case carries a NUL: 8 bytes of "/opt/app", the NUL and 11 bytes of
    // "/etc/passwd" make the 20 passed in. A C string would end after the first 8.
    std::string line;
    const char* why;  // nullptr: acted on
  } cases[] = {
      {"/opt/app/bin/tool", nullptr},
      {"/opt//app/./tool/", nullptr},
      {"/opt/..app/tool..", nullptr},
      {"", "not an absolute path"},
      {"relative/path", "not an absolute path"},
      {" /opt/app", "not an absolute path"},
      {"/usr/../etc/passwd", "holds a .. element"},
      {"/opt/app/..", "holds a .. element"},
      {"/", "the root directory"},
      {"//./", "the root directory"},
      {std::string("/opt/app\0/etc/passwd", 20), "holds a NUL byte"},
      {"/" + std::string(kMaxPathLine - 1, 'a'), nullptr},
      {"/" + std::string(kMaxPathLine, 'a'), "longer than a path can be"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const char* why = RefusedLine(c.line);
    // Null becomes "" on both sides, since a std::string can't be built from a null pointer; the
    // std::string also makes this compare text, not addresses.
    EXPECT_EQ(why == nullptr ? "" : why, std::string(c.why ? c.why : ""));
  }
}

TEST(IsStandardDir, Table) {
  // A match is for the directory itself and isn't inherited: "/usr/local/uninstall" is standard,
  // "/usr/local/uninstall/app" is not.
  const struct {
    const char* path;
    bool want;
  } cases[] = {
      {"/", true},
      {"/usr/local/bin", true},
      {"/usr/share/man/man8", true},
      {"/etc/init.d", true},
      {"/var/lib", true},
      // The installer's own places, written with a trailing "/" or not.
      {"/usr/local/uninstall", true},
      {"/usr/local/version", true},
      {"/var/lib/installapp", true},
      {"/tmp/databack", true},
      {"/usr/local/bin/tool", false},
      {"/usr/share/man/man9", false},
      {"/opt/app", false},
      {"/etc/app", false},
      {"/usr/local/uninstall/app", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(IsStandardDir(c.path), c.want);
  }
}

TEST(LiesBelow, Table) {
  // Below is strict and goes by whole elements: "/opt/ab" begins with "/opt/a" but has no "/"
  // after it. The root needs its own case, as it already ends in the "/" that other directories
  // lack.
  const struct {
    const char* path;
    const char* dir;
    bool want;
  } cases[] = {
      {"/opt/a/b", "/opt/a", true}, {"/opt/a", "/opt/a", false},
      {"/opt/ab", "/opt/a", false}, {"/opt", "/", true},
      {"/", "/", false},            {"/opt/a", "/opt/a/b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " below " + c.dir);
    EXPECT_EQ(LiesBelow(c.path, c.dir), c.want);
  }
}

TEST(OtherRecords, NameCleanedPathsAndTheDirectoriesAboveThem) {
  OtherRecords others;
  others.Add("tool", {"/opt/shared//common", "relative/x", "/opt/x/../y",
                      "/opt/tool/bin/t"});
  others.Add("web", {"/opt/shared/common", "/srv/web/index"});
  using Apps = std::set<std::string>;
  // The double slash in tool's record is cleaned away, so it meets web's spelling.
  EXPECT_EQ(others.Naming("/opt/shared/common"), (Apps{"tool", "web"}));
  EXPECT_EQ(others.Naming("/srv/web/index"), Apps{"web"});
  // A record with ".." is not folded: "/opt/x/../y" gives no claim on "/opt/y".
  EXPECT_EQ(others.Naming("/opt/y"), Apps{});
  EXPECT_EQ(others.Naming("relative/x"), Apps{});
  EXPECT_EQ(others.Below("/opt"), (Apps{"tool", "web"}));
  EXPECT_EQ(others.Below("/opt/tool"), Apps{"tool"});
  // A recorded path is not below itself.
  EXPECT_EQ(others.Below("/opt/tool/bin/t"), Apps{});
  // "/opt/tool" is no directory of "/opt/to".
  EXPECT_EQ(others.Below("/opt/to"), Apps{});
  EXPECT_EQ(others.Below("/srv/web"), Apps{"web"});
}

TEST(StandardDirs, ByNameAndByTheFileTheNameNames) {
  apputil::ResolvedPaths resolved;
  StandardDirs standard(resolved);
  EXPECT_TRUE(standard.Holds("/usr/local/bin"));
  EXPECT_TRUE(standard.Holds("/bin"));
  EXPECT_FALSE(standard.Holds("/opt/app"));
  EXPECT_FALSE(standard.Holds("/usr/local/bin/tool"));
  struct stat st {};
  // readlink adds no terminating NUL; the zeroed buffer and the size less one provide it.
  char text[16] = {};
  // Holds only where /lib is a link reading exactly "usr/lib"; on other systems the check is
  // passed over.
  if (::lstat("/lib", &st) == 0 && S_ISLNK(st.st_mode) &&
      ::readlink("/lib", text, sizeof text - 1) > 0 &&
      std::string(text) == "usr/lib") {
    // /usr/lib/systemd by the name the merged /usr gives it.
    EXPECT_TRUE(standard.Holds("/lib/systemd"));
  }
}

class OtherRecordsTest : public testutil::TempDir {};

// A merged /usr below the test's directory: A records bin/a, B usr/bin/b;
// each is found by the other spelling too.
TEST_F(OtherRecordsTest, NameFilesWhateverTheirSpelling) {
  std::unique_ptr<char, decltype(&::free)> real(
      ::realpath(dir().c_str(), nullptr), &::free);
  ASSERT_TRUE(real);
  const std::string r = real.get();
  testutil::MakeDir(r + "/usr");
  testutil::MakeDir(r + "/usr/bin");
  // A relative link text is read from the link's own directory, so this leads to usr/bin beside
  // it.
  testutil::MakeLink("usr/bin", r + "/bin");
  OtherRecords others;
  // Neither recorded file exists, so a match has to come from resolving the directories above it.
  others.Add("A", {r + "/bin/a"});
  others.Add("B", {r + "/usr/bin/b"});
  using Apps = std::set<std::string>;
  EXPECT_EQ(others.Naming(r + "/usr/bin/a"), Apps{"A"});
  EXPECT_EQ(others.Naming(r + "/bin/a"), Apps{"A"});
  EXPECT_EQ(others.Naming(r + "/bin/b"), Apps{"B"});
  EXPECT_EQ(others.Below(r + "/usr/bin"), (Apps{"A", "B"}));
  // The link names a file of its own.
  EXPECT_EQ(others.Naming(r + "/bin"), Apps{});
}

}  // namespace
}  // namespace appctl
