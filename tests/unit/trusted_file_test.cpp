/*
 * Covers the ownership and permission rules for files that are read only if no other user could
 * have changed them. UntrustedFile and UntrustedDir are checked on made-up stat records, then
 * ReadTrusted and StatTrusted on real files, links, a FIFO and a device. The reasons from the
 * first part come back in the second at the end of an error text, after "refuse" and the path.
 */
#include "apputil/trusted_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "unit/test_util.h"

namespace apputil {
namespace {

using testutil::MakeDir;
using testutil::MakeLink;
using testutil::WriteFile;

struct stat Status(mode_t mode, uid_t uid) {
  struct stat st {};
  st.st_mode = mode;
  st.st_uid = uid;
  return st;
}

// Each record goes through both checks, which differ in the type they ask for. Root and the reader
// are both accepted as owners. The type is judged before the write bits, so the device with mode
// 0666 is "not a regular file". A sticky directory with mode 01777 is still refused.
TEST(UntrustedFile, Table) {
  constexpr uid_t kUser = 1000;
  const struct {
    const char* name;
    struct stat st;
    // The reasons expected from UntrustedFile and UntrustedDir; an empty text means accepted.
    std::string file_why;
    std::string dir_why;
  } cases[] = {
      {"root's file", Status(S_IFREG | 0644, 0), "", "not a directory"},
      {"the reader's own", Status(S_IFREG | 0600, kUser), "",
       "not a directory"},
      {"another user's", Status(S_IFREG | 0644, 1001), "owned by user 1001",
       "not a directory"},
      {"group-writable", Status(S_IFREG | 0664, 0),
       "writable by group or others", "not a directory"},
      {"writable by others", Status(S_IFREG | 0646, 0),
       "writable by group or others", "not a directory"},
      {"link", Status(S_IFLNK | 0777, 0), "a symbolic link",
       "a symbolic link"},
      {"fifo", Status(S_IFIFO | 0600, 0), "not a regular file",
       "not a directory"},
      {"device", Status(S_IFCHR | 0666, 0), "not a regular file",
       "not a directory"},
      {"root's directory", Status(S_IFDIR | 0755, 0), "not a regular file",
       ""},
      {"sticky world-writable directory", Status(S_IFDIR | 01777, 0),
       "not a regular file", "writable by group or others"},
      {"another user's directory", Status(S_IFDIR | 0755, 1001),
       "not a regular file", "owned by user 1001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UntrustedFile(c.st, kUser), c.file_why);
    EXPECT_EQ(UntrustedDir(c.st, kUser), c.dir_why);
  }
}

class TrustedFileTest : public testutil::TempDir {};

TEST_F(TrustedFileTest, ReadsOnlyRegularFilesNoOneElseCouldWrite) {
  WriteFile(Abs("record"), "/opt/a\n/opt/b\n");
  WriteFile(Abs("open-to-group"), "x\n", 0664);
  // The fixture's umask 022 has turned the requested 0664 into 0644, which would be accepted.
  // chmod is not subject to the umask and sets the group's write bit.
  ASSERT_EQ(::chmod(Abs("open-to-group").c_str(), 0664), 0);
  MakeLink(Abs("record"), Abs("link"));
  ASSERT_EQ(::mkfifo(Abs("fifo").c_str(), 0600), 0);
  MakeDir(Abs("dir"));
  // One byte more than the limit of 99 that is passed to ReadTrusted below.
  WriteFile(Abs("big"), std::string(100, 'x'));
  // A missing file fails with "open" and the system's error text, not with "refuse", so absence
  // can be told from refusal.
  const struct {
    const char* name;
    std::string path;
    std::string want;  // the content, or the failure's text
  } cases[] = {
      {"record", Abs("record"), "/opt/a\n/opt/b\n"},
      {"group-writable", Abs("open-to-group"),
       "refuse " + Abs("open-to-group") + ": writable by group or others"},
      {"link", Abs("link"), "refuse " + Abs("link") + ": a symbolic link"},
      // A FIFO without a writer would hang a plain open.
      {"fifo", Abs("fifo"), "refuse " + Abs("fifo") + ": not a regular file"},
      {"directory", Abs("dir"),
       "refuse " + Abs("dir") + ": not a regular file"},
      {"endless device", "/dev/zero",
       "refuse /dev/zero: not a regular file"},
      {"too large", Abs("big"),
       "refuse " + Abs("big") + ": larger than 99 bytes"},
      {"missing", Abs("none"),
       "open " + Abs("none") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ReadTrusted(c.path, 99);
    // Content and error text share one column, so a row fails both when a file is wrongly refused
    // and when it is wrongly read.
    EXPECT_EQ(got ? *got : got.error().text(), c.want);
  }
  // StatTrusted must refuse the link with the same text as ReadTrusted, and accept the plain
  // record.
  auto marker = StatTrusted(Abs("link"));
  ASSERT_FALSE(marker);
  EXPECT_EQ(marker.error().text(), "refuse " + Abs("link") + ": a symbolic link");
  EXPECT_OK(StatTrusted(Abs("record")));
}

TEST_F(TrustedFileTest, AnotherUsersFileIsRefused) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to give a file away";
  }
  WriteFile(Abs("theirs"), "/etc/passwd\n");
  // Only the owner changes. The file stays a regular one with mode 0644 and is far below the
  // limit, so ownership is the one reason left to refuse it, even for root.
  ASSERT_EQ(::chown(Abs("theirs").c_str(), 65534, 65534), 0);
  auto got = ReadTrusted(Abs("theirs"), kRecordLimit);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            "refuse " + Abs("theirs") + ": owned by user 65534");
}

}  // namespace
}  // namespace apputil
