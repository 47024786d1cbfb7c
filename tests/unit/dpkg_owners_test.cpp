#include "appctl/dpkg_owners.h"

#include <stdlib.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "unit/test_util.h"

namespace appctl {
namespace {

using testutil::MakeDir;
using testutil::MakeLink;
using testutil::WriteFile;

TEST(ListPackage, Table) {
  const struct {
    const char* file;
    const char* want;
  } cases[] = {
      {"coreutils.list", "coreutils"},
      {"libc6:amd64.list", "libc6"},
      {"libstdc++6:i386.list", "libstdc++6"},
      {"coreutils.md5sums", ""},
      {".list", ""},
      {"coreutils.list~", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(ListPackage(c.file), c.want);
  }
}

class DpkgOwnersTest : public testutil::TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    // The root of this test's paths, links resolved, so that only the links
    // the test makes differ between a path and its resolved form.
    std::unique_ptr<char, decltype(&::free)> real(
        ::realpath(dir().c_str(), nullptr), &::free);
    ASSERT_TRUE(real);
    root_ = std::string(real.get()) + "/root";
    // A merged /usr: bin is a link to usr/bin.
    MakeDir(root_);
    MakeDir(root_ + "/usr");
    MakeDir(root_ + "/usr/bin");
    MakeLink("usr/bin", root_ + "/bin");
    MakeDir(Abs("info"));
  }

  std::string root_;
};

TEST_F(DpkgOwnersTest, FindsOwnersAlsoUnderTheMergedUsrAlias) {
  WriteFile(Abs("info/coreutils.list"),
            "/.\n" + root_ + "/bin\n" + root_ + "/bin/ls\n");
  WriteFile(Abs("info/libfoo1:amd64.list"),
            root_ + "/usr/lib/libfoo.so.1\n" + root_ + "/usr/bin/foo\n");
  WriteFile(Abs("info/coreutils.md5sums"), "0 " + root_ + "/usr/bin/app\n");
  WriteFile(Abs("info/base-files.list"), "/.\n" + root_ + "/usr\n");
  const std::string ls = root_ + "/usr/bin/ls";
  const std::string foo_alias = root_ + "/bin/foo";
  const std::string lib = root_ + "/usr/lib/libfoo.so.1";
  const std::string app = root_ + "/usr/bin/app";
  auto owners = DpkgOwners::Read(Abs("info"), {ls, foo_alias, lib, app});
  ASSERT_OK(owners);
  EXPECT_EQ(owners->Owner(ls), "coreutils");
  EXPECT_EQ(owners->Owner(foo_alias), "libfoo1");
  // Missing directories are compared as written.
  EXPECT_EQ(owners->Owner(lib), "libfoo1");
  EXPECT_EQ(owners->Owner(app), std::nullopt);
  // Either spelling of a file read for answers.
  EXPECT_EQ(owners->Owner(root_ + "/bin/ls"), "coreutils");
  EXPECT_EQ(owners->Owner(root_ + "/usr/bin/foo"), "libfoo1");
  // So does a directory above one.
  EXPECT_EQ(owners->Owner(root_ + "/usr"), "base-files");
  // Only the paths read for and the directories above them are looked up.
  EXPECT_EQ(owners->Owner(root_ + "/usr/lib"), std::nullopt);
}

// A directory a package owns is found above a path read for even where a
// sibling's name sorts between the directory and what lies below it
// ("lib-x" comes before "lib/"), and among many paths of one directory.
TEST_F(DpkgOwnersTest, FindsTheDirectoryAboveAmongSiblingsThatSortBetween) {
  WriteFile(Abs("info/libs.list"), root_ + "/usr/lib\n" + root_ +
                                       "/usr/lib/sub\n" + root_ +
                                       "/usr/lib-x/f3\n");
  std::vector<std::string> many;
  for (int i = 0; i < 50; ++i) {
    many.push_back(root_ + "/usr/lib-x/f" + std::to_string(i));
  }
  many.push_back(root_ + "/usr/lib/sub/deep/f");
  std::vector<std::string_view> views(many.begin(), many.end());
  auto owners = DpkgOwners::Read(Abs("info"), views);
  ASSERT_OK(owners);
  EXPECT_EQ(owners->Owner(root_ + "/usr/lib"), "libs");
  EXPECT_EQ(owners->Owner(root_ + "/usr/lib/sub"), "libs");
  EXPECT_EQ(owners->Owner(root_ + "/usr/lib-x/f3"), "libs");
  EXPECT_EQ(owners->Owner(root_ + "/usr/lib-x/f4"), std::nullopt);
}

TEST_F(DpkgOwnersTest, MissingDatabaseOwnsNothingAndAnUnreadableOneFails) {
  auto none = DpkgOwners::Read(Abs("nowhere"), {root_ + "/usr/bin/ls"});
  ASSERT_OK(none);
  EXPECT_EQ(none->Owner(root_ + "/usr/bin/ls"), std::nullopt);

  // A list that cannot be read might have named the path.
  MakeDir(Abs("info/broken.list"));
  EXPECT_FALSE(DpkgOwners::Read(Abs("info"), {root_ + "/usr/bin/ls"}));
  WriteFile(Abs("not-a-dir"), "");
  EXPECT_FALSE(DpkgOwners::Read(Abs("not-a-dir"), {root_ + "/usr/bin/ls"}));
}

}  // namespace
}  // namespace appctl
