// Several hosts managed over SSH: tests/system/fleet_test.sh makes each host
// a root of its own (an overlay of the sandbox's root with its own pid and
// mount namespace), in a network namespace of its own with its own sshd,
// and plays tests/system/fleet_playbook.yml against them with
// ansible-playbook; it checks each host's root after each step, and prints
// what an update sends a host against a ping task and rsync. Everything
// it makes lives inside one sandbox, whose namespaces take it all along when
// the run ends, however it ends.
#include <iostream>
#include <string>

#include "system/case_setup.h"
#include "system/sandbox_case.h"

namespace systest {
namespace {

class FleetTest : public SandboxTest {};

// The script's exit status when the fleet cannot be made here.
constexpr int kFleetSkipped = 77;

TEST_F(FleetTest, InstallsReRunsRollsOutUntilAFailureRollsBackChecksRemoves) {
  SandboxCase box("fleetapp");
  AddSystemDirs(box);
  box.AddInstaller("/srv/fleet/fleetapp");
  box.AddAppctl();
  RunOptions run = Fresh(540);
  run.devpts = true;
  run.program = "/bin/bash";
  run.args = {FLEET_SCRIPT, ANSIBLE_DIR, FLEET_PLAYBOOK,
              "/srv/fleet/fleetapp", "4"};
  RunResult r = box.Run(run);
  std::string skipped;
  for (const std::string& line : SplitLines(r.out)) {
    if (line.rfind("measured: ", 0) == 0) {
      std::cout << line << "\n";
    }
    if (line.rfind("SKIP: ", 0) == 0) {
      skipped = line.substr(6);
    }
  }
  if (r.exit == kFleetSkipped) {
    GTEST_SKIP() << skipped;
  }
  EXPECT_EQ(r.exit, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("FAIL: "), std::string::npos) << r.out;
}

}  // namespace
}  // namespace systest
