#include "apputil/package_tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "apputil/apputil.h"
#include "test_util.h"

namespace apputil {
namespace {

using apputil::Fd;
using testutil::MakeDir;
using testutil::MakeLink;
using testutil::WriteFile;

class PackageTreeTest : public testutil::TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    Build("pkg");
  }

  // The package tree at root: a set-user-ID file, a link, a name with a
  // newline, a FIFO, and a manifest and signature to be left out.
  void Build(const std::string& root) {
    MakeDir(root);
    MakeDir(root + "/usr");
    WriteFile(root + "/usr/tool", "abc", 04750);
    ASSERT_EQ(::chmod(Abs(root + "/usr/tool").c_str(), 04750), 0);
    MakeLink("tool", root + "/usr/link");
    WriteFile(root + "/name\nwith newline", "");
    WriteFile(root + "/package_manifest", "left out");
    WriteFile(root + "/package_manifest.sig", "left out");
    MakeDir(root + "/usr/package_manifest");  // only the top's is left out
    ASSERT_EQ(::mkfifo(Abs(root + "/usr/fifo").c_str(), 0644), 0);
  }

  std::vector<PackageEntry> Scan(const std::string& root = "pkg") {
    auto scan = ScanPackageTree(Abs(root));
    EXPECT_TRUE(scan.has_value());
    EXPECT_TRUE(scan->failures.empty());
    return scan->entries;
  }
};

TEST_F(PackageTreeTest, ScanTakesEveryEntryWithoutFollowingOrWaiting) {
  std::vector<PackageEntry> entries = Scan();
  std::vector<std::string> names;
  for (const PackageEntry& e : entries) {
    names.push_back(e.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{
                       ".", "name\nwith newline", "usr", "usr/fifo", "usr/link",
                       "usr/package_manifest", "usr/tool"}));
  const PackageEntry& tool = entries.back();
  EXPECT_EQ(tool.kind, EntryKind::file);
  EXPECT_EQ(tool.mode, 04750u);
  EXPECT_EQ(tool.size, 3);
  // SHA-256 of "abc" (FIPS 180-2).
  EXPECT_EQ(tool.sha256,
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(entries[4].kind, EntryKind::link);
  EXPECT_EQ(entries[4].link, "tool");
  EXPECT_EQ(entries[3].kind, EntryKind::other);
}

// A tree deeper than any path the system resolves whole is scanned whole:
// each level is reached from the one above it.
TEST_F(PackageTreeTest, TreeDeeperThanPathMaxIsScannedWhole) {
  constexpr int kLevels = 1200;  // "deep/" each: 6000 bytes of path
  MakeDir("tall");
  Fd at(::open(Abs("tall").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int i = 0; i < kLevels; ++i) {
    ASSERT_EQ(::mkdirat(at.get(), "deep", 0755), 0);
    at = Fd(::openat(at.get(), "deep", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(at);
  }
  Fd file(::openat(at.get(), "end", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(file);
  auto scan = ScanPackageTree(Abs("tall"));
  ASSERT_TRUE(scan.has_value());
  EXPECT_TRUE(scan->failures.empty());
  ASSERT_EQ(scan->entries.size(), static_cast<size_t>(kLevels) + 2);
  EXPECT_EQ(scan->entries.back().kind, EntryKind::file);
  EXPECT_GT(scan->entries.back().name.size(), 4096u);
}

// Read on several threads, a tree of many files gives what one thread
// gives, entry for entry.
TEST_F(PackageTreeTest, ThreadsReadWhatOneThreadReads) {
  for (int d = 0; d < 8; ++d) {
    const std::string dir = "pkg/d" + std::to_string(d);
    MakeDir(dir);
    for (int f = 0; f < 40; ++f) {
      WriteFile(dir + "/f" + std::to_string(f),
                std::string(static_cast<size_t>(f * 97), char('a' + d)));
    }
  }
  auto one = ScanPackageTree(Abs("pkg"), 1);
  auto many = ScanPackageTree(Abs("pkg"), 6);
  ASSERT_TRUE(one.has_value() && many.has_value());
  EXPECT_TRUE(many->failures.empty());
  ASSERT_EQ(many->entries.size(), one->entries.size());
  EXPECT_TRUE(CompareToManifest(one->entries, many->entries).empty());
  EXPECT_EQ(many->entries[20].sha256, one->entries[20].sha256);
}

// What another user could change after the scan is named: a file or a
// directory writable by others, one of another user's; a link's own mode
// and owner mean nothing.
TEST_F(PackageTreeTest, NamesWhatOthersCouldChange) {
  EXPECT_TRUE(ScanPackageTree(Abs("pkg"))->open_to_others.empty());
  ASSERT_EQ(::chmod(Abs("pkg/usr/tool").c_str(), 0666), 0);
  ASSERT_EQ(::chmod(Abs("pkg/usr/package_manifest").c_str(), 01777), 0);
  ASSERT_EQ(::lchown(Abs("pkg/usr/link").c_str(), 1234, 1234), 0);
  ASSERT_EQ(::chown(Abs("pkg/name\nwith newline").c_str(), 1234, 1234), 0);
  auto scan = ScanPackageTree(Abs("pkg"), 3);
  ASSERT_TRUE(scan.has_value());
  EXPECT_EQ(scan->open_to_others,
            (std::vector<std::string>{
                "name%0Awith%20newline is owned by another user",
                "usr/package_manifest is writable by group or others",
                "usr/tool is writable by group or others"}));
}

TEST_F(PackageTreeTest, ATopThatIsALinkIsRefused) {
  MakeLink("pkg", "linked");
  EXPECT_FALSE(ScanPackageTree(Abs("linked")).has_value());
}

TEST_F(PackageTreeTest, CompareNamesEachDifference) {
  const std::vector<PackageEntry> sealed = Scan();
  // Each case changes a tree of its own, r.
  std::string r;
  const struct {
    const char* name;
    std::function<void()> change;
    std::vector<std::string> want;
  } cases[] = {
      {"nothing", [] {}, {}},
      {"a byte",
       [&] { WriteFile(Abs(r + "/usr/tool"), "abd", 04750); },
       {"usr/tool: content differs (SHA-256 "
        "a52d159f262b2c6ddb724a61840befc36eb30c88877a4030b65cbe86298449c9, "
        "sealed ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015"
        "ad)"}},
      {"a mode",
       [&] { ::chmod(Abs(r + "/usr/tool").c_str(), 0755); },
       {"usr/tool: mode 0755, sealed 4750"}},
      {"a size",
       [&] { WriteFile(Abs(r + "/usr/tool"), "abcd", 04750); },
       {"usr/tool: size 4, sealed 3"}},
      {"an added file",
       [&] { WriteFile(Abs(r + "/usr/new file"), ""); },
       {"added usr/new%20file"}},
      {"a removed file",
       [&] { ::unlink(Abs(r + "/name\nwith newline").c_str()); },
       {"missing name%0Awith%20newline"}},
      {"a changed link",
       [&] {
         ::unlink(Abs(r + "/usr/link").c_str());
         MakeLink("/etc/shadow", Abs(r + "/usr/link"));
       },
       {"usr/link: link text /etc/shadow, sealed tool"}},
      {"a file for a link",
       [&] {
         ::unlink(Abs(r + "/usr/link").c_str());
         WriteFile(Abs(r + "/usr/link"), "");
       },
       {"usr/link: a file, sealed as a link"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    r = "case" + std::to_string(n++);
    Build(r);
    c.change();
    EXPECT_EQ(CompareToManifest(sealed, Scan(r)), c.want);
  }
}

}  // namespace
}  // namespace apputil
