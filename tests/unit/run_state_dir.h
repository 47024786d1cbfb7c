// A run state whose fixed places lie in a test's temporary directory:
// the staging and state directory stage/, the record directory uninstall/.
#pragma once

#include "installer/run_state.h"
#include "unit/test_util.h"

namespace testutil {

class RunStateDir : public testutil::TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    testutil::MakeDir("stage");
    testutil::MakeDir("uninstall");
    state_.staging_dir = Abs("stage");
    state_.state_dir = Abs("stage");
    state_.uninstall_dir = Abs("uninstall/");
    state_.app_name = "demo";
    state_.json_path = Abs("stage/json-demo");
  }
  RunState state_;
};

}  // namespace testutil
