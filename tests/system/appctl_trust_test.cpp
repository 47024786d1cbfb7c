// appctl in a sandbox on a machine where other users may have planted
// files: it believes only the installer's state files that root wrote, and
// refuses the rest by name; it compares paths by the files they name; it
// answers plainly on an empty machine; it tells which application a run
// installs, and follows the next run when asked.
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include "system/case_setup.h"
#include "system/expected_output.h"
#include "system/sandbox_case.h"

namespace systest {
namespace {

bool MergedUsr() {
  struct stat st {};
  return lstat("/bin", &st) == 0 && S_ISLNK(st.st_mode);
}

class AppctlTrustTest : public SandboxTest {};

// Each case plants one file as an ordinary user (uid 1000) could, or as a
// careless mode leaves it, then asks appctl; the answer names the file and
// why, exit 1, and the file the planted record names stays.
TEST_F(AppctlTrustTest, HostileStateFilesAreNamedAndRefused) {
  const std::string record = "/usr/local/uninstall/demo";
  const std::string doc = "/tmp/databack/json-demo";
  const std::string state = "/var/lib/installapp";
  const std::string manifest = state + "/manifest-demo";
  const struct {
    const char* name;
    std::string plant;  // shell lines
    std::string command;
    std::string err;
  } cases[] = {
      {"record a link", "rm " + record + " && ln -s /opt/evil/list " + record,
       "remove demo", "refuse " + record + ": a symbolic link"},
      {"record a FIFO", "rm " + record + " && mkfifo " + record, "remove demo",
       "refuse " + record + ": not a regular file"},
      {"record leads to /dev/zero",
       "rm " + record + " && ln -s /dev/zero " + record, "files demo",
       "refuse " + record + ": a symbolic link"},
      {"record another user's", "chown 1000 " + record, "remove demo",
       "refuse " + record + ": owned by user 1000"},
      {"record group-writable", "chmod 664 " + record, "list",
       "refuse " + record + ": writable by group or others"},
      {"another record a link",
       "ln -s /opt/evil/list /usr/local/uninstall/tool", "remove demo",
       "refuse /usr/local/uninstall/tool: a symbolic link; nothing removed"},
      {"marker a link",
       "rm /usr/local/version/demo && "
       "ln -s /etc/passwd /usr/local/version/demo",
       "list", "refuse /usr/local/version/demo: a symbolic link"},
      {"lock a link",
       "mkdir -p /var/lib/installapp && ln -s /opt/evil/list "
       "/var/lib/installapp/lock",
       "remove demo",
       "refuse /var/lib/installapp/lock: a symbolic link; nothing removed"},
      {"lock a FIFO",
       "mkdir -p /var/lib/installapp && mkfifo /var/lib/installapp/lock",
       "list",
       "cannot tell whether a run goes on: refuse /var/lib/installapp/lock: "
       "not a regular file"},
      {"manifest a link",
       "mkdir -p " + state + " && ln -s /opt/evil/list " + manifest,
       "remove demo",
       "refuse " + manifest + ": a symbolic link; nothing removed"},
      {"manifest another user's",
       "mkdir -p " + state +
           " && printf 'installapp-manifest\\t1\\t0\\t1\\tdemo\\n' >" +
           manifest + " && chown 1000 " + manifest,
       "verify demo", "refuse " + manifest + ": owned by user 1000"},
      {"manifest a FIFO", "mkdir -p " + state + " && mkfifo " + manifest,
       "files demo", "refuse " + manifest + ": not a regular file"},
      {"state directory open to others",
       "mkdir -p /var/lib/installapp && chmod 777 /var/lib/installapp",
       "remove demo",
       "refuse /var/lib/installapp: writable by group or others; nothing "
       "removed"},
      {"progress file another user's",
       "mkdir /tmp/databack && printf '%s' '" + FinalDoc(3) + "' >" + doc +
           " && chown 1000 " + doc,
       "watch demo --wait 0", "refuse " + doc + ": owned by user 1000"},
      {"progress file a link",
       "mkdir /tmp/databack && ln -s /opt/evil/doc " + doc,
       "watch demo --wait 0", "refuse " + doc + ": a symbolic link"},
      {"staging directory another user's",
       "mkdir /tmp/databack && printf '%s' '" + FinalDoc(3) + "' >" + doc +
           " && chown 1000 /tmp/databack",
       "watch demo --wait 0", "refuse /tmp/databack: owned by user 1000"},
      {"staging directory open to others",
       "mkdir /tmp/databack && printf '%s' '" + FinalDoc(3) + "' >" + doc +
           " && chmod 1777 /tmp/databack",
       "watch demo --wait 0",
       "refuse /tmp/databack: writable by group or others"},
      // Not hostile, but not finished either: the archive of an
      // interrupted run waits, whatever its last document says.
      {"archive waits",
       "mkdir /tmp/databack && printf '%s' '" + FinalDoc(3) + "' >" + doc +
           " && mkdir -p /var/lib/installapp && chmod 700 /var/lib/installapp"
           " && : >/var/lib/installapp/app-config-demo.bz2",
       "watch demo --wait 0",
       "the run did not finish: its configuration archive "
       "/var/lib/installapp/app-config-demo.bz2 waits to be restored"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SandboxCase box;
    AddSystemDirs(box);
    box.AddAppctl();
    box.WriteFile("/opt/victim/file", "v\n");
    box.WriteFile("/opt/evil/list", "/opt/victim/file\n");
    box.WriteFile("/opt/evil/doc", FinalDoc(3));
    box.WriteFile(record, "/opt/victim/file\n");
    box.WriteFile("/usr/local/version/demo", "");
    RunOptions run = Fresh(60);
    RunResult r = RunQueries(box,
                             c.plant +
                                 " || exit 10\n"
                                 "query q $A " +
                                 c.command + "\n",
                             run);
    ASSERT_EQ(r.exit, 0) << r.err;
    const Query q = ReadQuery(box, "q");
    EXPECT_EQ(q.err, "appctl: " + c.err + "\n");
    EXPECT_EQ(q.status, "1\n");
    EXPECT_FALSE(box.IsWhiteout("/opt/victim/file"));
  }
}

// A record line of 40 KB, many thousands of elements deep, is refused in
// time and memory in proportion to its length: the removal goes on within
// an address space far below what a cost by depth would take.
TEST_F(AppctlTrustTest, AHugeRecordLineCostsInProportionToItsLength) {
  std::string deep = "/opt/deep";
  while (deep.size() < 40000) {
    deep += "/a";
  }
  SandboxCase box;
  AddSystemDirs(box);
  box.AddAppctl();
  box.WriteFile("/opt/demo-app/f", "f\n");
  box.WriteFile("/usr/local/uninstall/demo", deep + "\n/opt/demo-app/f\n");
  RunResult r = RunQueries(
      box, "query q prlimit --as=268435456 $A remove demo\n", Fresh());
  ASSERT_EQ(r.exit, 0) << r.err;
  const Query q = ReadQuery(box, "q");
  EXPECT_EQ(q.out,
            "absent\t/var/lib/installapp/manifest-demo\tinstalled by "
            "an earlier version: removed by its record alone\n"
            "kept\t" +
                deep +
                "\tlonger than a path can be\n"
                "removed\t/opt/demo-app/f\n"
                "removed\t/opt/demo-app\n"
                "absent\t/usr/local/version/demo\n"
                "removed\t/usr/local/uninstall/demo\n");
  EXPECT_EQ(q.status, "0\n");
}

// Without the state directory, remove makes it (0700) and its lock as a
// run does, and holds the lock: a run that the init script starts in the
// middle finds it taken, by the removal's process id.
TEST_F(AppctlTrustTest, RemoveWithoutTheStateDirectoryTakesTheLock) {
  SandboxCase box;
  AddPackage(box);
  box.AddAppctl();
  box.WriteFile("/opt/demo-app/f", "f\n");
  box.WriteFile("/usr/local/uninstall/demo", "/opt/demo-app/f\n");
  box.WriteFile("/etc/init.d/demo",
                "#!/bin/sh\n"
                "cat /var/lib/installapp/lock >/out/lock-during\n"
                "/opt/pkg/demo/installapp >/out/inner 2>/out/inner.err\n"
                "echo $? >/out/inner.status\n",
                0755);
  RunResult r = RunQueries(box,
                           "rm -rf /var/lib/installapp\n"
                           "$A remove demo >/out/remove 2>&1 &\n"
                           "echo $! >/out/remove.pid\n"
                           "wait $!\n",
                           Fresh());
  ASSERT_EQ(r.exit, 0) << r.err;
  const std::string pid = box.ReadUpper("/out/remove.pid").value_or("?");
  EXPECT_EQ(box.ReadUpper("/out/lock-during"),
            pid.substr(0, pid.size() - 1) + "\ndemo\n");
  EXPECT_EQ(box.ReadUpper("/out/inner.status"), "1\n");
  EXPECT_TRUE(LineMatches(box.ReadUpper("/out/inner.err").value_or(""),
                          R"(.*another run \(process )" +
                              pid.substr(0, pid.size() - 1) +
                              R"(\) holds /var/lib/installapp/lock.*\n)"))
      << box.ReadUpper("/out/inner.err").value_or("");
  auto dir = box.StatUpper("/var/lib/installapp");
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->st_mode, S_IFDIR | 0700u);
  EXPECT_TRUE(box.IsWhiteout("/opt/demo-app"))
      << box.ReadUpper("/out/remove").value_or("");
}

// demo installs bin/t and tool usr/bin/t: with a merged /usr one file.
// Whichever is removed first keeps it for the other; owner answers both
// for either spelling.
TEST_F(AppctlTrustTest, TheMergedUsrPairIsOneFileBothWays) {
  if (!MergedUsr()) {
    GTEST_SKIP() << "/bin is no link here";
  }
  const struct {
    const char* first;
    const char* second;
    std::string kept;
    std::string removed;
  } cases[] = {
      {"demo", "tool", "kept\t/bin/t\trecorded for tool\n",
       "removed\t/usr/bin/t\n"},
      {"tool", "demo", "kept\t/usr/bin/t\trecorded for demo\n",
       "removed\t/bin/t\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    SandboxCase box;
    AddPackage(box);
    box.AddInstaller("/opt/pkg/tool");
    box.AddAppctl();
    box.WriteFile(kPkg + "/bin/t", "t\n", 0755);
    box.WriteFile("/opt/pkg/tool/usr/bin/t", "t\n", 0755);
    RunResult r =
        RunQueries(box,
                   "/opt/pkg/demo/installapp >/dev/null 2>&1 || exit 10\n"
                   "/opt/pkg/tool/installapp >/dev/null 2>&1 || exit 11\n"
                   "query owner $A owner /bin/t /usr/bin/t\n"
                   "query first $A remove " +
                       std::string(c.first) +
                       "\n"
                       "[ -f /usr/bin/t ] || exit 12\n"
                       "query owner-after $A owner /usr/bin/t /bin/t\n"
                       "query second $A remove " +
                       c.second + "\n",
                   Fresh());
    ASSERT_EQ(r.exit, 0) << r.err;
    const Query owner = ReadQuery(box, "owner");
    EXPECT_EQ(owner.out,
              "/bin/t\tdemo\n/bin/t\ttool\n/usr/bin/t\tdemo\n"
              "/usr/bin/t\ttool\n");
    EXPECT_EQ(owner.status, "0\n");
    const Query first = ReadQuery(box, "first");
    EXPECT_TRUE(first.out.starts_with(c.kept)) << first.out;
    EXPECT_EQ(first.status, "0\n");
    EXPECT_EQ(ReadQuery(box, "owner-after").out,
              "/usr/bin/t\t" + std::string(c.second) + "\n/bin/t\t" + c.second +
                  "\n");
    const Query second = ReadQuery(box, "second");
    EXPECT_TRUE(second.out.starts_with(c.removed)) << second.out;
    EXPECT_FALSE(box.StatUpper("/usr/bin/t"));
  }
}

TEST_F(AppctlTrustTest, AnEmptyMachineGetsPlainAnswers) {
  SandboxCase box;
  box.AddAppctl();
  RunResult r = RunQueries(
      box,
      "rm -rf /usr/local/uninstall /usr/local/version /var/lib/installapp\n"
      "query list $A list\n"
      "query owner $A owner /etc/passwd\n"
      "query files $A files demo\n"
      "query verify $A verify demo\n"
      "query remove $A remove demo\n"
      "query dry $A remove -n demo\n"
      "query dryrun $A remove demo --dryrun\n"
      "query slash $A files /\n"
      "query dots $A verify ..\n"
      "query empty $A remove ''\n",
      Fresh());
  ASSERT_EQ(r.exit, 0) << r.err;
  const struct {
    const char* name;
    std::string out;
    std::string err;  // a pattern
    int status;
  } cases[] = {
      {"list", "", "", 0},
      {"owner", "/etc/passwd\t-\n", "", 1},
      {"files", "", "appctl: demo is not installed\n", 1},
      {"verify", "", "appctl: demo is not installed\n", 1},
      {"remove", "", "appctl: demo is not installed\n", 1},
      {"dry", "", "appctl: demo is not installed\n", 1},
      {"dryrun", "", "appctl: unknown option '--dryrun'\n.*\n", 2},
      {"slash", "", "appctl: not an application name: '/'\n.*\n", 2},
      {"dots", "", "appctl: not an application name: '..'\n.*\n", 2},
      {"empty", "", "appctl: not an application name: ''\n.*\n", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Query q = ReadQuery(box, c.name);
    EXPECT_EQ(q.out, c.out);
    EXPECT_TRUE(std::regex_match(q.err, std::regex(c.err))) << q.err;
    EXPECT_EQ(q.status, std::to_string(c.status) + "\n");
  }
  // Asking changed nothing, but the removal's lock.
  for (const std::string& path : box.UpperPaths()) {
    EXPECT_TRUE(path.starts_with("/out") || path == "/var" ||
                path.starts_with("/var/lib") || path.starts_with("/usr") ||
                path.starts_with("/tmp"))
        << path;
  }
}

// tar as the installer finds it first on PATH: it waits before the backup
// until /tmp/go-backup exists, so that a run is held at its first document.
const std::string kGatedTar = R"sh(#!/bin/sh
case $1 in
-jcf) gate=/tmp/go-backup ;;
*) gate=/tmp/go-restore ;;
esac
n=0
until [ -e $gate ]; do
  n=$((n + 1)); [ $n -lt 1200 ] || exit 9; sleep 0.05
done
PATH=${PATH#/opt/gate:} exec tar "$@"
)sh";

// While a run of demo is held, list shows only demo running, and a watch
// started before the run with --next follows that run from its first
// document, not the earlier run's last.
TEST_F(AppctlTrustTest, ListAndWatchNextDuringARun) {
  SandboxCase box;
  AddPackage(box);
  box.AddInstaller("/opt/pkg/tool");
  box.AddAppctl();
  box.WriteFile("/opt/gate/tar", kGatedTar, 0755);
  box.WriteFile(kPkg + "/opt/next-demo/f", "f\n");
  box.WriteFile(kPkg + "/back_list", "/etc/next-demo.conf\n");
  box.WriteFile("/etc/next-demo.conf", "mine\n");
  box.WriteFile("/opt/pkg/tool/opt/next-tool/g", "g\n");
  RunResult r = RunQueries(box, R"sh(
export PATH=/opt/gate:$PATH
touch /tmp/go-backup /tmp/go-restore
/opt/pkg/tool/installapp >/dev/null 2>&1 || exit 10
/opt/pkg/demo/installapp >/dev/null 2>&1 || exit 11
rm /tmp/go-backup /tmp/go-restore
$A watch demo --next --wait 60 >/out/next 2>/out/next.err &
w=$!
# Once watch sleeps between looks, it has taken note of the lock.
n=0
until [ "$(readlink /proc/$w/exe)" = /usr/local/bin/appctl ] &&
  grep -q '^State:.*S' /proc/$w/status; do
  n=$((n + 1)); [ $n -lt 1200 ] || exit 12; sleep 0.01
done
/opt/pkg/demo/installapp >/out/install 2>&1 &
i=$!
n=0
until grep -q 'clean base space' /out/next; do
  n=$((n + 1)); [ $n -lt 1200 ] || exit 13; sleep 0.05
done
query list $A list
touch /tmp/go-backup /tmp/go-restore
wait $i
echo $? >/out/install.status
wait $w
echo $? >/out/next.status
)sh",
                           Fresh());
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(box.ReadUpper("/out/install.status"), "0\n");
  const Query list = ReadQuery(box, "list");
  EXPECT_TRUE(LineMatches(list.out, "demo\t[0-9/: ]+\t\\d+\trunning\t-\t-\t-\n"
                                    "tool\t[0-9/: ]+\t\\d+\tok\t-\t-\t-\n"))
      << list.out;
  const std::vector<std::string> lines =
      SplitLines(box.ReadUpper("/out/next").value_or(""));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(LineMatches(lines.front(), R"(0/\d+\t0%\tclean base space)"))
      << lines.front();
  EXPECT_TRUE(LineMatches(lines.back(), R"((\d+)/\1\t100%\tupdate sys app)"))
      << lines.back();
  EXPECT_EQ(box.ReadUpper("/out/next.status"), "0\n");
  EXPECT_EQ(box.ReadUpper("/out/next.err"), "");
}

}  // namespace
}  // namespace systest
