#include "installer/records.h"

#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include "installer/run_state.h"
#include "unit/test_util.h"

namespace {

using testutil::MakeDir;
using testutil::MakeLink;
using testutil::ReadFile;
using testutil::WriteFile;

TEST(ProgressDocument, KeysInOrderWithoutWhiteSpace) {
  Loger loger;
  loger.Now = 3;
  loger.Total = 12;
  loger.Step = "update sys app";
  EXPECT_EQ(progress_document(loger),
            "{\"now\":3,\"total\":12,\"complete\":0,\"reboot\":0,"
            "\"error\":\"\",\"step\":\"update sys app\",\"description\":\"\"}");
}

TEST(ProgressDocument, StringsAreEscaped) {
  Loger loger;
  loger.Error = "a\"b\\c\n<&>\x01\xe2\x80\xa8";
  EXPECT_NE(progress_document(loger).find(
                "\"error\":\"a\\\"b\\\\c\\n\\u003c\\u0026\\u003e\\u0001"
                "\\u2028\""),
            std::string::npos);
}

class RecordsTest : public testutil::TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    MakeDir("stage");
    MakeDir("uninstall");
    state_.staging_dir = Abs("stage");
    state_.state_dir = Abs("stage");
    state_.uninstall_dir = Abs("uninstall/");
    state_.app_name = "demo";
    state_.json_path = Abs("stage/json-demo");
  }
  RunState state_;
};

TEST_F(RecordsTest, ProgressFileHoldsTheDocumentWithoutNewline) {
  state_.loger.Total = 5;
  testing::internal::CaptureStdout();
  write_json_tofile(state_);
  std::string out = testing::internal::GetCapturedStdout();
  std::string doc = progress_document(state_.loger);
  EXPECT_EQ(out, doc + " \n");
  EXPECT_EQ(ReadFile("stage/json-demo"), doc);
  struct stat st {};
  ASSERT_EQ(stat("stage/json-demo", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // Only the progress file itself is left in the staging directory.
  EXPECT_NE(access("stage/.json-demo", F_OK), 0);
}

TEST_F(RecordsTest, ProgressFileIsNeverWrittenThroughALink) {
  WriteFile("victim", "keep");
  MakeLink(Abs("victim"), "stage/json-demo");
  MakeLink(Abs("victim"), "stage/.json-demo");
  testing::internal::CaptureStdout();
  write_json_tofile(state_);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(ReadFile("victim"), "keep");
  EXPECT_EQ(ReadFile("stage/json-demo"), progress_document(state_.loger));
}

TEST_F(RecordsTest, ThrottledDocumentsReachTheFileOnFlush) {
  testing::internal::CaptureStdout();
  write_json_tofile(state_);
  state_.loger.Now = 1;
  write_json_tofile(state_, Publish::throttled);
  state_.loger.Now = 2;
  write_json_tofile(state_, Publish::throttled);
  std::string out = testing::internal::GetCapturedStdout();
  // Every document is printed; the file may lag until the flush.
  EXPECT_NE(out.find("{\"now\":2,"), std::string::npos);
  flush_progress_file(state_);
  EXPECT_EQ(ReadFile("stage/json-demo"), progress_document(state_.loger));
}

// A document that cannot be stored leaves a poller with an older one: the
// first such failure is said and counted, so that the run cannot end as if
// all was done; the document is printed all the same.
TEST_F(RecordsTest, DocumentThatCannotBeStoredIsAFailureSaidOnce) {
  state_.json_path = Abs("nowhere/json-demo");
  state_.staging_dir = Abs("nowhere");
  testing::internal::CaptureStdout();
  write_json_tofile(state_);
  write_json_tofile(state_);
  const std::string doc = progress_document(state_.loger) + " \n";
  const std::string failure = "can't store the progress file " +
                              Abs("nowhere/json-demo") +
                              ": no such file or directory";
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            doc + "[Error] " + failure + "\n" + doc);
  EXPECT_EQ(state_.failures.count, 1);
  EXPECT_EQ(state_.failures.first, failure);
}

// The bytes record_install_file appended for path; fails the test when the
// run stopped.
size_t Record(RunState& state, const std::string& path) {
  size_t appended = 99;
  Outcome recorded = record_install_file(state, path, appended);
  EXPECT_TRUE(recorded) << recorded.text();
  return appended;
}

TEST_F(RecordsTest, InstallRecordEmptiedAtFirstRecordAndHonoursSkipList) {
  WriteFile("uninstall/demo", "/old/run\n");
  state_.skip_set = {"/etc/skip"};
  EXPECT_EQ(Record(state_, "/etc/skip"), 0u);
  // A skipped path is not the run's first record.
  EXPECT_EQ(ReadFile("uninstall/demo"), "/old/run\n");
  EXPECT_EQ(Record(state_, "/usr/bin/a "), 12u);
  EXPECT_EQ(Record(state_, "/usr/bin/b"), 11u);
  EXPECT_EQ(Record(state_, "/usr/bin/b"), 11u);
  EXPECT_EQ(ReadFile("uninstall/demo"),
            "/usr/bin/a \n/usr/bin/b\n/usr/bin/b\n");
}

TEST_F(RecordsTest, SkippedOnlyRunLeavesOldRecord) {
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

TEST_F(RecordsTest, BatchLinesWrittenAheadAndCutBackToThePlacedFiles) {
  const std::vector<std::string> paths = {"/a", "/skip", "/b", "/c"};
  const std::string all = "/a\n/b\n/c\n";
  const AheadCase cases[] = {
      {"every file placed", {"next", "next", "next", "next", "end"},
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
    EXPECT_EQ(ReadFile("uninstall/demo"), all);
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
      EXPECT_EQ(ReadFile("uninstall/demo"), c.want[i]) << "step " << i;
    }
    close_install_record(state_);
  }
}

TEST(FailureSummary, CountsAndNamesTheFirst) {
  RunState state;
  EXPECT_EQ(failure_summary(state.failures), "");
  note_failure(state.failures,
               "can't update /p/a -> /a: no space left on device");
  EXPECT_EQ(failure_summary(state.failures),
            "1 failure; first: can't update /p/a -> /a: no space left on "
            "device");
  note_failure(state.failures, "exec /p/install.sh: exit status 3");
  note_failure(state.failures,
               "can't restore /t/x.bz2: tar exited with status 2");
  EXPECT_EQ(failure_summary(state.failures),
            "3 failures; first: can't update /p/a -> /a: no space left on "
            "device");
}

TEST_F(RecordsTest, RecordThatCannotBeOpenedStopsTheRun) {
  state_.uninstall_dir = Abs("missing/");
  size_t appended = 99;
  Outcome recorded = record_install_file(state_, "/usr/bin/a", appended);
  EXPECT_FALSE(recorded);
  EXPECT_EQ(recorded.text(),
            "open " + Abs("missing/demo") + ": no such file or directory");
  EXPECT_EQ(appended, 0u);
}

// Ending a stopped run: the pending temporary copies go, the message is
// timestamped on standard error, and a program showing the progress learns
// why the run ended, but only from a staging directory this run owns.
TEST_F(RecordsTest, StoppedRunEndsWithItsMessage) {
  for (bool ready : {false, true}) {
    SCOPED_TRACE(ready);
    WriteFile("tmp-copy", "partial");
    state_.temps.pending = {Abs("tmp-copy")};
    state_.progress.ours = ready;
    state_.loger.Total = 4;
    state_.loger.Step = "update sys app";
    testing::internal::CaptureStderr();
    EXPECT_EQ(end_stopped_run(state_, Outcome::Stop("open /x: no reason")),
              kExitFatal);
    EXPECT_TRUE(testing::Matches(testing::MatchesRegex(
        "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
        "open /x: no reason\n"))(testing::internal::GetCapturedStderr()));
    EXPECT_NE(access("tmp-copy", F_OK), 0);
    Loger want;
    want.Total = 4;
    want.Step = "update sys app";
    want.Error = "open /x: no reason";
    if (ready) {
      EXPECT_EQ(ReadFile("stage/json-demo"), progress_document(want));
    } else {
      EXPECT_NE(access("stage/json-demo", F_OK), 0);
    }
  }
}

}  // namespace
