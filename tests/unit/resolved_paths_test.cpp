/*
 * Checks that a path's directories are resolved through symbolic links while its last element
 * stays as named, so that several spellings of one directory entry give one string. The first test
 * asks a single ResolvedPaths about a small tree of links; the second gives it a very long path of
 * which nothing exists.
 */
#include "apputil/resolved_paths.h"

#include <stdlib.h>

#include <memory>
#include <string>

#include "unit/test_util.h"

namespace apputil {
namespace {

using testutil::MakeDir;
using testutil::MakeLink;
using testutil::WriteFile;

class ResolvedPathsTest : public testutil::TempDir {};

// A merged /usr below the test's directory: bin links to usr/bin.
TEST_F(ResolvedPathsTest, OneNameForOneFile) {
  std::unique_ptr<char, decltype(&::free)> real(
      ::realpath(dir().c_str(), nullptr), &::free);
  ASSERT_TRUE(real);
  // Links above the test's directory are resolved too, so the expected paths must start from its
  // real name.
  const std::string r = real.get();
  MakeDir(Abs("usr"));
  MakeDir(Abs("usr/bin"));
  MakeLink("usr/bin", Abs("bin"));
  WriteFile(Abs("usr/bin/t"), "t\n");
  MakeLink("t", Abs("usr/bin/alias"));
  MakeLink(Abs("usr"), Abs("opt-usr"));
  ResolvedPaths resolved;
  // For example, bin/alias becomes usr/bin/alias: the directory bin is followed, the final link
  // alias is not.
  const struct {
    const char* name;
    std::string path;
    std::string want;
  } cases[] = {
      {"the file", r + "/usr/bin/t", r + "/usr/bin/t"},
      {"through the merged link", r + "/bin/t", r + "/usr/bin/t"},
      {"through an absolute link", r + "/opt-usr/bin/t", r + "/usr/bin/t"},
      {"a link at the end is not followed", r + "/bin/alias",
       r + "/usr/bin/alias"},
      {"the link itself", r + "/bin", r + "/bin"},
      {"a missing file", r + "/bin/none", r + "/usr/bin/none"},
      {"missing directories kept as written", r + "/bin/new/deep/x",
       r + "/usr/bin/new/deep/x"},
      {"below a file", r + "/bin/t/x", r + "/usr/bin/t/x"},
      {"the root", "/", "/"},
      {"relative, as written", "bin/t", "bin/t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolved.Of(c.path), c.want);
  }
}

// A path as long as a record line may be, every element missing: resolved
// once per element, however deep.
TEST_F(ResolvedPathsTest, DeepMissingPathsKeepTheirSpelling) {
  std::string deep = "/nonexistent-top";
  // From 16 bytes, 1992 rounds of two bytes reach 4000; "/x" then makes 4002.
  while (deep.size() < 4000) {
    deep += "/a";
  }
  ResolvedPaths resolved;
  EXPECT_EQ(resolved.Of(deep + "/x"), deep + "/x");
}

}  // namespace
}  // namespace apputil
