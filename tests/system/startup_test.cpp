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
    // The system's own program given the package directory, which then
    // needs no installer of its own.
    const char* package = nullptr;
  };
  const Case cases[] = {
      {"system's program, absolute package path", "/", "installapp",
       "/opt/pkg/demo"},
      {"system's program, relative package path", "/opt", "installapp",
       "pkg/./demo/"},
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
    if (c.package != nullptr) {
      run.pre += "\nmv " + box.InstallerPath() + " /usr/sbin/installapp\n";
      run.program = "/usr/sbin/installapp";
      run.args = {c.package};
    }
    RunResult r = box.Run(run);

    EXPECT_EQ(r.exit, 0) << r.err;
    auto lines = SplitLines(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "install complete!!!");
    // The progress file's name carries the application's name, and its
    // total counts the package's one file, its installer, when it has it.
    EXPECT_EQ(UpperPathsBelow(box, "/tmp/databack"),
              std::vector<std::string>{"/tmp/databack/json-demo"});
    EXPECT_EQ(box.ReadUpper("/tmp/databack/json-demo"),
              FinalDoc(c.package != nullptr ? 0 : 1));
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
      {{"--help"}, 0, R"(usage: installapp \[PACKAGE-DIR\]\n[^]*)", ""},
      {{"-h"}, 0, R"(usage: installapp \[PACKAGE-DIR\]\n[^]*)", ""},
      {{"--version"}, 0, R"(installapp \d+\.\d+\.\d+\n)", ""},
      {{"--verbose"},
       2,
       "",
       "installapp: unexpected argument '--verbose'\n" + hint},
      {{"/opt/pkg/demo", "/opt/pkg/other"},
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

// Started from where it is not a package, the installer stops before it
// creates or changes anything: from a build tree, whose top-level
// directories are all new to "/", and from where it was installed (by its
// path or by its bare name through PATH).
TEST_F(StartupTest, RunsFromWhatIsNoPackageStopAndMakeNothing) {
  struct Case {
    const char* name;
    const char* dir;  // where the installer lies
    const char* argv0;
    std::string err;
    const char* arg = nullptr;  // the directory it is given
  };
  const std::string hierarchy =
      " is a directory of the system's hierarchy, not a package (the "
      "installer installs the directory it lies in, or the one it is given)";
  const Case cases[] = {
      {"a build tree", "/srv/src/build", "/srv/src/build/installapp",
       "not a package: none of the top-level directories of /srv/src/build "
       "(CMakeFiles, appctl, installer, tests) exists at \"/\" (is it a build "
       "tree?)"},
      {"installed in /usr/local/bin, by path", "/usr/local/bin",
       "/usr/local/bin/installapp", "not a package: /usr/local/bin" + hierarchy},
      {"installed in /usr/local/bin, by name", "/usr/local/bin", "installapp",
       "not a package: /usr/local/bin" + hierarchy},
      {"in the root directory", "/", "/installapp",
       "not a package: /" + hierarchy},
      {"given a directory of the hierarchy", "/usr/local/sbin", "",
       "not a package: /usr/local" + hierarchy, "/usr/local"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SandboxCase box;
    box.AddInstaller(c.dir);
    for (const char* sub : {"CMakeFiles", "appctl", "installer", "tests"}) {
      box.WriteFile(std::string("/srv/src/build/") + sub + "/file", "x\n");
    }
    RunOptions run = Fresh("rm -rf /var/lib/installapp /usr/local/uninstall "
                           "/usr/local/version");
    run.program = std::string(c.dir == std::string("/") ? "" : c.dir) +
                  "/installapp";
    run.argv0 = c.argv0;
    if (c.arg != nullptr) {
      run.args = {c.arg};
    }
    RunResult r = box.Run(run);

    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.out, "");
    ExpectFatalMessage(r.err, c.err);
    // The case's own files and the removals its setup made: nothing else.
    for (const std::string& path : box.UpperPaths()) {
      EXPECT_TRUE(box.IsWhiteout(path) || path == "/srv" ||
                  path.starts_with("/srv/src") || path == "/usr" ||
                  path == "/usr/local" || path == "/usr/local/bin" ||
                  path == "/installapp" || path == "/usr/local/bin/installapp" ||
                  path == "/usr/local/sbin" ||
                  path == "/usr/local/sbin/installapp" ||
                  path == "/tmp" || path == "/var" || path == "/var/lib")
          << path;
    }
  }
}

// A top-level directory that "/" does not have is made, after a warning,
// when the package's other top-level directories are known there.
TEST_F(StartupTest, NewDirectoryUnderTheRootIsMadeAfterAWarning) {
  SandboxCase box;
  AddPackage(box);
  box.WriteFile(kPkg + "/appdata/demo.db", "db\n");
  box.WriteFile(kPkg + "/usr/share/demo/a", "a\n");
  RunResult r = box.Run(Fresh());

  ExpectFinished(r);
  EXPECT_EQ(Normalise(r.out),
            "[Warning] the package creates /appdata directly under \"/\"\n" +
                CleanDocLine(3) + Copied("/appdata/demo.db") +
                Updated("/appdata/demo.db") + MirrorDocLine(1, 3) +
                Copied("/usr/share/demo/a") + Updated("/usr/share/demo/a") +
                MirrorDocLine(2, 3) + FinalDocLine(3) + kComplete);
  EXPECT_EQ(box.ReadUpper("/appdata/demo.db"), "db\n");
}

// A run as an ordinary user, or one that finds the lock held, stops at
// start-up and makes nothing, the staging directory included; the root run
// after it goes through.
TEST_F(StartupTest, RunsStoppedAtStartUpLeaveNothingInTheWay) {
  SandboxCase box;
  AddPackage(box);
  box.WriteFile(kPkg + "/usr/share/demo/a", "a\n");
  RunOptions run = Fresh("mkdir -m 0700 /var/lib/installapp");
  run.program = "/bin/sh";
  const std::string installer = box.InstallerPath();
  run.args = {
      "-c",
      WithStatusLine("setpriv --reuid=4321 --regid=4321 --clear-groups " +
                     installer) +
          "ls -d /tmp/databack 2>/dev/null | wc -l\n" +
          // The sleep holds the lock as a run does, until it is killed.
          "(flock 9 && exec sleep 30) 9>/var/lib/installapp/lock & "
          "holder=$!\n"
          "until ! flock -n /var/lib/installapp/lock true; do sleep 0.05; "
          "done\n" +
          WithStatusLine(installer) +
          "ls -d /tmp/databack 2>/dev/null | wc -l\n"
          "{ kill $holder; wait $holder; } 2>/dev/null\n" +
          WithStatusLine(installer)};
  RunResult r = box.Run(run);

  auto not_root = SplitAtStatusLine(r.out, 1);
  ASSERT_TRUE(not_root) << r.out;
  EXPECT_EQ(not_root->first, "");
  auto held = SplitAtStatusLine(not_root->second, 1);
  ASSERT_TRUE(held) << r.out;
  EXPECT_EQ(held->first, "0\n");  // no staging directory after the first
  EXPECT_TRUE(held->second.starts_with("0\n")) << r.out;  // nor the second
  EXPECT_TRUE(held->second.ends_with(FinalDocLine(2) + kComplete + "=== 0\n"))
      << r.out;
  EXPECT_TRUE(LineMatches(
      r.err,
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} not running as root \(user id )"
      R"(4321\): the installer changes system files and stops processes; run )"
      R"(it as root\n)"
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} another run \(process [^)]*\) holds )"
      R"(/var/lib/installapp/lock; try again when it has ended\n)"))
      << r.err;
  EXPECT_EQ(box.ReadUpper("/usr/share/demo/a"), "a\n");
  EXPECT_EQ(box.ReadUpper("/tmp/databack/json-demo"), FinalDoc(2));
}

}  // namespace
}  // namespace systest
