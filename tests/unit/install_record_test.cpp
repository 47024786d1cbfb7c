#include "installer/install_record.h"

#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include "installer/run_state.h"
#include "unit/run_state_dir.h"
#include "unit/test_util.h"

namespace {

using testutil::ReadFile;
using testutil::WriteFile;

class InstallRecordTest : public testutil::RunStateDir {};

// The bytes record_install_file appended for path; fails the test when the
// run stopped.
size_t Record(RunState& state, const std::string& path) {
  size_t appended = 99;
  Outcome recorded = record_install_file(state, path, appended);
  EXPECT_TRUE(recorded) << recorded.text();
  return appended;
}

constexpr char kWritten[] = "uninstall/demo.appctl-new";

// The old record stands, whole, until the run's own takes its place at the
// end: a power cut or a kill at any moment leaves one or the other.
TEST_F(InstallRecordTest, RunWritesItsRecordBesideTheOldOneUntilItEnds) {
  WriteFile("uninstall/demo", "/old/run\n");
  state_.skip_set = {"/etc/skip"};
  EXPECT_EQ(Record(state_, "/etc/skip"), 0u);
  // A skipped path is not the run's first record.
  EXPECT_FALSE(::access(Abs(kWritten).c_str(), F_OK) == 0);
  EXPECT_EQ(Record(state_, "/usr/bin/a "), 12u);
  EXPECT_EQ(Record(state_, "/usr/bin/b"), 11u);
  EXPECT_EQ(Record(state_, "/usr/bin/b"), 11u);
  close_install_record(state_);
  EXPECT_EQ(ReadFile("uninstall/demo"), "/old/run\n");
  EXPECT_EQ(ReadFile(kWritten), "/usr/bin/a \n/usr/bin/b\n/usr/bin/b\n");
  ASSERT_TRUE(finish_install_record(state_));
  EXPECT_EQ(ReadFile("uninstall/demo"),
            "/usr/bin/a \n/usr/bin/b\n/usr/bin/b\n");
  EXPECT_FALSE(::access(Abs(kWritten).c_str(), F_OK) == 0);
}

// A run that records what the record already holds leaves the file as it
// is (no rename, no flush); a run that records nothing leaves it too.
TEST_F(InstallRecordTest, SameOrNoRecordLeavesTheOldFileInPlace) {
  for (const bool records : {true, false}) {
    SCOPED_TRACE(records ? "the same lines" : "no line");
    WriteFile("uninstall/demo", "/a\n/b\n");
    struct stat before {};
    ASSERT_EQ(::stat(Abs("uninstall/demo").c_str(), &before), 0);
    state_.record = InstallRecord();
    if (records) {
      Record(state_, "/a");
      Record(state_, "/b");
    }
    ASSERT_TRUE(finish_install_record(state_));
    struct stat after {};
    ASSERT_EQ(::stat(Abs("uninstall/demo").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(ReadFile("uninstall/demo"), "/a\n/b\n");
    EXPECT_FALSE(::access(Abs(kWritten).c_str(), F_OK) == 0);
  }
}

TEST_F(InstallRecordTest, SkippedOnlyRunLeavesOldRecord) {
  WriteFile("uninstall/demo", "/old/run\n");
  state_.skip_set = {"/a"};
  EXPECT_EQ(Record(state_, "/a"), 0u);
  EXPECT_EQ(ReadFile("uninstall/demo"), "/old/run\n");
}

// A batch's lines written ahead, then its files taken in turn: what the
// record holds after each step. "next N" takes the Nth path's line,
// "withdraw" takes back the last one taken, "end" ends the batch.
struct AheadCase {
  const char* name;
  std::vector<const char*> steps;
  std::vector<std::string> want;  // the record after each step
};

TEST_F(InstallRecordTest, BatchLinesWrittenAheadAndCutBackToThePlacedFiles) {
  const std::vector<std::string> paths = {"/a", "/skip", "/b", "/c"};
  const std::string all = "/a\n/b\n/c\n";
  const AheadCase cases[] = {
      {"every file placed",
       {"next", "next", "next", "next", "end"},
       {all, all, all, all, all}},
      {"the run stops after the first: the others' lines go",
       {"next", "end"},
       {all, "/a\n"}},
      {"a file not placed takes its line and the later ones; those are "
       "recorded on their own in their turn",
       {"next", "next", "next", "withdraw", "next", "end"},
       {all, all, all, "/a\n", "/a\n/c\n", "/a\n/c\n"}},
      {"a skipped path has no line to withdraw",
       {"next", "next", "withdraw", "next", "next", "end"},
       {all, all, all, all, all, all}},
  };
  for (const AheadCase& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile("uninstall/demo", "/old/run\n");
    state_.record = InstallRecord();
    state_.skip_set = {"/skip"};
    std::vector<const std::string*> batch;
    for (const std::string& p : paths) {
      batch.push_back(&p);
    }
    RecordAhead ahead;
    ahead.write(state_, batch);
    EXPECT_EQ(ReadFile(kWritten), all);
    size_t taken = 0;
    size_t appended = 0;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const std::string step = c.steps[i];
      if (step == "next") {
        Outcome named = ahead.next(state_, paths[taken++], appended);
        EXPECT_TRUE(named) << named.text();
      } else if (step == "withdraw") {
        ahead.withdraw(state_, appended);
      } else {
        ahead.end(state_);
      }
      EXPECT_EQ(ReadFile(kWritten), c.want[i]) << "step " << i;
    }
    close_install_record(state_);
  }
}

TEST_F(InstallRecordTest, RecordThatCannotBeOpenedStopsTheRun) {
  state_.uninstall_dir = Abs("missing/");
  size_t appended = 99;
  Outcome recorded = record_install_file(state_, "/usr/bin/a", appended);
  EXPECT_FALSE(recorded);
  EXPECT_EQ(recorded.text(), "open " + Abs("missing/demo.appctl-new") +
                                 ": no such file or directory");
  EXPECT_EQ(appended, 0u);
}

}  // namespace
