#include "records.h"

#include <sys/stat.h>
#include <unistd.h>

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

TEST_F(RecordsTest, MissingStagingDirectoryIsSilent) {
  state_.json_path = Abs("nowhere/json-demo");
  state_.staging_dir = Abs("nowhere");
  testing::internal::CaptureStdout();
  write_json_tofile(state_);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            progress_document(state_.loger) + " \n");
}

TEST_F(RecordsTest, InstallRecordEmptiedAtFirstRecordAndHonoursSkipList) {
  WriteFile("uninstall/demo", "/old/run\n");
  state_.skip_set = {"/etc/skip"};
  EXPECT_EQ(record_install_file(state_, "/etc/skip"), 0u);
  // A skipped path is not the run's first record.
  EXPECT_EQ(ReadFile("uninstall/demo"), "/old/run\n");
  EXPECT_EQ(record_install_file(state_, "/usr/bin/a "), 12u);
  EXPECT_EQ(record_install_file(state_, "/usr/bin/b"), 11u);
  EXPECT_EQ(record_install_file(state_, "/usr/bin/b"), 11u);
  EXPECT_EQ(ReadFile("uninstall/demo"),
            "/usr/bin/a \n/usr/bin/b\n/usr/bin/b\n");
}

TEST_F(RecordsTest, SkippedOnlyRunLeavesOldRecord) {
  WriteFile("uninstall/demo", "/old/run\n");
  state_.skip_set = {"/a"};
  EXPECT_EQ(record_install_file(state_, "/a"), 0u);
  EXPECT_EQ(ReadFile("uninstall/demo"), "/old/run\n");
}

TEST(FailureSummary, CountsAndNamesTheFirst) {
  RunState state;
  EXPECT_EQ(failure_summary(state), "");
  note_failure(state, "can't update /p/a -> /a: no space left on device");
  EXPECT_EQ(failure_summary(state),
            "1 failure; first: can't update /p/a -> /a: no space left on "
            "device");
  note_failure(state, "exec /p/install.sh: exit status 3");
  note_failure(state, "can't restore /t/x.bz2: tar exited with status 2");
  EXPECT_EQ(failure_summary(state),
            "3 failures; first: can't update /p/a -> /a: no space left on "
            "device");
}

using RecordsDeathTest = RecordsTest;

TEST_F(RecordsDeathTest, MissingRecordDirectoryIsFatal) {
  state_.uninstall_dir = Abs("missing/");
  std::string want =
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
      "open " +
      Abs("missing/demo") + ": no such file or directory\n$";
  EXPECT_EXIT(record_install_file(state_, "/usr/bin/a"),
              testing::ExitedWithCode(1), want);
}

// A program showing the progress learns why the run ended, but only from a
// staging directory that was found safe.
TEST_F(RecordsDeathTest, FatalStopLeavesItsMessageInTheProgressFile) {
  state_.uninstall_dir = Abs("missing/");
  state_.loger.Total = 4;
  state_.loger.Step = "update sys app";
  EXPECT_EXIT(record_install_file(state_, "/usr/bin/a"),
              testing::ExitedWithCode(1), "");
  EXPECT_NE(access("stage/json-demo", F_OK), 0);

  state_.staging_ready = true;
  EXPECT_EXIT(record_install_file(state_, "/usr/bin/a"),
              testing::ExitedWithCode(1), "");
  Loger want;
  want.Total = 4;
  want.Step = "update sys app";
  want.Error = "open " + Abs("missing/demo") + ": no such file or directory";
  EXPECT_EQ(ReadFile("stage/json-demo"), progress_document(want));
}

TEST_F(RecordsDeathTest, FatalStopRemovesPendingTemporaryCopies) {
  WriteFile("tmp-copy", "partial");
  state_.pending_temps = {Abs("tmp-copy")};
  state_.uninstall_dir = Abs("missing/");
  EXPECT_EXIT(record_install_file(state_, "/usr/bin/a"),
              testing::ExitedWithCode(1), "");
  EXPECT_NE(access("tmp-copy", F_OK), 0);
}

}  // namespace
