// The restore of the saved configuration, seen from outside: a run is never
// shown complete before its restore has ended, a run killed during the
// restore is finished by the next one, and a progress file that cannot be
// stored makes the run end with failures.
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "system/case_setup.h"
#include "system/expected_output.h"
#include "system/sandbox_case.h"
#include "system/upper_layer.h"

namespace systest {
namespace {

const std::string kConf = "/etc/demo/app.conf";
const std::string kBig = "/var/lib/demo/big.db";

class RestoreTest : public SandboxTest {};

// The back list saves a large file first, so that its restore takes a while,
// and the configuration file second. The run is killed as soon as the
// restore's temporary copy of the large file shows: the progress file must
// not say complete, the archive must wait, and the next run restores it all
// before it goes on.
TEST_F(RestoreTest, RunKilledDuringTheRestoreIsFinishedByTheNextRun) {
  SandboxCase box;
  AddPackage(box);
  box.WriteFile(kConf, "edited by the user\n");
  box.WriteFile(kPkg + kConf, "package default\n");
  box.WriteFile(kPkg + "/back_list", kBig + "\n" + kConf + "\n");
  RunOptions run = Fresh(
      300, "mkdir -p /var/lib/demo && head -c 6000000 /dev/urandom | "
           "base64 > " +
               kBig + " && cp " + kBig + " /saved-big.db");
  const std::string killed =
      "/opt/pkg/demo/installapp > /first.out 2>&1 &\n"
      "pid=$!\n"
      "n=0\n"
      "until ls /var/lib/demo | grep -q '^big\\.db-'; do\n"
      "  n=$((n + 1)); [ \"$n\" -lt 6000 ] || break; sleep 0.01\n"
      "done\n"
      "kill -9 $pid; wait $pid; echo $? > /first.status\n"
      "cp /tmp/databack/json-demo /killed-json\n"
      "cp " +
      kConf +
      " /killed-conf\n"
      "ls /var/lib/installapp > /killed-state\n";
  const std::string next =
      "/opt/pkg/demo/installapp > /second.out 2>&1; echo $? > "
      "/second.status\n"
      "cmp -s " +
      kBig + " /saved-big.db && echo same > /big-after\n";
  run.program = "/bin/sh";
  run.args = {"-c", killed + next};
  RunResult r = box.Run(run);
  ASSERT_EQ(r.exit, 0) << r.err;

  // Killed with the package's default in place: not complete, the archive
  // waits.
  EXPECT_EQ(box.ReadUpper("/first.status"), "137\n")
      << box.ReadUpper("/first.out").value_or("");
  EXPECT_EQ(box.ReadUpper("/killed-json"), MirrorDoc(1, 3));
  EXPECT_EQ(box.ReadUpper("/killed-conf"), "package default\n");
  std::optional<std::string> state = box.ReadUpper("/killed-state");
  ASSERT_TRUE(state.has_value());
  EXPECT_NE(state->find("app-config-demo.bz2\n"), std::string::npos) << *state;

  // The next run says so, restores first, saves anew and completes.
  EXPECT_EQ(box.ReadUpper("/second.status"), "0\n");
  std::string second = Normalise(box.ReadUpper("/second.out").value_or(""));
  std::vector<std::string> lines = SplitLines(second);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(LineMatches(lines.front(),
                          "\\[Warning\\] " + kArchive +
                              " was left by an unfinished run on .*; the "
                              "configuration it holds will be restored"))
      << lines.front();
  EXPECT_EQ(second.substr(second.find('\n') + 1),
            CleanDocLine(3) + Copied(kConf) + Updated(kConf) +
                MirrorDocLine(1, 3) + FinalDocLine(3) + kComplete);
  EXPECT_EQ(box.ReadUpper(kConf), "edited by the user\n");
  EXPECT_EQ(box.ReadUpper("/big-after"), "same\n");
  EXPECT_FALSE(box.StatUpper(kArchive).has_value());
  EXPECT_EQ(box.ReadUpper("/tmp/databack/json-demo"), FinalDoc(3));
  EXPECT_EQ(TempLeftovers(box), std::vector<std::string>{});
}

// The archive holds what the back list saved: files whole, with their mode,
// owner and time, links as links, and the directories they lie in. Members
// that reach an application's state (an archive made by hand, or by an
// earlier version) are refused, and what cannot be put back is named and
// counted while the rest is restored.
TEST_F(RestoreTest, MembersComeBackAsSavedOrAreNamed) {
  SandboxCase box;
  AddPackage(box);
  box.WriteFile("/saved/etc/demo/app.conf", "edited by the user\n", 0640);
  box.MakeLink("/saved/etc/demo/current", "app.conf");
  box.WriteFile("/saved/usr/local/uninstall/other", "rolled back\n");
  box.WriteFile("/saved/etc/demo/busy", "cannot land\n");
  box.WriteFile("/usr/local/uninstall/other", "other's record\n");
  box.MakeDir("/etc/demo/busy/inside");
  box.WriteFile(kPkg + kConf, "package default\n");
  RunOptions run = Fresh(
      "mkdir -p -m 0700 /var/lib/installapp && "
      "chown 1234:56 /saved/etc/demo/app.conf && "
      "touch -d '2020-01-02 03:04:05' /saved/etc/demo/app.conf && "
      "(umask 077; tar -jcf " +
      kArchive +
      " -C /saved etc/demo/app.conf etc/demo/current "
      "usr/local/uninstall/other etc/demo/busy)");
  run.post = "stat -c '%a %u %g %Y' " + kConf +
             " /saved/etc/demo/app.conf > /conf-stat";
  RunResult r = box.Run(run);

  EXPECT_EQ(r.exit, kExitFailures) << r.err;
  const std::string failure =
      "can't restore /etc/demo/busy: is a directory";
  EXPECT_NE(r.out.find("[Error] refuse to restore /usr/local/uninstall/other\n"
                       "[Error] " +
                       failure + "\n" + CleanDocLine(2)),
            std::string::npos)
      << r.out;
  EXPECT_EQ(box.ReadUpper("/tmp/databack/json-demo"),
            FinalDoc(2, Failures(2, failure)));
  EXPECT_EQ(box.ReadUpper(kConf), "edited by the user\n");
  std::vector<std::string> stats =
      SplitLines(box.ReadUpper("/conf-stat").value_or(""));
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_TRUE(stats[0].starts_with("640 1234 56 ")) << stats[0];
  EXPECT_EQ(stats[0], stats[1]);
  EXPECT_EQ(box.ReadUpperLink("/etc/demo/current"), "app.conf");
  EXPECT_EQ(box.ReadUpper("/usr/local/uninstall/other"), std::nullopt);
  // Not all of it came back: the archive stays for the next run.
  EXPECT_TRUE(box.StatUpper(kArchive).has_value());
  EXPECT_EQ(TempLeftovers(box), std::vector<std::string>{});
}

// A progress file that cannot be stored (here a directory bears its name)
// leaves a poller with an old document or none: the run says so once and
// ends with failures.
TEST_F(RestoreTest, ProgressFileThatCannotBeStoredEndsWithFailures) {
  SandboxCase box;
  AddPackage(box);
  box.WriteFile(kPkg + "/opt/demo/file", "f\n");
  RunResult r = box.Run(Fresh("mkdir -p /tmp/databack/json-demo/in-the-way"));

  const std::string failure =
      "can't store the progress file /tmp/databack/json-demo: is a directory";
  ExpectFinished(r, kExitFailures);
  EXPECT_EQ(Normalise(r.out),
            CleanDocLine(2) + "[Error] " + failure + "\n" +
                Copied("/opt/demo/file") + Updated("/opt/demo/file") +
                MirrorDocLine(1, 2) + FinalDocLine(2, Failures(1, failure)) +
                kComplete);
}

// A package file whose system path is a directory is not installed, and the
// install record does not name it.
TEST_F(RestoreTest, FileThatCannotBePutInPlaceIsLeftOutOfTheRecord) {
  SandboxCase box;
  AddPackage(box);
  box.WriteFile(kPkg + "/opt/demo/a", "a\n");
  box.WriteFile(kPkg + "/opt/demo/b", "b\n");
  box.WriteFile(kPkg + "/opt/demo/c", "c\n");
  box.MakeDir("/opt/demo/b/inside");
  RunResult r = box.Run(Fresh());

  ExpectFinished(r, kExitFailures);
  EXPECT_NE(Normalise(r.out).find(Copied("/opt/demo/b") +
                                  Refused("/opt/demo/b")),
            std::string::npos)
      << r.out;
  EXPECT_EQ(box.ReadUpper(kRecord), "/opt/demo/a\n/opt/demo/c\n");
  EXPECT_EQ(TempLeftovers(box), std::vector<std::string>{});
}

}  // namespace
}  // namespace systest
