// Start-up and the run sequence, seen from outside: what a run prints, its
// exit status, and the staging files it leaves.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "system/case_setup.h"
#include "system/expected_output.h"
#include "system/sandbox_case.h"
#include "system/upper_layer.h"

namespace systest {
namespace {

class StartupTest : public SandboxTest {};

TEST_F(StartupTest, BarePackageRunsEveryPhaseAndCompletes) {
  SandboxCase box;
  AddPackage(box);
  RunResult r = box.Run(Fresh());

  EXPECT_EQ(r.exit, 0);
  // The installer itself is the one file counted.
  EXPECT_EQ(r.out, CleanDocLine(1) + FinalDocLine(1) + kComplete);
  EXPECT_EQ(r.err, "");

  auto staging = box.StatUpper("/tmp/databack");
  ASSERT_TRUE(staging.has_value());
  EXPECT_TRUE(S_ISDIR(staging->st_mode));
  EXPECT_EQ(staging->st_mode & 07777, 0755u);
  EXPECT_EQ(box.ReadUpper("/tmp/databack/json-demo"), FinalDoc(1));
  EXPECT_EQ(box.ReadUpper("/usr/local/version/demo"), "");
  // Nothing was installed or removed, so nothing was recorded, and the run
  // touched nothing beyond its staging directory, version marker and
  // manifest.
  const std::vector<std::string> want = {"/tmp",
                                         "/tmp/databack",
                                         "/tmp/databack/json-demo",
                                         "/usr",
                                         "/usr/local",
                                         "/usr/local/version",
                                         "/usr/local/version/demo",
                                         "/var",
                                         "/var/lib",
                                         "/var/lib/installapp",
                                         "/var/lib/installapp/lock",
                                         "/var/lib/installapp/manifest-demo"};
  EXPECT_EQ(box.UpperPaths(), want);
}

TEST_F(StartupTest, FindsThePackageHoweverItIsStarted) {
  struct Case {
    const char* name;
    const char* cwd;
    const char* argv0;
  };
  const Case cases[] = {
      {"absolute path", "/usr", "/opt/pkg/demo/installapp"},
      {"absolute path with dot elements", "/",
       "/opt//pkg/./demo/../demo/installapp"},
      {"relative path from the parent", "/opt/pkg", "demo/installapp"},
      {"relative path from inside", "/opt/pkg/demo", "./installapp"},
      {"relative path through dot-dot", "/opt/pkg/demo", "../demo/installapp"},
      {"bare name from inside", "/opt/pkg/demo", "installapp"},
      // Never the working directory: from "/" that would take the whole
      // root file system for the package.
      {"bare name from the root", "/", "installapp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SandboxCase box;
    AddPackage(box);
    RunOptions run = Fresh();
    run.cwd = c.cwd;
    run.argv0 = c.argv0;
    RunResult r = box.Run(run);

    EXPECT_EQ(r.exit, 0) << r.err;
    auto lines = SplitLines(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "install complete!!!");
    // The progress file's name carries the application's name, and its
    // total counts the package's one file.
    EXPECT_EQ(UpperPathsBelow(box, "/tmp/databack"),
              std::vector<std::string>{"/tmp/databack/json-demo"});
    EXPECT_EQ(box.ReadUpper("/tmp/databack/json-demo"), FinalDoc(1));
  }
}

TEST_F(StartupTest, KillListThatCannotBeReadStopsTheRun) {
  SandboxCase box;
  AddPackage(box);
  box.MakeDir("/opt/pkg/demo/kill_list");
  RunResult r = box.Run(Fresh());

  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.out, "");
  ExpectFatalMessage(r.err, "read /opt/pkg/demo/kill_list: is a directory");
  // The stop comes before the cleaning phase publishes any progress; the
  // one document there tells a program showing the progress why it ended.
  EXPECT_EQ(box.ReadUpper("/tmp/databack/json-demo"),
            Doc(0, 1, 0, "", "read /opt/pkg/demo/kill_list: is a directory"));
}

// The log is for whoever reads it; a reader that goes away (a closed pipe)
// must not end the run halfway, before the hooks and the restore.
TEST_F(StartupTest, RunCompletesWhenItsOutputIsNoLongerRead) {
  SandboxCase box;
  AddPackage(box);
  box.WriteFile("/opt/pkg/demo/usr/share/demo/a", "a\n");
  box.WriteFile("/opt/pkg/demo/install.sh",
                "sh -c 'kill -PIPE $$; echo ignored' > /hook-ran\nexit 0\n",
                0755);
  RunOptions run = Fresh();
  run.program = "/bin/sh";
  run.args = {"-c",
              "(/opt/pkg/demo/installapp; echo $? > /exit-status) | true"};
  RunResult r = box.Run(run);

  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(box.ReadUpper("/exit-status"), "0\n");
  EXPECT_EQ(box.ReadUpper("/usr/share/demo/a"), "a\n");
  EXPECT_EQ(box.ReadUpper("/usr/local/version/demo"), "");
  // Hooks still get the default reaction to a closed pipe: it ends them.
  EXPECT_EQ(box.ReadUpper("/hook-ran"), "");
}

// A fresh system has neither the record's nor the marker's directory nor
// the installer's own: the run makes them and completes. What it leaves for
// others to read is readable, and nothing is writable by others, whatever
// the administrator's umask.
TEST_F(StartupTest, FirstInstallOnAFreshSystemCompletes) {
  for (const char* umask : {"077", "000"}) {
    SCOPED_TRACE(umask);
    SandboxCase box;
    box.AddInstaller();
    box.WriteFile(kPkg + "/usr/share/demo/a", "a\n");
    RunOptions run = Fresh(
        "rm -rf /usr/local/uninstall /usr/local/version /var/lib/installapp");
    run.program = "/bin/sh";
    run.args = {
        "-c", std::string("umask ") + umask + "; exec " + box.InstallerPath()};
    RunResult r = box.Run(run);

    ExpectFinished(r);
    EXPECT_TRUE(r.out.ends_with(FinalDocLine(2) + kComplete)) << r.out;
    const std::pair<const char*, mode_t> modes[] = {
        {"/usr/local/uninstall", S_IFDIR | 0755},
        {"/usr/local/version", S_IFDIR | 0755},
        {"/var/lib/installapp", S_IFDIR | 0700},
        {"/usr/local/version/demo", S_IFREG | 0644},
        {"/tmp/databack", S_IFDIR | 0755},
        {"/tmp/databack/json-demo", S_IFREG | 0644},
        {"/usr/local/uninstall/demo", S_IFREG | 0644},
    };
    for (const auto& [path, mode] : modes) {
      auto st = box.StatUpper(path);
      ASSERT_TRUE(st.has_value()) << path;
      EXPECT_EQ(st->st_mode, mode) << path;
    }
    EXPECT_EQ(box.ReadUpper("/usr/local/uninstall/demo"),
              "/usr/share/demo/a\n");
    EXPECT_EQ(box.ReadUpper("/usr/local/version/demo"), "");
  }
}

// Descriptors closed by the launcher: the log goes nowhere, and the install
// record, opened later, holds paths only (with 1 closed, it would otherwise
// take that number and the log lines with it).
TEST_F(StartupTest, ClosedStandardDescriptorsTakeNoFile) {
  for (const char* closing : {"<&- >&- 2>&-", ">&- 2>&-"}) {
    SCOPED_TRACE(closing);
    SandboxCase box;
    AddPackage(box);
    box.WriteFile(kPkg + "/usr/share/demo/a", "a\n");
    box.WriteFile(kPkg + "/usr/share/demo/b", "b\n");
    box.WriteFile(kPkg + "/remove_list", "/var/lib/demo/old\n");
    RunOptions run = Fresh();
    run.program = "/bin/sh";
    run.args = {"-c", "exec " + box.InstallerPath() + " " + closing};
    RunResult r = box.Run(run);

    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(box.ReadUpper("/usr/local/uninstall/demo"),
              "/var/lib/demo/old\n/usr/share/demo/a\n/usr/share/demo/b\n");
    EXPECT_EQ(box.ReadUpper("/tmp/databack/json-demo"), FinalDoc(4));
  }
}

// Arguments are answered and nothing else happens: no process stopped, no
// file written, no directory made.
TEST_F(StartupTest, ArgumentsAreAnsweredWithoutARun) {
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string out_pattern;
    std::string err;
  };
  const std::string hint = "Try 'installapp --help' for more information.\n";
  const Case cases[] = {
      {{"--help"}, 0, R"(usage: installapp\n[^]*)", ""},
      {{"-h"}, 0, R"(usage: installapp\n[^]*)", ""},
      {{"--version"}, 0, R"(installapp \d+\.\d+\.\d+\n)", ""},
      {{"--verbose"},
       2,
       "",
       "installapp: unexpected argument '--verbose'\n" + hint},
      {{"/opt/pkg/other"},
       2,
       "",
       "installapp: unexpected argument '/opt/pkg/other'\n" + hint},
      {{"--help", "now"},
       2,
       "",
       "installapp: unexpected argument 'now'\n" + hint},
      {{""}, 2, "", "installapp: unexpected argument ''\n" + hint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    SandboxCase box;
    box.AddInstaller();
    box.WriteFile(kPkg + "/usr/share/demo/a", "a\n");
    box.WriteFile(kPkg + "/kill_list", "sleep\n");
    box.WriteFile(kPkg + "/install.sh", "touch /hook-ran\n", 0755);
    RunOptions run = Fresh(
        "rm -rf /usr/local/uninstall /usr/local/version\n"
        "sleep 1000 & echo $! > /sleeper\n");
    run.post = "kill -0 $(cat /sleeper) && echo alive > /sleeper-state";
    run.args = c.args;
    RunResult r = box.Run(run);

    EXPECT_EQ(r.exit, c.exit);
    EXPECT_TRUE(LineMatches(r.out, c.out_pattern)) << r.out;
    EXPECT_EQ(r.err, c.err);
    // Only what the case's own scripts wrote, and the removals they made.
    EXPECT_EQ(box.ReadUpper("/sleeper-state"), "alive\n");
    for (const std::string& path : box.UpperPaths()) {
      EXPECT_TRUE(path == "/sleeper" || path == "/sleeper-state" ||
                  path == "/tmp" || path == "/usr" || path == "/usr/local" ||
                  box.IsWhiteout(path))
          << path;
    }
  }
}

}  // namespace
}  // namespace systest
