/*
 * Checks the walk that opens a path's parent directory without going through a symbolic link. A
 * success gives a descriptor of the parent, whether or not the last element exists; a failure
 * gives the error number and the path of the element that stopped it.
 */
#include "appctl/parent_dirs.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "unit/test_util.h"

namespace appctl {
namespace {

using testutil::MakeDir;
using testutil::MakeLink;
using testutil::WriteFile;

class ParentDirsTest : public testutil::TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    // A link anywhere on the way is refused, so the temporary directory's own path must be free of
    // links first. realpath allocates the result when given a null buffer, hence the free.
    std::unique_ptr<char, decltype(&::free)> real(
        ::realpath(dir().c_str(), nullptr), &::free);
    ASSERT_TRUE(real);
    root_ = real.get();
  }
  std::string root_;
};

TEST_F(ParentDirsTest, ReachesTheDirectoryOrTellsWhyNot) {
  MakeDir(Abs("app"));
  MakeDir(Abs("app/sub"));
  WriteFile(Abs("app/sub/f"), "f");
  WriteFile(Abs("file"), "");
  MakeDir(Abs("outside"));
  WriteFile(Abs("outside/victim"), "v");
  MakeLink(Abs("outside"), Abs("app/lnk"));
  MakeLink("/", Abs("app/root"));
  const struct {
    const char* rel;
    int err;  // 0: reached
    const char* failed_at;
  } cases[] = {
      {"app/sub/f", 0, ""},
      {"app/sub/missing", 0, ""},
      {"app/lnk/victim", ELOOP, "app/lnk"},
      {"app/root/etc/passwd", ELOOP, "app/root"},
      {"app/none/f", ENOENT, "app/none"},
      {"file/f", ENOTDIR, "file"},
  };
  for (const auto& c : cases) {
    const std::string path = root_ + "/" + c.rel;
    SCOPED_TRACE(path);
    auto parent = OpenParentNoLinks(path);
    if (c.err != 0) {
      ASSERT_FALSE(parent);
      EXPECT_EQ(parent.error().err, c.err);
      EXPECT_EQ(parent.error().path, root_ + "/" + c.failed_at);
      continue;
    }
    ASSERT_OK(parent);
    struct stat st {};
    // Both rows that succeed have app/sub as parent, so finding f through the descriptor proves
    // which directory was opened, even for app/sub/missing.
    EXPECT_EQ(fstatat(parent->get(), "f", &st, AT_SYMLINK_NOFOLLOW), 0);
  }
  // An element of the root itself.
  auto top = OpenParentNoLinks("/etc");
  ASSERT_OK(top);
  struct stat st {};
  EXPECT_EQ(fstatat(top->get(), "etc", &st, AT_SYMLINK_NOFOLLOW), 0);
}

}  // namespace
}  // namespace appctl
