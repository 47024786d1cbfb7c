#include "installer/temps.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "installer/run_state.h"
#include "unit/test_util.h"

namespace {

using testutil::MakeDir;
using testutil::MakeLink;
using testutil::WriteFile;

bool Present(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

class TempsTest : public testutil::TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    MakeDir("stage");
    state_.staging_dir = Abs("stage");
    state_.state_dir = Abs("stage");
    state_.app_name = "demo";
  }
  RunState state_;
};

TEST_F(TempsTest, SiblingNamesFitTheFileSystem) {
  std::string dst = Abs("tool");
  std::string tmp = temp_sibling(dst);
  EXPECT_EQ(tmp.substr(0, dst.size() + 1), dst + "-");
  EXPECT_EQ(tmp.size(), dst.size() + 15);

  // A name of the longest length leaves no room for the timestamp: its
  // head, a digest of the whole name and the timestamp take its place.
  std::string longest(NAME_MAX, 'n');
  std::string a = temp_sibling(Abs(longest));
  std::string b = temp_sibling(Abs(longest.substr(1) + "m"));
  EXPECT_EQ(apputil::LastElement(a).size(), size_t{NAME_MAX});
  EXPECT_NE(apputil::LastElement(a).substr(0, NAME_MAX - 15),
            apputil::LastElement(b).substr(0, NAME_MAX - 15));
  WriteFile(a, "fits");
}

TEST_F(TempsTest, NextRunRemovesWhatAKilledRunLeft) {
  MakeDir("sys");
  std::string tmp = temp_sibling(Abs("sys/tool"));
  std::string stamp = tmp.substr(tmp.size() - 15);
  std::ignore = add_pending_temp(state_, tmp);
  WriteFile(tmp, "partial");
  MakeLink("target", Abs("sys/lib.so" + stamp));
  // Same stamp but a directory; another second; an ordinary file.
  MakeDir("sys/dir" + stamp);
  WriteFile(Abs("sys/tool-19990101000000"), "other second");
  WriteFile(Abs("sys/tool"), "installed");
  // The killed run never closed its journal.
  state_.temps.journal = apputil::Fd();

  RunState next;
  next.staging_dir = state_.staging_dir;
  next.state_dir = state_.state_dir;
  next.app_name = "demo";
  remove_interrupted_temps(next);
  EXPECT_FALSE(Present(tmp));
  EXPECT_FALSE(Present(Abs("sys/lib.so" + stamp)));
  EXPECT_TRUE(Present(Abs("sys/dir" + stamp)));
  EXPECT_TRUE(Present(Abs("sys/tool-19990101000000")));
  EXPECT_TRUE(Present(Abs("sys/tool")));
  EXPECT_FALSE(Present(Abs("stage/.temps-demo")));
}

// After a run that left its journal (which a power cut may have cut short),
// the temporary copies of the package's entries go from every directory the
// mirror passes, whatever their second; nothing else does.
TEST_F(TempsTest,
       AfterAnInterruptedRunTheEntriesTemporariesGoWithoutTheirLines) {
  MakeDir("sys");
  const std::string longest(NAME_MAX, 'n');
  struct Case {
    std::string name;
    bool goes;
  } cases[] = {
      {"tool-20260102030405", true},
      {"lib.so-19990101000000", true},  // a link
      {apputil::LastElement(temp_sibling(Abs("sys/" + longest))), true},
      {"tool", false},                  // the entry itself
      {"tool-2026010203040", false},    // not fourteen digits
      {"other-20260102030405", false},  // no entry of that name
      {"dir-20260102030405", false},    // a directory
      {"mine-20260102030405", false},   // another user's
  };
  for (const Case& c : cases) {
    if (c.name.starts_with("lib.so")) {
      MakeLink("target", Abs("sys/" + c.name));
    } else if (c.name.starts_with("dir")) {
      MakeDir("sys/" + c.name);
    } else {
      WriteFile(Abs("sys/" + c.name), "left");
    }
  }
  ASSERT_EQ(::lchown(Abs("sys/mine-20260102030405").c_str(), 1, 1), 0);
  const std::vector<std::string> entries = {"tool", "lib.so", "dir", "mine",
                                            longest};
  apputil::Fd dir(::open(Abs("sys").c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(dir);
  // Without a journal left, nothing is searched for.
  remove_lost_temps(state_, dir.get(), entries);
  EXPECT_TRUE(Present(Abs("sys/tool-20260102030405")));
  WriteFile(journal_path(state_), "");
  remove_interrupted_temps(state_);
  remove_lost_temps(state_, dir.get(), entries);
  for (const Case& c : cases) {
    EXPECT_EQ(Present(Abs("sys/" + c.name)), !c.goes) << c.name;
  }
}

TEST_F(TempsTest, JournalLinesNameTheDirectoryAndSecond) {
  // The journal is read back by the next run, which removes the copies of
  // each directory and second it names.
  const struct {
    const char* tmp;
    const char* line;
  } cases[] = {
      {"/usr/bin/tool-20261215081132", "/usr/bin/-20261215081132\n"},
      {"/lib-20261215081132", "//-20261215081132\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmp);
    RunState state;
    state.staging_dir = Abs("stage");
    state.state_dir = Abs("stage");
    state.app_name = "line";
    std::ignore = add_pending_temp(state, c.tmp);
    state.temps.journal = apputil::Fd();
    EXPECT_EQ(testutil::ReadFile("stage/temps-line"), c.line);
    unlink(Abs("stage/temps-line").c_str());
  }
}

TEST_F(TempsTest, PendingCopiesAreRemovedButSettledOnesStay) {
  std::string kept = Abs("kept-20261215000000");
  std::string dropped = Abs("dropped-20261215000000");
  size_t slot = add_pending_temp(state_, kept);
  std::ignore = add_pending_temp(state_, dropped);
  WriteFile(kept, "renamed into place meanwhile");
  WriteFile(dropped, "partial");
  settle_pending_temp(state_, slot);
  remove_pending_temps(state_);
  EXPECT_TRUE(Present(kept));
  EXPECT_FALSE(Present(dropped));
  EXPECT_TRUE(state_.temps.pending.empty());
}

// The walk stages the next batch while the committer finishes one: ending
// that batch keeps the next batch's copies pending, and their journal lines.
TEST_F(TempsTest, EndingABatchKeepsTheNextBatchPending) {
  MakeDir("a");
  MakeDir("b");
  std::string committed = Abs("a/tool-20261215000000");
  std::string staged = Abs("b/tool-20261215000000");
  size_t first = add_pending_temp(state_, committed);
  std::ignore = add_pending_temp(state_, staged);
  WriteFile(committed, "renamed into place meanwhile");
  WriteFile(staged, "waiting for its batch");
  settle_pending_temp(state_, first);
  end_pending_batch(state_);
  EXPECT_EQ(testutil::ReadFile("stage/temps-demo"),
            Abs("a") + "/-20261215000000\n" + Abs("b") + "/-20261215000000\n");

  // Slots stay valid across batches; a later stop removes what is left.
  std::string later = Abs("a/lib-20261215000001");
  size_t last = add_pending_temp(state_, later);
  WriteFile(later, "placed");
  settle_pending_temp(state_, last);
  remove_pending_temps(state_);
  EXPECT_TRUE(Present(committed));
  EXPECT_FALSE(Present(staged));
  EXPECT_TRUE(Present(later));
  EXPECT_TRUE(state_.temps.pending.empty());
  EXPECT_EQ(testutil::ReadFile("stage/temps-demo"), "");
}

}  // namespace
