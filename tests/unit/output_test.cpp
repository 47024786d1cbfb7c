/*
 * Checks the one-line summary of a run's failures: empty when there are none, otherwise their
 * count and the first one's text.
 */
#include "installer/output.h"

#include <gtest/gtest.h>

#include "installer/run_state.h"

namespace {

TEST(FailureSummary, CountsAndNamesTheFirst) {
  RunState state;
  EXPECT_EQ(failure_summary(state.failures), "");
  note_failure(state.failures,
               "can't update /p/a -> /a: no space left on device");
  EXPECT_EQ(failure_summary(state.failures),
            "1 failure; first: can't update /p/a -> /a: no space left on "
            "device");
  // Later failures raise the count and turn the word plural, but must not displace the first text.
  note_failure(state.failures, "exec /p/install.sh: exit status 3");
  note_failure(state.failures,
               "can't restore /t/x.bz2: tar exited with status 2");
  EXPECT_EQ(failure_summary(state.failures),
            "3 failures; first: can't update /p/a -> /a: no space left on "
            "device");
}

}  // namespace
