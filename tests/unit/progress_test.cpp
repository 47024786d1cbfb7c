#include "installer/progress.h"

#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include "installer/run_state.h"
#include "unit/run_state_dir.h"
#include "unit/test_util.h"

namespace {

using testutil::MakeDir;
using testutil::MakeLink;
using testutil::ReadFile;
using testutil::WriteFile;

class ProgressTest : public testutil::RunStateDir {};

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

TEST_F(ProgressTest, ProgressFileHoldsTheDocumentWithoutNewline) {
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

TEST_F(ProgressTest, ProgressFileIsNeverWrittenThroughALink) {
  WriteFile("victim", "keep");
  MakeLink(Abs("victim"), "stage/json-demo");
  MakeLink(Abs("victim"), "stage/.json-demo");
  testing::internal::CaptureStdout();
  write_json_tofile(state_);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(ReadFile("victim"), "keep");
  EXPECT_EQ(ReadFile("stage/json-demo"), progress_document(state_.loger));
}

TEST_F(ProgressTest, ThrottledDocumentsReachTheFileOnFlush) {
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
TEST_F(ProgressTest, DocumentThatCannotBeStoredIsAFailureSaidOnce) {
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

}  // namespace
