#include "installer/previous_keep.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "apputil/apputil.h"
#include "apputil/previous.h"
#include "installer/run_state.h"
#include "unit/test_util.h"

namespace {

using apputil::PreviousEntry;
using testutil::MakeDir;
using testutil::MakeLink;
using testutil::ReadFile;
using testutil::WriteFile;

bool Present(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

class PreviousKeepTest : public testutil::TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    MakeDir("state");
    MakeDir("sys");
    MakeDir("version");
    state_.state_dir = Abs("state");
    state_.version_dir = Abs("version") + "/";
    state_.uninstall_dir = Abs("uninstall") + "/";
    state_.app_name = "demo";
  }
  std::string Area() const { return Abs("state/previous/demo"); }
  std::vector<PreviousEntry> Journal() const {
    std::vector<PreviousEntry> entries;
    std::ignore = apputil::ReadLines(
        Area() + "/journal", [&](std::string_view line) {
          auto e = apputil::ParsePreviousEntry(line);
          EXPECT_TRUE(e) << line;
          if (e) {
            entries.push_back(*e);
          }
        });
    return entries;
  }
  // Makes next a run of the same application after state_'s, as the next
  // process.
  void AsNextRun(RunState& next) const {
    next.state_dir = state_.state_dir;
    next.version_dir = state_.version_dir;
    next.uninstall_dir = state_.uninstall_dir;
    next.app_name = "demo";
  }
  // The space the area's kept entries hold, as the index counts it.
  int64_t KeptBytes() const {
    int64_t bytes = 0;
    for (const PreviousEntry& e : Journal()) {
      struct stat st {};
      if (lstat((Area() + "/" + e.slot).c_str(), &st) == 0 &&
          S_ISREG(st.st_mode)) {
        bytes += static_cast<int64_t>(st.st_blocks) * 512;
      }
    }
    return bytes;
  }
  RunState state_;
};

TEST_F(PreviousKeepTest, NothingReplacedMakesNoArea) {
  EXPECT_TRUE(keep_previous(state_, Abs("sys/new")));
  EXPECT_TRUE(keep_previous(state_, Abs("sys/anything"), /*absent=*/true));
  finish_previous(state_, ManifestWritten::yes);
  EXPECT_FALSE(Present(Abs("state/previous")));
}

TEST_F(PreviousKeepTest, ReplacedFilesAndLinksAreKeptByOneLink) {
  WriteFile(Abs("sys/tool"), "v1", 04755);
  MakeLink("tool", Abs("sys/current"));
  MakeDir("sys/empty");
  ASSERT_EQ(chmod(Abs("sys/empty").c_str(), 02710), 0);
  WriteFile(Abs("version/demo"), "");
  WriteFile(Abs("state/manifest-demo"), "old manifest");
  EXPECT_TRUE(keep_previous(state_, Abs("sys/tool")));
  // Nothing there: not noted.
  EXPECT_TRUE(keep_previous(state_, Abs("sys/new")));
  EXPECT_TRUE(keep_previous(state_, Abs("sys/current")));
  EXPECT_TRUE(keep_previous_dir(state_, Abs("sys/empty")));
  finish_previous(state_, ManifestWritten::yes);

  struct stat area {};
  ASSERT_EQ(lstat(Area().c_str(), &area), 0);
  EXPECT_EQ(area.st_mode & 07777, 0700u);
  const std::vector<PreviousEntry> journal = Journal();
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal[0].path, Abs("sys/tool"));
  EXPECT_EQ(journal[1].path, Abs("sys/current"));
  EXPECT_EQ(journal[2].kind, PreviousEntry::Kind::dir);
  // The directory comes back as it was.
  EXPECT_EQ(journal[2].mode, 02710u);
  EXPECT_EQ(journal[2].uid, getuid());
  EXPECT_EQ(journal[2].gid, getgid());
  struct stat kept {};
  struct stat tool {};
  ASSERT_EQ(lstat((Area() + "/" + journal[0].slot).c_str(), &kept), 0);
  ASSERT_EQ(lstat(Abs("sys/tool").c_str(), &tool), 0);
  EXPECT_EQ(kept.st_ino, tool.st_ino);  // a hard link, not a copy
  EXPECT_EQ(*apputil::ReadLink(Area() + "/" + journal[1].slot), "tool");
  EXPECT_EQ(ReadFile(Area() + "/manifest"), "old manifest");
  EXPECT_TRUE(Present(Area() + "/marker"));
  EXPECT_FALSE(Present(Area() + "/record"));  // there was none
  EXPECT_TRUE(apputil::PreviousBytes(state_.state_dir, "demo"));
}

TEST_F(PreviousKeepTest, ANewGenerationReplacesTheOldOne) {
  WriteFile(Abs("sys/a"), "a");
  EXPECT_TRUE(keep_previous(state_, Abs("sys/a")));
  finish_previous(state_, ManifestWritten::yes);
  RunState next;
  AsNextRun(next);
  continue_previous(next);  // a whole generation is not carried on
  WriteFile(Abs("sys/b"), "b");
  EXPECT_TRUE(keep_previous(next, Abs("sys/b")));
  // Killed before its end: no whole generation.
  EXPECT_FALSE(apputil::PreviousBytes(state_.state_dir, "demo"));
  ASSERT_EQ(Journal().size(), 1u);
  EXPECT_EQ(Journal()[0].path, Abs("sys/b"));
}

TEST_F(PreviousKeepTest, AChangingRunThatReplacedNothingDropsTheOldGeneration) {
  WriteFile(Abs("sys/a"), "a");
  EXPECT_TRUE(keep_previous(state_, Abs("sys/a")));
  finish_previous(state_, ManifestWritten::yes);
  RunState next;
  next.state_dir = state_.state_dir;
  next.app_name = "demo";
  note_previous_change(next);
  finish_previous(next, ManifestWritten::yes);
  EXPECT_FALSE(Present(Area()));
}

TEST_F(PreviousKeepTest, BeyondTheLimitNothingIsKept) {
  state_.previous_share = 0;
  WriteFile(Abs("sys/a"), "a");
  testing::internal::CaptureStdout();
  EXPECT_TRUE(keep_previous(state_, Abs("sys/a")));
  EXPECT_TRUE(keep_previous(state_, Abs("sys/a")));
  finish_previous(state_, ManifestWritten::yes);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("[Warning] the previous version of demo is not kept: "
                      "it would take more than 0 bytes (0% of the free space "
                      "of " + state_.state_dir + ")\n", 0), 0u) << out;
  EXPECT_FALSE(Present(Area()));
  EXPECT_EQ(ReadFile(Abs("sys/a")), "a");
}

// A run killed halfway left its journal, entries, record, marker and
// manifest but no index; the next run goes on with them.
TEST_F(PreviousKeepTest, AKilledRunsGenerationIsCarriedOnByTheNext) {
  MakeDir("uninstall");
  WriteFile(Abs("uninstall/demo"), "/sys/a\n");
  WriteFile(Abs("version/demo"), "");
  WriteFile(Abs("state/manifest-demo"), "v1 manifest");
  WriteFile(Abs("sys/a"), "v1 a");
  WriteFile(Abs("sys/b"), std::string(20000, 'b'));
  WriteFile(Abs("sys/c"), "v1 c");
  EXPECT_TRUE(keep_previous(state_, Abs("sys/a")));
  EXPECT_TRUE(keep_previous(state_, Abs("sys/b")));
  // Killed: a was replaced, an entry linked but never journaled, a journal
  // line cut short.
  WriteFile(Abs("sys/a.new"), "v2 a");
  ASSERT_EQ(rename(Abs("sys/a.new").c_str(), Abs("sys/a").c_str()), 0);
  WriteFile(Abs("uninstall/demo"), "/sys/a-v2\n");
  ASSERT_EQ(link(Abs("sys/c").c_str(), (Area() + "/7").c_str()), 0);
  {
    apputil::Fd j(open((Area() + "/journal").c_str(), O_WRONLY | O_APPEND));
    ASSERT_TRUE(j);
    ASSERT_TRUE(apputil::WriteAll(j.get(), "kept\t7\t" + Abs("sys"), "j"));
  }
  EXPECT_FALSE(apputil::PreviousBytes(state_.state_dir, "demo"));

  RunState next;
  AsNextRun(next);
  continue_previous(next);
  // a is named already: its first entry stays the old version.
  EXPECT_TRUE(keep_previous(next, Abs("sys/a")));
  EXPECT_TRUE(keep_previous(next, Abs("sys/c")));
  finish_previous(next, ManifestWritten::yes);

  const std::vector<PreviousEntry> journal = Journal();
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal[0].path, Abs("sys/a"));
  EXPECT_EQ(ReadFile(Area() + "/" + journal[0].slot), "v1 a");
  EXPECT_EQ(journal[1].path, Abs("sys/b"));
  EXPECT_EQ(journal[2].path, Abs("sys/c"));
  EXPECT_EQ(journal[2].slot, "8");  // past the entry never journaled
  EXPECT_TRUE(ReadFile(Area() + "/journal").ends_with("\n"));
  // The previous version's own files are the killed run's, not the rerun's.
  EXPECT_EQ(ReadFile(Area() + "/record"), "/sys/a\n");
  EXPECT_EQ(ReadFile(Area() + "/manifest"), "v1 manifest");
  // The bytes counted are those already kept and the new ones, the entry
  // never journaled too.
  struct stat orphan {};
  ASSERT_EQ(lstat((Area() + "/7").c_str(), &orphan), 0);
  EXPECT_EQ(apputil::PreviousBytes(state_.state_dir, "demo"),
            KeptBytes() + orphan.st_blocks * 512);
  EXPECT_GT(KeptBytes(), 20000);
}

TEST_F(PreviousKeepTest, WhatWasKeptBeforeAKillCountsTowardTheLimit) {
  WriteFile(Abs("sys/a"), std::string(20000, 'a'));
  EXPECT_TRUE(keep_previous(state_, Abs("sys/a")));
  RunState next;
  AsNextRun(next);
  next.previous_share = 0;
  testing::internal::CaptureStdout();
  continue_previous(next);
  WriteFile(Abs("sys/b"), "b");
  EXPECT_TRUE(keep_previous(next, Abs("sys/b")));
  finish_previous(next, ManifestWritten::yes);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("[Warning] the previous version of demo is not kept: "
                      "it would take more than 0 bytes",
                      0),
            0u)
      << out;
  EXPECT_FALSE(Present(Area()));
}

// The disk fills up once the generation holds something (here writes past
// the journal's end fail): the path that cannot be kept is refused, to be
// left as it is, the journal keeps whole lines only, and the generation is
// still made whole at the end.
TEST_F(PreviousKeepTest, WhatCannotBeKeptIsRefusedAndTheGenerationStaysWhole) {
  // A journal longer than the message below, which stdout's capture
  // writes to a file too.
  const std::string a = Abs("sys/" + std::string(200, 'a'));
  WriteFile(a, "a");
  WriteFile(Abs("sys/b"), "b");
  EXPECT_TRUE(keep_previous(state_, a));
  struct stat journal {};
  ASSERT_EQ(lstat((Area() + "/journal").c_str(), &journal), 0);
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit full = saved;
  full.rlim_cur = static_cast<rlim_t>(journal.st_size) + 10;
  auto* handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &full), 0);
  testing::internal::CaptureStdout();
  apputil::Status kept = keep_previous(state_, Abs("sys/b"));
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  signal(SIGXFSZ, handler);

  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().err, EFBIG);
  EXPECT_EQ(out.rfind("[Error] can't keep the previous version of " +
                          Abs("sys/b") + ": ",
                      0),
            0u)
      << out;
  finish_previous(state_, ManifestWritten::yes);
  const std::vector<PreviousEntry> journaled = Journal();
  ASSERT_EQ(journaled.size(), 1u);
  EXPECT_EQ(journaled[0].path, a);
  EXPECT_EQ(ReadFile(Area() + "/journal").size(),
            static_cast<size_t>(journal.st_size));
  EXPECT_FALSE(Present(Area() + "/1"));  // the entry it could not journal
  EXPECT_TRUE(apputil::PreviousBytes(state_.state_dir, "demo"));
}

// Killed while it began: nothing was replaced yet, and the next run begins
// afresh.
TEST_F(PreviousKeepTest, AnAreaWithoutAJournalIsBegunAgain) {
  MakeDir("state/previous", 0700);
  MakeDir("state/previous/demo", 0700);
  WriteFile(Area() + "/0", "stale");
  WriteFile(Area() + "/record", "stale record");
  continue_previous(state_);
  WriteFile(Abs("sys/a"), "a");
  EXPECT_TRUE(keep_previous(state_, Abs("sys/a")));
  finish_previous(state_, ManifestWritten::yes);
  const std::vector<PreviousEntry> journal = Journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(ReadFile(Area() + "/" + journal[0].slot), "a");
  EXPECT_FALSE(Present(Area() + "/record"));
}

// Another user's directory on the way to a kept path is swapped for a link
// to root's files after the caller took hold of it: what is kept is the file
// in the held directory, with its own owner and mode. Reached by its whole
// path, the user's link is not followed and nothing is kept.
TEST_F(PreviousKeepTest, WhatIsKeptIsTheFileInTheHeldDirectory) {
  MakeDir("secret", 0700);
  WriteFile(Abs("secret/conf"), "root only", 0600);
  MakeDir("sys/home");
  MakeDir("sys/home/sub");
  WriteFile(Abs("sys/home/sub/conf"), "the user's");
  ASSERT_EQ(lchown(Abs("sys/home").c_str(), 4321, 4321), 0);
  ASSERT_EQ(lchown(Abs("sys/home/sub").c_str(), 4321, 4321), 0);
  ASSERT_EQ(lchown(Abs("sys/home/sub/conf").c_str(), 4321, 4321), 0);
  apputil::Fd held(open(Abs("sys/home/sub").c_str(),
                        O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(held);
  ASSERT_EQ(rename(Abs("sys/home/sub").c_str(), Abs("sys/home/real").c_str()),
            0);
  MakeLink(Abs("secret"), Abs("sys/home/sub"));
  ASSERT_EQ(lchown(Abs("sys/home/sub").c_str(), 4321, 4321), 0);

  EXPECT_TRUE(
      keep_previous(state_, held.get(), "conf", Abs("sys/home/sub/conf")));
  apputil::Status walked = keep_previous(state_, Abs("sys/home/sub/conf"));
  EXPECT_FALSE(walked);
  EXPECT_EQ(walked.error().err, ELOOP);
  finish_previous(state_, ManifestWritten::yes);

  const std::vector<PreviousEntry> journal = Journal();
  ASSERT_EQ(journal.size(), 1u);
  const std::string kept = Area() + "/" + journal[0].slot;
  EXPECT_EQ(ReadFile(kept), "the user's");
  struct stat st {};
  ASSERT_EQ(lstat(kept.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // The kept file is the user's to read: only the area's directories, each
  // root's alone, keep others from it.
  for (const std::string& dir : {Abs("state/previous"), Area()}) {
    ASSERT_EQ(lstat(dir.c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_uid, 0u) << dir;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
  }
}

// A state directory on another file system: the old file is copied, from
// the file opened once, with that file's owner, mode and times.
TEST_F(PreviousKeepTest, ACopyHasTheStatusOfTheFileItWasTakenFrom) {
  char other[] = "/dev/shm/previous-keep-XXXXXX";
  ASSERT_NE(mkdtemp(other), nullptr);
  state_.state_dir = other;
  WriteFile(Abs("sys/data"), "old data", 02750);
  ASSERT_EQ(lchown(Abs("sys/data").c_str(), 4321, 5432), 0);
  ASSERT_EQ(chmod(Abs("sys/data").c_str(), 02750), 0);
  const struct timespec times[2] = {{1000000000, 0}, {1200000000, 5}};
  ASSERT_EQ(utimensat(AT_FDCWD, Abs("sys/data").c_str(), times, 0), 0);
  EXPECT_TRUE(keep_previous(state_, Abs("sys/data")));
  finish_previous(state_, ManifestWritten::yes);
  const std::string area = std::string(other) + "/previous/demo";
  struct stat kept {};
  struct stat data {};
  ASSERT_EQ(lstat((area + "/0").c_str(), &kept), 0);
  ASSERT_EQ(lstat(Abs("sys/data").c_str(), &data), 0);
  EXPECT_NE(kept.st_dev, data.st_dev);
  EXPECT_EQ(ReadFile(area + "/0"), "old data");
  EXPECT_EQ(kept.st_uid, 4321u);
  EXPECT_EQ(kept.st_gid, 5432u);
  EXPECT_EQ(kept.st_mode & 07777, 02750u);
  EXPECT_EQ(kept.st_mtim.tv_sec, 1200000000);
  EXPECT_TRUE(apputil::RemoveTree(other));
}

// A run that replaced a file and then saw it put back as it was (the back
// list's configuration, restored), made nothing, and so replaced nothing in
// the end: the generation before it stays the previous version. A run that
// did replace something keeps a generation of its own.
TEST_F(PreviousKeepTest, ARunThatReplacedNothingInTheEndKeepsTheOlderGeneration) {
  struct Case {
    const char* name;
    const char* put_back;  // what the configuration holds at the end
    bool makes;            // the run made a path where none stood
    bool older;            // the older generation is the previous version
  };
  const Case cases[] = {
      {"put back as it was", "edited", false, true},
      {"put back as it was, a path made", "edited", true, false},
      {"left as the package has it", "package's", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(apputil::RemoveTree(Abs("state/previous")));
    WriteFile(Abs("sys/run"), "v1");
    WriteFile(Abs("sys/conf"), "edited");
    RunState first;
    AsNextRun(first);
    EXPECT_TRUE(keep_previous(first, Abs("sys/run")));
    finish_previous(first, ManifestWritten::yes);
    ASSERT_EQ(Journal().size(), 1u);

    RunState next;
    AsNextRun(next);
    continue_previous(next);
    EXPECT_TRUE(keep_previous(next, Abs("sys/conf")));
    WriteFile(Abs("sys/conf.new"), "package's");
    ASSERT_EQ(rename(Abs("sys/conf.new").c_str(), Abs("sys/conf").c_str()), 0);
    note_previous_change(next);
    if (c.makes) {
      EXPECT_TRUE(keep_previous(next, Abs("sys/new"), /*absent=*/true));
      note_previous_change(next);
    }
    // The restore writes a file of its own and renames it into place.
    WriteFile(Abs("sys/conf.new"), c.put_back);
    ASSERT_EQ(rename(Abs("sys/conf.new").c_str(), Abs("sys/conf").c_str()), 0);
    finish_previous(next, ManifestWritten::yes);

    const std::vector<PreviousEntry> journal = Journal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].path, Abs(c.older ? "sys/run" : "sys/conf"));
    EXPECT_TRUE(apputil::PreviousBytes(state_.state_dir, "demo"));
    EXPECT_FALSE(Present(Abs("state/previous/.demo.older")));
  }
}

// A run killed while the older generation waited aside; the next run
// settles it before anything is replaced, whatever the moment of the kill.
TEST_F(PreviousKeepTest, AnOlderGenerationLeftAsideIsSettledByTheNextRun) {
  struct Case {
    const char* name;
    bool area;          // the killed run's area is there
    bool journal;       // with a journal
    bool index;         // and whole
    const char* after;  // the journal's path once the next run ended
  };
  const Case cases[] = {
      {"killed before it kept anything", true, false, false, "sys/run"},
      {"killed while it kept, its paths put back", true, true, false,
       "sys/run"},
      {"killed once it was whole", true, true, true, "sys/conf"},
      {"its area forgotten since", false, false, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(apputil::RemoveTree(Abs("state/previous")));
    WriteFile(Abs("sys/run"), "v1");
    WriteFile(Abs("sys/conf"), "edited");
    RunState first;
    AsNextRun(first);
    EXPECT_TRUE(keep_previous(first, Abs("sys/run")));
    finish_previous(first, ManifestWritten::yes);
    // What the killed run left: its generation, the older one aside.
    const std::string aside = Abs("state/previous/.demo.older");
    ASSERT_EQ(rename(Area().c_str(), aside.c_str()), 0);
    if (c.area) {
      MakeDir("state/previous/demo", 0700);
    }
    if (c.journal) {
      ASSERT_EQ(link(Abs("sys/conf").c_str(), (Area() + "/0").c_str()), 0);
      WriteFile(Area() + "/journal",
                apputil::FormatPreviousEntry(
                    {PreviousEntry::Kind::kept, "0", Abs("sys/conf")}),
                0600);
    }
    if (c.index) {
      WriteFile(Area() + "/index", apputil::FormatPreviousIndex(4096), 0600);
    }
    RunState next;
    AsNextRun(next);
    continue_previous(next);
    finish_previous(next, ManifestWritten::yes);
    EXPECT_FALSE(Present(aside));
    if (c.after == nullptr) {
      EXPECT_FALSE(Present(Area()));
      continue;
    }
    const std::vector<PreviousEntry> journal = Journal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].path, Abs(c.after));
    EXPECT_TRUE(apputil::PreviousBytes(state_.state_dir, "demo"));
  }
}

// Only lines ended by "\n" are entries: a line cut short never reads as a
// shorter path, and a line too long for any path is passed over.
TEST_F(PreviousKeepTest, TheJournalReaderTakesWholeLinesOnly) {
  const std::string whole = "kept\t1\t/usr/bin/tool\n";
  const std::string long_line = "kept\t2\t/" + std::string(70000, 'x') + "\n";
  const std::string after = "dir\t-\t/usr/share/empty\n";
  struct Case {
    std::string text;
    std::vector<std::string> paths;
    size_t whole;
  };
  const Case cases[] = {
      {whole + "kept\t3\t/usr/bin/to", {"/usr/bin/tool"}, whole.size()},
      {whole + "kept\t3\t/usr/bin/tool", {"/usr/bin/tool"}, whole.size()},
      {whole + long_line + after,
       {"/usr/bin/tool", "/usr/share/empty"},
       whole.size() + long_line.size() + after.size()},
      {"", {}, 0},
  };
  for (const Case& c : cases) {
    WriteFile(Abs("journal"), c.text);
    std::vector<std::string> paths;
    auto read = apputil::ReadPreviousJournal(
        Abs("journal"),
        [&](const PreviousEntry& e) { paths.push_back(e.path); });
    ASSERT_TRUE(read) << c.text.substr(0, 40);
    EXPECT_EQ(paths, c.paths) << c.text.substr(0, 40);
    EXPECT_EQ(*read, static_cast<int64_t>(c.whole)) << c.text.substr(0, 40);
  }
}

TEST_F(PreviousKeepTest, JournalLinesReadBack) {
  const PreviousEntry kept{PreviousEntry::Kind::kept, "12", "/a\tb\nc\\"};
  PreviousEntry dir{PreviousEntry::Kind::dir, "", "/d"};
  dir.mode = 02750;
  dir.uid = 1234;
  dir.gid = 4294967294u;
  for (const PreviousEntry& e : {kept, dir}) {
    std::string line = apputil::FormatPreviousEntry(e);
    line.pop_back();
    auto back = apputil::ParsePreviousEntry(line);
    ASSERT_TRUE(back) << line;
    EXPECT_EQ(back->path, e.path);
    EXPECT_EQ(back->slot, e.slot);
    EXPECT_EQ(back->mode, e.mode);
    EXPECT_EQ(back->uid, e.uid);
    EXPECT_EQ(back->gid, e.gid);
  }
  // An area kept by an older installer has no status for its directories.
  auto older = apputil::ParsePreviousEntry("dir\t-\t/d");
  ASSERT_TRUE(older);
  EXPECT_EQ(older->mode, 0755u);
  EXPECT_EQ(older->uid, 0u);
  EXPECT_EQ(older->gid, 0u);
  for (const char* bad :
       {"kept\t\t/a", "kept\tx\t/a", "dir\t1\t/a", "dir\t0755:0\t/a",
        "dir\t10000:0:0\t/a", "dir\t0755:x:0\t/a", "dir\t0755:0:4294967296\t/a",
        "dir\t0755:0:0:0\t/a", "kept\t1\trelative", "moved\t1\t/a",
        "kept\t1"}) {
    EXPECT_FALSE(apputil::ParsePreviousEntry(bad)) << bad;
  }
  EXPECT_EQ(apputil::ParsePreviousIndex(apputil::FormatPreviousIndex(4096)),
            4096);
  EXPECT_FALSE(apputil::ParsePreviousIndex("installapp-previous\t2\t1\n"));
}

}  // namespace
