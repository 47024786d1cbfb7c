#include "installer/output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "installer/progress.h"
#include "installer/run_state.h"
#include "unit/run_state_dir.h"

namespace {

// Standard output sent to a file while it lives; Written() is what reached
// it so far.
class StdoutFile {
 public:
  StdoutFile() {
    std::fflush(stdout);
    FILE* f = std::tmpfile();
    file_ = ::dup(::fileno(f));
    std::fclose(f);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(file_, STDOUT_FILENO);
  }
  ~StdoutFile() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    ::close(file_);
  }
  std::string Written() const {
    std::string text(size_t{1} << 20, '\0');
    const ssize_t n = ::pread(file_, text.data(), text.size(), 0);
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return text;
  }

 private:
  int file_ = -1;
  int saved_ = -1;
};

TEST(SayBlock, KeepsWholeTextsInOrderUntilFlushedFullOrEnded) {
  StdoutFile out;
  say("at once\n");
  EXPECT_EQ(out.Written(), "at once\n");
  {
    SayBlock block;
    say("a\n");
    say("b\n");
    EXPECT_EQ(out.Written(), "at once\n");
    flush_said();
    EXPECT_EQ(out.Written(), "at once\na\nb\n");
    say("c\n");
    EXPECT_EQ(out.Written(), "at once\na\nb\n");
    // The text that fills the block leaves with it, whole.
    const std::string big(kSayBlockBytes, 'x');
    say(big);
    EXPECT_EQ(out.Written(), "at once\na\nb\nc\n" + big);
    say("d\n");
    {
      SayBlock inner;  // blocks nest: only the outer one's end writes
    }
    EXPECT_EQ(out.Written(), "at once\na\nb\nc\n" + big);
  }
  EXPECT_EQ(out.Written(),
            "at once\na\nb\nc\n" + std::string(kSayBlockBytes, 'x') + "d\n");
}

class SayBlockProgressTest : public testutil::RunStateDir {};

// A poller that reads a progress document finds every line said before it
// on standard output.
TEST_F(SayBlockProgressTest, StoringTheProgressFileWritesWhatWasSaidFirst) {
  state_.loger.Total = 2;
  StdoutFile out;
  SayBlock block;
  say("[OK] update /p/a -> /a\n");
  state_.loger.Now = 1;
  write_json_tofile(state_, Publish::throttled);
  const std::string first = progress_document(state_.loger);
  EXPECT_EQ(testutil::ReadFile("stage/json-demo"), first);
  EXPECT_EQ(out.Written(), "[OK] update /p/a -> /a\n" + first + " \n");
  // Kept from the file by the throttle: the line waits in the block too.
  say("[OK] update /p/b -> /b\n");
  state_.loger.Now = 2;
  write_json_tofile(state_, Publish::throttled);
  EXPECT_EQ(testutil::ReadFile("stage/json-demo"), first);
  EXPECT_EQ(out.Written(), "[OK] update /p/a -> /a\n" + first + " \n");
  flush_progress_file(state_);
  EXPECT_EQ(out.Written(), "[OK] update /p/a -> /a\n" + first + " \n" +
                               "[OK] update /p/b -> /b\n" +
                               progress_document(state_.loger) + " \n");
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

}  // namespace
