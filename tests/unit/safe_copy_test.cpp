#include "installer/safe_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "installer/temps.h"
#include "unit/test_util.h"

namespace {

using testutil::MakeDir;
using testutil::MakeLink;
using testutil::ReadFile;
using testutil::WriteFile;

// The values repeat only after 251 bytes, and those 251 all differ, so a lost, doubled or shifted
// block shows up unless it moves by a multiple of 251.
std::string Pattern(size_t size, char seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    s[i] = static_cast<char>(seed + i * 7 % 251);
  }
  return s;
}

class SafeCopyTest : public testutil::TempDir {
 protected:
  // The journal of temporary copies goes to the test's directory, never to
  // the system's.
  void SetUp() override {
    testutil::TempDir::SetUp();
    state_.staging_dir = dir();
    state_.state_dir = dir();
  }

  // Runs safe_copy(dst, src) and returns what it printed.
  std::string Copy(const std::string& dst, const std::string& src,
                   bool* ok = nullptr) {
    testing::internal::CaptureStdout();
    apputil::Status st = safe_copy(state_, Abs(dst), Abs(src));
    if (ok) {
      *ok = st.has_value();
    }
    return testing::internal::GetCapturedStdout();
  }

  // Stages and finishes one copy as the mirror does; returns what dst holds
  // by the stage's account.
  InstalledFile Install(const std::string& dst, const std::string& src) {
    FlushSet flush;
    StagedCopy c = stage_copy(state_, flush, Abs(dst), Abs(src));
    EXPECT_TRUE(flush.flush().has_value());
    testing::internal::CaptureStdout();
    EXPECT_TRUE(finish_copy(state_, c).has_value());
    end_pending_batch(state_);
    testing::internal::GetCapturedStdout();
    return c.installed;
  }

  // Names in dir() that look like temporary copies ("-" and 14 digits).
  std::vector<std::string> Leftovers() {
    // Fourteen digits and the dash take 15 bytes, so in "dst-" plus 14 digits the dash is at 18 -
    // 15 = 3. Only the dash is looked at, which is enough for the names used here.
    std::vector<std::string> found;
    DIR* d = opendir(dir().c_str());
    while (const dirent* de = readdir(d)) {
      std::string n = de->d_name;
      if (n.size() > 15 && n[n.size() - 15] == '-') {
        found.push_back(n);
      }
    }
    closedir(d);
    return found;
  }

  RunState state_;
};

TEST_F(SafeCopyTest, ChangedContentIsInstalled) {
  std::string big = Pattern(10000, 'a');
  std::string middle_changed = big;
  // Size, start and end stay equal, so a comparison that only samples the ends would wrongly find
  // the file current.
  middle_changed[5000] ^= 1;
  // In the 1024-byte case, the first 512 and the last 2000 - 1488 = 512 bytes of the old file are
  // joined: both ends agree and only the size tells them apart.
  struct Case {
    const char* name;
    std::string src;
    std::optional<std::string> dst;  // nullopt: missing
  } cases[] = {
      {"new file", "hello\n", std::nullopt},
      {"small change", "hello\n", "hallo\n"},
      {"same samples, changed only in the middle", middle_changed, big},
      {"1024 bytes over 2000 with the same samples",
       Pattern(2000, 'x').substr(0, 512) + Pattern(2000, 'x').substr(1488),
       Pattern(2000, 'x')},
      {"empty over content", "", "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile("src", c.src);
    unlink("dst");
    if (c.dst) {
      WriteFile("dst", *c.dst);
    }
    bool ok = false;
    std::string out = Copy("dst", "src", &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(ReadFile("dst"), c.src);
    EXPECT_THAT(out, testing::MatchesRegex(
                         "\\[OK\\]: safe copy .*/dst-[0-9]{14} to .*/dst\n"));
    EXPECT_TRUE(Leftovers().empty());
  }
}

TEST_F(SafeCopyTest, CurrentFileIsLeftAlone) {
  std::string big = Pattern(300000, 'q');
  for (const std::string& content : {std::string(), std::string("x\n"), big}) {
    WriteFile("src", content);
    WriteFile("dst", content, 0600);
    struct stat before {};
    ASSERT_EQ(stat("dst", &before), 0);
    bool ok = false;
    EXPECT_EQ(Copy("dst", "src", &ok), "");
    EXPECT_TRUE(ok);
    struct stat after {};
    ASSERT_EQ(stat("dst", &after), 0);
    // A rename would have brought in a new inode; the same number shows the file was not replaced.
    EXPECT_EQ(after.st_ino, before.st_ino);
  }
}

TEST_F(SafeCopyTest, ModeIsExactlyThePackageFilesWhateverTheUmask) {
  const mode_t modes[] = {0755, 0644, 0600, 0666, 04755, 02755, 06711};
  for (mode_t mask : {mode_t{077}, mode_t{000}, mode_t{022}}) {
    ::umask(mask);
    // The state carries the mask as well, so it has to follow the process's.
    state_.umask = mask;
    for (mode_t mode : modes) {
      SCOPED_TRACE(testing::Message()
                   << std::oct << "umask " << mask << ", mode " << mode);
      WriteFile("src", "#!/bin/sh\n");
      // Creation is subject to the umask, so the exact mode, with set-id bits, needs a chmod.
      ASSERT_EQ(chmod("src", mode), 0);
      // A dst with equal content would count as current and nothing would be installed.
      unlink("dst");
      Copy("dst", "src");
      struct stat st {};
      ASSERT_EQ(stat("dst", &st), 0);
      EXPECT_EQ(st.st_mode & 07777, mode);
    }
  }
  ::umask(022);
  state_.umask = 022;
}

// A piece of data at an offset of a sparse file.
struct Piece {
  off_t at;
  std::string bytes;
};

// Makes path a file of size bytes holding only pieces, with holes between
// them; returns its content as read.
std::string WriteSparse(const std::string& path, off_t size,
                        const std::vector<Piece>& pieces) {
  // Holes read as zeros, so a zeroed string overlaid with the pieces is what a reader sees.
  std::string content(static_cast<size_t>(size), '\0');
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0);
  // O_TRUNC emptied the file, so growing it here leaves one hole until the pieces are written.
  EXPECT_EQ(ftruncate(fd, size), 0);
  for (const Piece& p : pieces) {
    EXPECT_EQ(pwrite(fd, p.bytes.data(), p.bytes.size(), p.at),
              static_cast<ssize_t>(p.bytes.size()));
    content.replace(static_cast<size_t>(p.at), p.bytes.size(), p.bytes);
  }
  EXPECT_EQ(close(fd), 0);
  return content;
}

TEST_F(SafeCopyTest, SparseFileStaysSparse) {
  const off_t mib = off_t{1} << 20;
  // The pieces test the edges: one starts at offset 0, one at 3 MiB + 5 on no block boundary, and
  // "tail" fills the last 4 bytes. The other two cases end in a hole, where the size can't come
  // from the last write.
  struct Case {
    const char* name;
    off_t size;
    std::vector<Piece> pieces;
  } cases[] = {
      {"data at the start, in the middle and at the end",
       8 * mib,
       {{0, "head"},
        {3 * mib + 5, Pattern(10000, 'm')},
        {8 * mib - 4, "tail"}}},
      {"a hole at the end", 8 * mib, {{mib, "only"}}},
      {"nothing but a hole", 8 * mib, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = WriteSparse("src", c.size, c.pieces);
    unlink("dst");
    struct stat src {};
    ASSERT_EQ(stat("src", &src), 0);
    // st_blocks counts units of 512 bytes; if they cover the whole size, no hole was made and the
    // test would prove nothing.
    if (src.st_blocks * 512 >= c.size) {
      GTEST_SKIP() << "the file system of " << dir() << " has no holes";
    }
    bool ok = false;
    EXPECT_NE(Copy("dst", "src", &ok), "");
    EXPECT_TRUE(ok);
    struct stat dst {};
    ASSERT_EQ(stat("dst", &dst), 0);
    EXPECT_EQ(dst.st_size, c.size);
    EXPECT_LE(dst.st_blocks, src.st_blocks);
    // Compared inside EXPECT_TRUE so that a failure doesn't print 8 MiB.
    EXPECT_TRUE(ReadFile("dst") == content) << "content differs";
    // The comparison reads holes as zeros: the copy is current.
    EXPECT_EQ(Copy("dst", "src", &ok), "");
    EXPECT_TRUE(ok);
    EXPECT_TRUE(Leftovers().empty());
  }
}

TEST_F(SafeCopyTest, LinkAtDestinationIsReplacedNotFollowed) {
  WriteFile("target", "old target");
  MakeLink(Abs("target"), "dst");
  WriteFile("src", "new");
  Copy("dst", "src");
  struct stat st {};
  ASSERT_EQ(lstat("dst", &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadFile("target"), "old target");

  // A link to a file that is already current stays a link.
  WriteFile("target", "same");
  unlink("dst");
  MakeLink(Abs("target"), "dst");
  WriteFile("src", "same");
  // The comparison reads through the link, though a replacement would not.
  EXPECT_EQ(Copy("dst", "src"), "");
  ASSERT_EQ(lstat("dst", &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(SafeCopyTest, FailuresLeaveNothingBehind) {
  WriteFile("src", "content");
  MakeDir("dir");
  // Starts true, so a false afterwards must come from the copy.
  bool ok = true;
  // A directory at the destination: copied, announced, the rename fails.
  std::string out = Copy("dir", "src", &ok);
  EXPECT_FALSE(ok);
  EXPECT_NE(out.find("[OK]: safe copy"), std::string::npos);
  // The destination's directory is missing: nothing is created or printed.
  EXPECT_EQ(Copy("missing/dst", "src", &ok), "");
  EXPECT_FALSE(ok);
  // An unreadable package file is a failure, not "already current".
  EXPECT_EQ(Copy("dst", "no-such-src", &ok), "");
  EXPECT_FALSE(ok);
  EXPECT_NE(access("dst", F_OK), 0);
  EXPECT_TRUE(Leftovers().empty());
  // The list of temporary copies in the state must be emptied too, not just the disk.
  EXPECT_TRUE(state_.temps.pending.empty());
}

TEST_F(SafeCopyTest, TemporaryNameIsNeverFollowed) {
  // Links planted under every temporary name the next seconds can give must
  // not redirect the copy; the copy surely falls within them.
  WriteFile("victim", "keep");
  WriteFile("src", "new");
  const std::time_t start = std::time(nullptr);
  std::vector<std::string> planted;
  for (std::time_t t = start; t <= start + 5; ++t) {
    // Getnewfile is given the time, so the names of six seconds, start to start + 5, can be made
    // in advance.
    planted.push_back(apputil::Getnewfile(Abs("dst"), t));
    MakeLink(Abs("victim"), planted.back());
  }
  Copy("dst", "src");
  // A copy made later would have used a name with no link under it, and the checks below would
  // mean nothing.
  ASSERT_LE(std::time(nullptr), start + 5);
  EXPECT_EQ(ReadFile("victim"), "keep");
  EXPECT_EQ(ReadFile("dst"), "new");
  for (const std::string& link : planted) {
    unlink(link.c_str());
  }
}

}  // namespace

namespace {

// Every file installed or found current in full carries the digest of its
// bytes, taken as they pass; a sealed package's digest is taken as sealed.
TEST_F(SafeCopyTest, InstalledFilesCarryTheirDigest) {
  const off_t mib = off_t{1} << 20;
  struct Case {
    const char* name;
    std::string content;
    bool sparse;
  } cases[] = {
      {"empty", "", false},
      {"one read", "abc\n", false},
      {"many reads, a tail", Pattern(3 * mib + 17, 'b'), false},
      {"holes", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string content = c.content;
    if (c.sparse) {
      content = WriteSparse("src", 4 * mib, {{mib + 3, "x"}, {3 * mib, "y"}});
    } else {
      WriteFile("src", content);
    }
    unlink("dst");
    const std::string want = apputil::Sha256Hex(content);
    EXPECT_EQ(Install("dst", "src").sha256, want) << "written";
    // Found current by a full comparison: a copy of it, not the one written.
    ASSERT_EQ(rename(Abs("dst").c_str(), Abs("old").c_str()), 0);
    WriteFile("dst", content);
    EXPECT_EQ(Install("dst", "src").sha256, want) << "compared";
  }
  const std::string sealed(64, 'e');
  state_.sealed.entries = {apputil::PackageEntry{},
                           apputil::PackageEntry{Abs("dst").substr(1),
                                                 apputil::EntryKind::file,
                                                 0644, 4, sealed, ""}};
  for (const char* how : {"written", "compared"}) {
    SCOPED_TRACE(how);
    WriteFile("src", "abc\n");
    if (std::string(how) == "written") {
      unlink("dst");
    }
    EXPECT_EQ(Install("dst", "src").sha256, sealed);
  }
}

}  // namespace
