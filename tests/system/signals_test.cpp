// A run stopped by a signal, and state that goes missing under a run: the
// administrator's configuration is back whatever happened, and the run says
// what happened, on standard error for a stop and in its counted failures
// otherwise.
#include <signal.h>

#include <optional>
#include <string>
#include <vector>

#include "apputil/manifest.h"
#include "system/case_setup.h"
#include "system/expected_output.h"
#include "system/sandbox_case.h"
#include "system/upper_layer.h"

namespace systest {
namespace {

const std::string kConf = "/etc/demo/app.conf";
const std::string kEdit = "edited by the user\n";
const std::string kDefault = "package default\n";
const std::string kManifest = "/var/lib/installapp/manifest-demo";

// An update of files installed before, numbered below /usr/share/demo-sig,
// and a configuration file the user edited, which the back list saves.
void AddUpdate(SandboxCase& box, int files) {
  AddPackage(box);
  for (int i = 0; i < files; ++i) {
    const std::string rel = "/usr/share/demo-sig/d" + std::to_string(i / 200) +
                            "/f" + std::to_string(i);
    box.WriteFile(rel, "old " + std::to_string(i) + "\n");
    box.WriteFile(kPkg + rel, "new " + std::to_string(i) + "\n");
  }
  box.WriteFile(kConf, kEdit);
  box.WriteFile(kPkg + kConf, kDefault);
  box.WriteFile(kPkg + "/back_list", kConf + "\n");
}

// A hook that says it started, then waits up to 30 s, and notes the stop
// signal that reaches it.
const std::string kWaitingHook =
    "#!/bin/sh\n"
    "trap 'echo caught > /hook-caught; exit 3' INT TERM HUP\n"
    "touch /hook-started\n"
    "i=0\n"
    "while [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done\n";

struct SignalCase {
  const char* name;
  int sig;
  const char* sig_name;
  // Where the signal lands: "mirror:N" or in the first hook.
  const char* moment;
};

class SignalTest : public SandboxTest,
                   public testing::WithParamInterface<SignalCase> {};

// The run ends as a fatal stop does: the configuration that the mirror
// replaced is back, the manifest is marked unfinished, the progress file
// names the stop, stderr has one line naming the signal, and the status is
// 1, not death by the signal. A hook gets the signal too, and the run waits
// for it; the next hook does not run.
TEST_P(SignalTest, StopsTheRunAsAFatalStopDoes) {
  const SignalCase& c = GetParam();
  const bool in_hook = std::string(c.moment) == "hook";
  SandboxCase box;
  AddUpdate(box, in_hook ? 20 : 4000);
  if (in_hook) {
    box.WriteFile(kPkg + "/install.sh", kWaitingHook, 0755);
    box.WriteFile(kPkg + "/makeinstall", "#!/bin/sh\ntouch /makeinstall-ran\n",
                  0755);
  }
  AddProbe(box);
  RunOptions run = Fresh(180);
  run.program = kProbe;
  run.args = {"signal", kPkg, std::to_string(c.sig),
              in_hook ? "file:/hook-started" : c.moment};
  RunResult r = box.Run(run);
  ASSERT_EQ(r.exit, 0) << box.ReadUpper("/probe-result").value_or(r.err);

  const std::string result = box.ReadUpper("/probe-result").value_or("");
  EXPECT_NE(result.find("status exit 1\n"), std::string::npos) << result;
  ExpectFatalMessage(box.ReadUpper("/probe-err").value_or(""),
                     std::string("stopped by signal ") + c.sig_name);
  const std::string out = box.ReadUpper("/probe-out").value_or("");
  EXPECT_EQ(out.find(kComplete), std::string::npos) << out;
  EXPECT_EQ(box.ReadUpper(kConf), kEdit);
  EXPECT_FALSE(box.StatUpper(kArchive).has_value());
  const std::string doc = box.ReadUpper("/tmp/databack/json-demo").value_or("");
  EXPECT_NE(doc.find(std::string("\"complete\":0,\"reboot\":0,\"error\":"
                                 "\"stopped by signal ") +
                     c.sig_name + "\""),
            std::string::npos)
      << doc;
  std::vector<std::string> manifest =
      SplitLines(box.ReadUpper(kManifest).value_or(""));
  ASSERT_FALSE(manifest.empty());
  auto header = apputil::ParseManifestHeader(manifest[0]);
  ASSERT_TRUE(header.has_value()) << manifest[0];
  EXPECT_FALSE(header->complete);
  EXPECT_EQ(TempLeftovers(box), std::vector<std::string>{});
  if (!in_hook) {
    // The walk's last file (by name) was never reached: the mirror was cut
    // short.
    EXPECT_NE(box.ReadUpper("/usr/share/demo-sig/d9/f1999"), "new 1999\n");
  }
  if (in_hook) {
    EXPECT_EQ(box.ReadUpper("/hook-caught"), "caught\n");
    EXPECT_FALSE(box.StatUpper("/makeinstall-ran").has_value());
    EXPECT_FALSE(box.StatUpper("/usr/local/version/demo").has_value());
  }
}

INSTANTIATE_TEST_SUITE_P(
    , SignalTest,
    testing::Values(SignalCase{"InterruptInTheMirror", SIGINT, "SIGINT",
                               "mirror:300"},
                    SignalCase{"TerminateInTheMirror", SIGTERM, "SIGTERM",
                               "mirror:300"},
                    SignalCase{"InterruptInAHook", SIGINT, "SIGINT", "hook"},
                    SignalCase{"HangUpInAHook", SIGHUP, "SIGHUP", "hook"}),
    [](const testing::TestParamInfo<SignalCase>& param) {
      return std::string(param.param.name);
    });

class VanishedStateTest : public SandboxTest {};

// A hook removes the state directory with the archive in it, or puts a
// file of its own in the archive's place: the configuration comes back from
// the archive the run holds open, the loss is named and counted (and so is
// the manifest that could not be written), the final document says so, and
// what took the archive's name is left alone.
TEST_F(VanishedStateTest, ConfigurationComesBackFromTheHeldArchive) {
  const struct {
    const char* name;
    std::string hook;
    std::string why;
    int failures;
    std::optional<std::string> archive_after;
  } cases[] = {
      {"state directory removed", "rm -rf /var/lib/installapp\n",
       "it vanished during the run", 2, std::nullopt},
      {"archive replaced",
       "mv " + kArchive + " /moved.bz2 && echo planted > " + kArchive + "\n",
       "it was replaced during the run", 1, "planted\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SandboxCase box;
    AddUpdate(box, 3);
    box.WriteFile(kPkg + "/install.sh", "#!/bin/sh\n" + c.hook, 0755);
    RunResult r = box.Run(Fresh());

    EXPECT_EQ(r.exit, kExitFailures) << r.err;
    EXPECT_EQ(box.ReadUpper(kConf), kEdit);
    const std::string failure = "can't keep " + kArchive + ": " + c.why;
    EXPECT_NE(r.out.find("[Error] " + failure + "\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("[Error] can't write the manifest ") !=
                  std::string::npos,
              c.failures == 2)
        << r.out;
    EXPECT_EQ(box.ReadUpper("/tmp/databack/json-demo"),
              FinalDoc(7, Failures(c.failures, failure)));
    EXPECT_EQ(box.ReadUpper(kArchive), c.archive_after);
    EXPECT_EQ(TempLeftovers(box), std::vector<std::string>{});
  }
}

// A hook removes the archive and puts a directory where a saved file goes:
// that file cannot come back now, so the archive the run holds is written
// back for the next run, which restores it.
TEST_F(VanishedStateTest, ArchiveIsWrittenBackWhenAFileCannotBeRestored) {
  SandboxCase box;
  AddUpdate(box, 3);
  box.WriteFile(kPkg + "/install.sh",
                "#!/bin/sh\nrm " + kArchive + " " + kConf + "\nmkdir " + kConf +
                    "\n",
                0755);
  RunOptions run = Fresh();
  run.post = "rmdir " + kConf + " && rm " + kPkg + "/install.sh && " + kPkg +
             "/installapp > /next.out";
  RunResult r = box.Run(run);

  EXPECT_EQ(r.exit, kExitFailures) << r.err;
  const std::string vanished =
      "can't keep " + kArchive + ": it vanished during the run";
  EXPECT_NE(r.out.find("[Error] " + vanished + "\n[Error] can't restore " +
                       kConf + ": is a directory\n"),
            std::string::npos)
      << r.out;
  // The next run, without that hook, found the archive waiting and
  // restored it.
  EXPECT_NE(box.ReadUpper("/next.out").value_or("").find(
                "[Warning] " + kArchive + " was left by an unfinished run"),
            std::string::npos);
  EXPECT_EQ(box.ReadUpper(kConf), kEdit);
  EXPECT_FALSE(box.StatUpper(kArchive).has_value());
}

class RestoreFaultTest : public SandboxTest {};

// A back list that names one file twice makes an archive whose second
// member is a hard link to the first: it is back already, and no temporary
// copy of it is left.
TEST_F(RestoreFaultTest, FileNamedTwiceLeavesNoTemporaryCopy) {
  SandboxCase box;
  AddUpdate(box, 1);
  box.WriteFile(kPkg + "/back_list", kConf + "\n" + kConf + "\n");
  RunResult r = box.Run(Fresh());

  ExpectFinished(r);
  EXPECT_EQ(box.ReadUpper(kConf), kEdit);
  EXPECT_FALSE(box.StatUpper(kArchive).has_value());
  EXPECT_EQ(TempLeftovers(box), std::vector<std::string>{});
}

// An archive left by a stopped run waits, and the new package has no back
// list: what the archive puts back is saved anew, so that the mirror's copy
// of the package's default gives way to it again at the end.
TEST_F(RestoreFaultTest, WaitingArchiveOutlivesAPackageWithoutBackList) {
  SandboxCase box;
  AddPackage(box);
  box.WriteFile("/saved/etc/demo/app.conf", kEdit);
  box.WriteFile("/saved/etc/demo/conf.d/extra.conf", "extra\n");
  box.WriteFile(kConf, "overwritten by the stopped run\n");
  box.WriteFile(kPkg + kConf, kDefault);
  box.WriteFile(kPkg + "/etc/demo/conf.d/extra.conf", "extra default\n");
  RunResult r = box.Run(Fresh(
      "mkdir -p -m 0700 /var/lib/installapp && (umask 077; tar -jcf " +
      kArchive + " -C /saved etc/demo/app.conf etc/demo/conf.d)"));

  ExpectFinished(r);
  EXPECT_TRUE(LineMatches(SplitLines(r.out).at(0),
                          "\\[Warning\\] " + kArchive +
                              " was left by an unfinished run on .*"))
      << r.out;
  EXPECT_EQ(box.ReadUpper(kConf), kEdit);
  EXPECT_EQ(box.ReadUpper("/etc/demo/conf.d/extra.conf"), "extra\n");
  EXPECT_FALSE(box.StatUpper(kArchive).has_value());
  EXPECT_EQ(TempLeftovers(box), std::vector<std::string>{});
}

}  // namespace
}  // namespace systest
