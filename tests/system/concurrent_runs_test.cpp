// Runs that overlap: two runs of one package started together (a double
// click, a timer beside a manual run) never both go on, and the user's
// configuration survives every try.
#include <iostream>
#include <string>
#include <vector>

#include "system/case_setup.h"
#include "system/expected_output.h"
#include "system/sandbox_case.h"
#include "system/upper_layer.h"

namespace systest {
namespace {

constexpr int kTries = 25;
const std::string kConfig = "/etc/demo/app.conf";
const std::string kUserConfig = "port = 9090 # the user's\n";

class ConcurrentRunsTest : public SandboxTest {};

// Each try starts two runs at once and writes "status status ok|lost", then
// the output of a run that stopped, for the test to read back.
std::string TwoRunsAtOnce(const std::string& installer) {
  return "for i in $(seq " + std::to_string(kTries) +
         "); do\n"
         "  " +
         installer +
         " > /out-a 2> /err-a & a=$!\n"
         "  " +
         installer +
         " > /out-b 2> /err-b & b=$!\n"
         "  wait $a; sa=$?; wait $b; sb=$?\n"
         "  if cmp -s " +
         kConfig +
         " /user.conf; then c=ok; else c=lost; fi\n"
         "  echo \"$sa $sb $c\" >> /tries\n"
         "  [ $sa -eq 0 ] || { cat /out-a; cat /err-a; } >> /stopped\n"
         "  [ $sb -eq 0 ] || { cat /out-b; cat /err-b; } >> /stopped\n"
         "done\n";
}

TEST_F(ConcurrentRunsTest, SecondRunStopsBeforeChangingAnything) {
  SandboxCase box;
  box.AddInstaller();
  box.WriteFile(kConfig, kUserConfig);
  box.WriteFile("/user.conf", kUserConfig);
  box.WriteFile(kPkg + "/back_list", kConfig + "\n");
  box.WriteFile(kPkg + kConfig, "port = 80 # the package's default\n");
  // Enough files that the two runs overlap.
  for (int i = 0; i < 300; ++i) {
    box.WriteFile(kPkg + "/opt/demo/data/f" + std::to_string(i),
                  "data " + std::to_string(i) + "\n");
  }
  RunOptions run = Fresh(300);
  run.program = "/bin/sh";
  run.args = {"-c", TwoRunsAtOnce(box.InstallerPath())};
  RunResult r = box.Run(run);
  ASSERT_EQ(r.exit, 0) << r.err;

  std::vector<std::string> tries =
      SplitLines(box.ReadUpper("/tries").value_or(""));
  ASSERT_EQ(tries.size(), static_cast<size_t>(kTries));
  int overlapped = 0;
  for (const std::string& t : tries) {
    // Both complete (one after the other) or exactly one stops.
    EXPECT_TRUE(t == "0 0 ok" || t == "0 1 ok" || t == "1 0 ok") << t;
    overlapped += t != "0 0 ok" ? 1 : 0;
  }
  std::cout << "[ overlap  ] " << overlapped << " of " << kTries
            << " tries overlapped\n";
  // A run that stops prints nothing before its message, which names the
  // other run.
  for (const std::string& line :
       SplitLines(box.ReadUpper("/stopped").value_or(""))) {
    EXPECT_TRUE(LineMatches(
        line, R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} another run \(process )"
              R"(\d+\) holds /var/lib/installapp/lock; try again when it )"
              R"(has ended)"))
        << line;
  }
  EXPECT_EQ(box.ReadUpper(kConfig), kUserConfig);
  EXPECT_EQ(TempLeftovers(box), std::vector<std::string>{});
  auto record = box.ReadUpper("/usr/local/uninstall/demo");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(SplitLines(*record).size(), 301u);
}

// appctl looks whether a run is going on by taking the lock shared for an
// instant; a run starting then waits for it, while a lock held on stops it.
TEST_F(ConcurrentRunsTest, OnlyALockHeldOnStopsARun) {
  struct Case {
    const char* name;
    const char* held_for;
    int want_exit;
  } cases[] = {
      {"a look at the lock", "0.2", 0},
      {"another run", "5", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SandboxCase box;
    box.AddInstaller();
    box.WriteFile(kPkg + "/opt/demo/data", "data\n");
    RunResult r = box.Run(
        Fresh(std::string("mkdir -p -m 0700 /var/lib/installapp && "
                          ": > /var/lib/installapp/lock && "
                          "{ flock -s /var/lib/installapp/lock sleep ") +
              c.held_for + " & } && sleep 0.05"));
    EXPECT_EQ(r.exit, c.want_exit) << r.out << r.err;
    EXPECT_EQ(box.ReadUpper("/opt/demo/data").has_value(), c.want_exit == 0);
  }
}

}  // namespace
}  // namespace systest
