/*
 * Checks how install records become answers to which other applications name a path. Record files
 * are written to a temporary directory, loaded once and then queried. The merged directories are
 * set before the load, so that a query for /bin/shared meets records that say /usr/bin/shared.
 */
#include "installer/other_owners.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "unit/test_util.h"

namespace {

using testutil::WriteFile;

TEST(OneSpelling, MergedDirectoriesReadThroughUsr) {
  // Whole elements have to match, so /binary/t and /lib64/t stay as they are; /bin itself stays
  // too, having nothing below it.
  const MergedDirs merged = {{"/bin", "/usr/bin"}, {"/lib", "/usr/lib"}};
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/bin/t", "/usr/bin/t"},
      {"/usr/bin/t", "/usr/bin/t"},
      {"/lib/x/y.so", "/usr/lib/x/y.so"},
      {"/bin", "/bin"},
      {"/binary/t", "/binary/t"},
      {"/lib64/t", "/lib64/t"},
      {"/sbin/t", "/sbin/t"},
      {"bin/t", "bin/t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(one_spelling(merged, c.path), c.want);
  }
}

class OtherOwnersTest : public testutil::TempDir {};

TEST_F(OtherOwnersTest, NamesTheOtherApplicationsOfAPath) {
  RunConfig config;
  config.uninstall_dir = dir() + "/";
  config.app_name = "demo";
  WriteFile("demo", "/usr/bin/mine\n");
  WriteFile("one", "/usr/bin/shared\n/opt/one/a\n\n/opt/one/torn");
  // A path named twice still gives its application once.
  WriteFile("two", "/usr/bin/shared\n/usr/bin/shared\n");
  // A link among the records adds no owner called linked.
  testutil::MakeLink("one", "linked");
  OtherOwners owners;
  owners.merged = {{"/bin", "/usr/bin"}};
  load_other_owners(config, owners);

  using Names = std::vector<std::string>;
  Names shared = other_owners_of(owners, "/bin/shared");
  // Sorted, so that the test does not rest on the order of the names.
  std::sort(shared.begin(), shared.end());
  EXPECT_EQ(shared, (Names{"one", "two"}));
  EXPECT_EQ(other_owners_of(owners, "/opt/one/a"), Names{"one"});
  // The own record, a line not yet whole and an empty line name nothing.
  EXPECT_EQ(other_owners_of(owners, "/usr/bin/mine"), Names{});
  EXPECT_EQ(other_owners_of(owners, "/opt/one/torn"), Names{});
  EXPECT_EQ(other_owners_of(owners, ""), Names{});
}

}  // namespace
