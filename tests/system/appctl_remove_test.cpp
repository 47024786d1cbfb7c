// "appctl remove" in a sandbox: after a real install the system is as it
// was before; what another application, a Debian package, the administrator
// or the installer still needs stays; hostile record lines remove nothing;
// a dry run changes nothing; failures keep the record for another run.
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "system/case_setup.h"
#include "system/expected_output.h"
#include "system/sandbox_case.h"
#include "system/upper_layer.h"

namespace systest {
namespace {

// An executable script that appends its first argument to /out/init-calls.
const std::string kInitScript = "#!/bin/sh\necho \"$1\" >> /out/init-calls\n";

// Whether the sandbox's root (the host's) has a merged /usr, where /bin is
// a link to usr/bin.
bool MergedUsr() {
  struct stat st {};
  // lstat looks at /bin itself. stat would follow the link to usr/bin and report a directory, so
  // S_ISLNK could not hold and the merged layout would go unnoticed.
  return lstat("/bin", &st) == 0 && S_ISLNK(st.st_mode);
}

// Whether path, which the run left in the upper layer, was there before the
// run: in the case's layer or in the host's root.
bool WasThere(const SandboxCase& box, const std::string& path) {
  struct stat st {};
  // Only the success of the two lookups counts; what they store in st is not used. lstat lets a
  // link whose target is missing count as there, since the question is whether the name existed,
  // not what it leads to.
  return lstat((box.dir() + "/layer" + path).c_str(), &st) == 0 ||
         lstat(path.c_str(), &st) == 0;
}

// The changes a run left beyond the installer's state, the test's /out and
// the directories copied up unchanged: each path a run added or removed.
std::vector<std::string> LeftBehind(const SandboxCase& box) {
  const std::vector<std::string> state = {
      "/usr/local/uninstall", "/usr/local/version", "/var/lib/installapp",
      "/tmp/databack", "/out"};
  std::vector<std::string> left;
  box.VisitUpper([&](const std::string& path, const struct stat& st) {
    // A path is passed over when it is one of these directories, lies below one, or is a parent of
    // one. For "/usr/local/uninstall" that covers "/usr/local/uninstall/demo" and also "/usr" and
    // "/usr/local", which are in the upper layer merely because something below them was written.
    // The added "/" keeps a name such as "/output" from matching "/out".
    for (const std::string& dir : state) {
      if (path == dir || path.starts_with(dir + "/") ||
          dir.starts_with(path + "/")) {
        // This leaves the callback for the current path alone; the visit goes on with the next
        // one.
        return;
      }
    }
    // The overlay file system marks a name deleted from a lower layer with a character device
    // numbered 0/0, so this test tells a removal from an ordinary device file.
    const bool whiteout = S_ISCHR(st.st_mode) && st.st_rdev == 0;
    // A directory that existed before is in the upper layer as a copy made to hold a change below
    // it, so by itself it is no change. Anything else is reported even if it was there before,
    // which means that "added" also covers an existing file that was rewritten.
    if (whiteout || !S_ISDIR(st.st_mode) || !WasThere(box, path)) {
      left.push_back((whiteout ? "removed " : "added ") + path);
    }
  });
  return left;
}

// The paths a run removed (whiteouts in the upper layer), sorted.
std::vector<std::string> RemovedPaths(const SandboxCase& box) {
  std::vector<std::string> removed;
  for (const Change& c : Changes(box)) {
    if (c.removed) {
      removed.push_back(c.path);
    }
  }
  // Sorted so that tests can compare with a fixed list whatever order the changes were gathered
  // in.
  std::sort(removed.begin(), removed.end());
  return removed;
}

// The line that opens the removal of an application that a run of an
// earlier version installed, which left no manifest.
std::string NoManifest(const std::string& app) {
  // An output line is a verdict, a path and, where there is one, a reason, separated by tabs.
  // Tests that write the record by hand instead of running the installer expect this line first,
  // because no manifest exists for their application.
  return "absent\t/var/lib/installapp/manifest-" + app +
         "\tinstalled by an earlier version: removed by its record alone\n";
}

class AppctlRemoveTest : public SandboxTest {};

TEST_F(AppctlRemoveTest, AfterAnInstallTheSystemIsAsItWasBefore) {
  SandboxCase box;
  AddPackage(box);
  box.AddAppctl();
  box.MakeDir("/etc/init.d");
  box.WriteFile(kPkg + "/etc/init.d/demo", kInitScript, 0755);
  box.WriteFile(kPkg + "/opt/demo-test/bin/tool", "t\n", 0755);
  box.WriteFile(kPkg + "/opt/demo-test/share/deep/data", "d\n");
  box.WriteFile(kPkg + "/usr/local/bin/demo-x", "x\n", 0755);
  box.WriteFile(kPkg + "/usr/share/demo-test/doc/README", "r\n");
  RunResult r =
      RunQueries(box,
                 "rm -rf /tmp/databack\n"
                 "/opt/pkg/demo/installapp >/dev/null 2>&1 || exit 10\n"
                 "query remove $A remove demo\n"
                 "query again $A remove demo\n",
                 RunOptions());
  ASSERT_EQ(r.exit, 0) << r.err;

  const Query remove = ReadQuery(box, "remove");
  EXPECT_EQ(remove.out,
            "stopped\t/etc/init.d/demo\n"
            "removed\t/etc/init.d/demo\n"
            "removed\t/opt/demo-test/bin/tool\n"
            "removed\t/opt/demo-test/share/deep/data\n"
            "removed\t/usr/local/bin/demo-x\n"
            "removed\t/usr/share/demo-test/doc/README\n"
            "removed\t/opt/demo-test/share/deep\n"
            "removed\t/usr/share/demo-test/doc\n"
            "removed\t/opt/demo-test/bin\n"
            "removed\t/opt/demo-test/share\n"
            "removed\t/usr/share/demo-test\n"
            "removed\t/opt/demo-test\n"
            "removed\t/usr/local/version/demo\n"
            "removed\t/usr/local/uninstall/demo\n"
            "removed\t/var/lib/installapp/manifest-demo\n");
  EXPECT_EQ(remove.err, "");
  EXPECT_EQ(remove.status, "0\n");
  EXPECT_EQ(box.ReadUpper("/out/init-calls"), "stop\n");
  EXPECT_EQ(LeftBehind(box), std::vector<std::string>{});

  const Query again = ReadQuery(box, "again");
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "appctl: demo is not installed\n");
  EXPECT_EQ(again.status, "1\n");
}

// The output's lines sorted: the record's order is the run's.
std::vector<std::string> SortedLines(const std::string& text) {
  std::vector<std::string> lines = SplitLines(text);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// A package installed over what the machine had: a file and a link found
// in place as the package has them (an alternatives-like pair), a
// directory that was there, back-listed configuration; then the
// administrator edits a file (in place, keeping its size and putting its
// times back: only its change time and its bytes tell) and the
// configuration, and points a link elsewhere. Without --purge the removal keeps the changes; with it, it
// takes them too; what was there before stays either way.
TEST_F(AppctlRemoveTest, KeepsWhatTheAdministratorChangedUnlessPurged) {
  const std::vector<std::string> common = {
      "kept\t/usr/bin/demo-awk\tin place before the install",
      "kept\t/usr/bin/demo-vi\tin place before the install",
      "removed\t/opt/demo-test/bin/tool",
      "removed\t/opt/demo-test/current",
      "removed\t/usr/local/bin/demo-tool",
      "removed\t/opt/demo-shared/f",
      "removed\t/opt/demo-test/bin",
      "removed\t/usr/local/version/demo",
      "removed\t/usr/local/uninstall/demo",
  };
  const struct {
    const char* option;
    std::vector<std::string> told;  // beyond common
    std::string left;               // the paths still there, of those asked
  } cases[] = {
      {"",
       {"kept\t/etc/demo-test/demo.conf\tconfiguration",
        "kept\t/opt/demo-test/edited\tchanged since installed",
        "kept\t/opt/demo-test/moved\tchanged since installed",
        "kept\t/opt/demo-test\tdirectory not empty",
        "kept\t/etc/demo-test\tdirectory not empty",
        "kept\t/var/lib/installapp/manifest-demo\tconfiguration"},
       "/etc/demo-test/demo.conf\n/opt/demo-shared\n/opt/demo-test/edited\n"
       "/opt/demo-test/moved\n/usr/bin/demo-awk\n/usr/bin/demo-vi\n"},
      {"--purge",
       {"removed\t/etc/demo-test/demo.conf", "removed\t/opt/demo-test/edited",
        "removed\t/opt/demo-test/moved", "removed\t/opt/demo-test",
        "removed\t/etc/demo-test",
        "removed\t/var/lib/installapp/manifest-demo"},
       "/opt/demo-shared\n/usr/bin/demo-awk\n/usr/bin/demo-vi\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    SandboxCase box;
    AddPackage(box);
    box.AddAppctl();
    box.WriteFile(kPkg + "/opt/demo-test/bin/tool", "tool\n", 0755);
    box.WriteFile(kPkg + "/opt/demo-test/edited", "v1\n");
    box.MakeLink(kPkg + "/opt/demo-test/current", "bin");
    box.MakeLink(kPkg + "/opt/demo-test/moved", "bin");
    box.MakeLink(kPkg + "/usr/local/bin/demo-tool", "/opt/demo-test/bin/tool");
    box.WriteFile(kPkg + "/usr/bin/demo-awk", "awk\n", 0755);
    box.WriteFile("/usr/bin/demo-awk", "awk\n", 0755);
    box.MakeLink(kPkg + "/usr/bin/demo-vi", "demo-awk");
    box.MakeLink("/usr/bin/demo-vi", "demo-awk");
    box.MakeDir("/opt/demo-shared");
    box.WriteFile(kPkg + "/opt/demo-shared/f", "f\n");
    box.WriteFile(kPkg + "/etc/demo-test/demo.conf", "default\n");
    box.WriteFile(kPkg + "/back_list", "/etc/demo-test/demo.conf\n");
    RunResult r = RunQueries(
        box,
        "/opt/pkg/demo/installapp >/dev/null 2>&1 || exit 10\n"
        "echo mine >>/etc/demo-test/demo.conf\n"
        "touch -r /opt/demo-test/edited /tmp/edited-times\n"
        "echo v2 >/opt/demo-test/edited\n"
        "touch -r /tmp/edited-times /opt/demo-test/edited\n"
        "ln -sfn /opt /opt/demo-test/moved\n"
        "query remove $A remove demo " +
            std::string(c.option) +
            "\n"
            "for p in /etc/demo-test/demo.conf /opt/demo-shared "
            "/opt/demo-test/edited /opt/demo-test/moved /opt/demo-test/current "
            "/usr/local/bin/demo-tool /usr/bin/demo-awk /usr/bin/demo-vi; do\n"
            "  if [ -e $p ] || [ -L $p ]; then echo $p; fi\n"
            "done >/out/left\n",
        Fresh());
    ASSERT_EQ(r.exit, 0) << r.err;
    const Query remove = ReadQuery(box, "remove");
    std::vector<std::string> want = common;
    want.insert(want.end(), c.told.begin(), c.told.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(SortedLines(remove.out), want) << remove.out;
    EXPECT_EQ(remove.err, "");
    EXPECT_EQ(remove.status, "0\n");
    EXPECT_EQ(box.ReadUpper("/out/left"), c.left);
  }
}

// A removal without purge leaves the application's configuration, and the
// state "config" in the list, until a purge takes it and the manifest; in
// between, the configuration's directory became a user's, who put a link to
// a file of root's in the configuration's place: the purge takes the link,
// never the file.
TEST_F(AppctlRemoveTest, ConfigurationStaysUntilPurged) {
  SandboxCase box;
  AddPackage(box);
  box.AddAppctl();
  box.WriteFile(kPkg + "/opt/demo-test/bin/tool", "tool\n", 0755);
  box.WriteFile(kPkg + "/etc/demo-test/demo.conf", "default\n");
  box.WriteFile(kPkg + "/etc/demo-test/other.conf", "other\n");
  box.WriteFile(kPkg + "/back_list",
                "/etc/demo-test/demo.conf\n/etc/demo-test/other.conf\n");
  RunResult r = RunQueries(
      box,
      "/opt/pkg/demo/installapp >/dev/null 2>&1 || exit 10\n"
      "query remove $A remove demo\n"
      "query list $A list\n"
      "query files $A files demo\n"
      "query again $A remove demo\n"
      "echo victim > /opt/victim\n"
      "chown 4321 /etc/demo-test\n"
      "setpriv --reuid=4321 --regid=4321 --clear-groups sh -c "
      "'rm /etc/demo-test/other.conf && "
      "ln -s /opt/victim /etc/demo-test/other.conf'\n"
      "query purge $A remove --purge demo\n"
      "query after $A list\n"
      "query purge-again $A remove --purge demo\n"
      "cat /opt/victim > /out/victim\n"
      "ls -A /var/lib/installapp /etc/demo-test > /out/left 2>&1 || true\n",
      Fresh());
  ASSERT_EQ(r.exit, 0) << r.err;
  const Query remove = ReadQuery(box, "remove");
  EXPECT_EQ(remove.status, "0\n") << remove.err;
  EXPECT_EQ(SortedLines(remove.out),
            (std::vector<std::string>{
                "kept\t/etc/demo-test\tdirectory not empty",
                "kept\t/etc/demo-test/demo.conf\tconfiguration",
                "kept\t/etc/demo-test/other.conf\tconfiguration",
                "kept\t/var/lib/installapp/manifest-demo\tconfiguration",
                "removed\t/opt/demo-test",
                "removed\t/opt/demo-test/bin",
                "removed\t/opt/demo-test/bin/tool",
                "removed\t/usr/local/uninstall/demo",
                "removed\t/usr/local/version/demo"}));
  const Query list = ReadQuery(box, "list");
  EXPECT_EQ(list.out, "demo\t-\t3\tconfig\t-\t-\t-\n");
  EXPECT_EQ(list.status, "0\n");
  EXPECT_EQ(ReadQuery(box, "files").status, "1\n");
  const Query again = ReadQuery(box, "again");
  EXPECT_EQ(again.err,
            "appctl: demo is not installed; its configuration stays until "
            "'appctl remove --purge demo'\n");
  EXPECT_EQ(again.status, "1\n");

  const Query purge = ReadQuery(box, "purge");
  EXPECT_EQ(purge.out,
            "removed\t/etc/demo-test/demo.conf\n"
            "removed\t/etc/demo-test/other.conf\n"
            "removed\t/etc/demo-test\n"
            "removed\t/var/lib/installapp/manifest-demo\n");
  EXPECT_EQ(purge.status, "0\n") << purge.err;
  EXPECT_EQ(ReadQuery(box, "after").out, "");
  const Query purge_again = ReadQuery(box, "purge-again");
  EXPECT_EQ(purge_again.err, "appctl: demo is not installed\n");
  EXPECT_EQ(purge_again.status, "1\n");
  EXPECT_EQ(box.ReadUpper("/out/victim"), "victim\n");
  EXPECT_EQ(box.ReadUpper("/out/left"),
            "ls: cannot access '/etc/demo-test': No such file or directory\n"
            "/var/lib/installapp:\nlock\n");
}

// Paths that only the manifest names are checked as the record's are: one
// a Debian package owns, one another application's record names, one whose
// manifest line holds no identity (nothing tells it from a file put in its
// place), one below a user's link, stay; the record's line without an
// identity too.
TEST_F(AppctlRemoveTest, ManifestOnlyPathsAreCheckedAsTheRecordsAre) {
  SandboxCase box;
  AddPackage(box);
  box.AddAppctl();
  for (const char* name : {"dpkg", "other", "no-id", "rec-no-id", "gone"}) {
    box.WriteFile(kPkg + "/opt/demo-test/" + name, std::string(name) + "\n");
  }
  box.WriteFile(kPkg + "/opt/demo-test/sub/f", "f\n");
  box.WriteFile("/var/lib/dpkg/info/fakepkg.list", "/opt/demo-test/dpkg\n");
  RunResult r = RunQueries(
      box,
      "/opt/pkg/demo/installapp >/dev/null 2>&1 || exit 10\n"
      "m=/var/lib/installapp/manifest-demo\n"
      "awk -F'\\t' -v OFS='\\t' '$10 ~ /no-id$/ {$3=$4=$5=$6=$7=\"-\"} 1' $m "
      "> /out/m && cat /out/m > $m\n"
      "grep -v -e dpkg -e other -e '/no-id' -e sub /usr/local/uninstall/demo "
      "> /out/r && cat /out/r > /usr/local/uninstall/demo\n"
      "echo /opt/demo-test/other > /usr/local/uninstall/tool\n"
      "mkdir -p /home/u/sub && echo mine > /home/u/sub/f\n"
      "chown -R 4321 /home/u /opt/demo-test\n"
      "rm -r /opt/demo-test/sub && ln -s /home/u/sub /opt/demo-test/sub\n"
      "query remove $A remove demo\n"
      "ls /opt/demo-test /home/u/sub > /out/left\n",
      Fresh());
  ASSERT_EQ(r.exit, 0) << r.err;
  const Query remove = ReadQuery(box, "remove");
  EXPECT_EQ(remove.status, "0\n") << remove.err;
  for (const char* line :
       {"kept\t/opt/demo-test/dpkg\towned by dpkg package fakepkg\n",
        "kept\t/opt/demo-test/other\trecorded for tool\n",
        "kept\t/opt/demo-test/no-id\tchanged since installed\n",
        "kept\t/opt/demo-test/rec-no-id\tchanged since installed\n",
        "kept\t/opt/demo-test/sub/f\ta link in its parent directories\n",
        "removed\t/opt/demo-test/gone\n"}) {
    EXPECT_NE(remove.out.find(line), std::string::npos)
        << line << " in " << remove.out;
  }
  EXPECT_EQ(box.ReadUpper("/out/left"),
            "/home/u/sub:\nf\n\n/opt/demo-test:\ndpkg\nno-id\nother\n"
            "rec-no-id\nsub\n");
}

// The administrator moved the application's directory to another disk and
// left a link of root's in its place before the install, which the
// installer writes through: the removal takes there what the manifest
// vouches for, never a file edited since, nor what a link of root's swapped
// in later leads to; a record alone vouches for nothing.
TEST_F(AppctlRemoveTest, ThroughAnAdministratorsLinkOnlyWhatTheManifestVouchesForGoes) {
  SandboxCase box;
  AddPackage(box);
  box.AddAppctl();
  box.WriteFile(kPkg + "/opt/demo-app/f", "f\n");
  box.WriteFile(kPkg + "/opt/demo-app/edited", "e\n");
  box.WriteFile(kPkg + "/opt/demo-app/sub/g", "g\n");
  box.WriteFile(kPkg + "/opt/demo-tool/t", "t\n");
  box.MakeDir("/srv/demo-app");
  box.MakeLink("/opt/demo-app", "/srv/demo-app");
  box.WriteFile("/srv/other/t", "other\n");
  RunResult r = RunQueries(
      box,
      "/opt/pkg/demo/installapp >/dev/null 2>&1 || exit 10\n"
      "echo mine > /opt/demo-app/edited\n"
      "mv /opt/demo-tool /srv/demo-tool-moved\n"
      "ln -s /srv/other /opt/demo-tool\n"
      "query remove $A remove demo --purge\n"
      "ls -A /srv/demo-app /srv/other > /out/left\n",
      Fresh());
  ASSERT_EQ(r.exit, 0) << r.err;
  const Query remove = ReadQuery(box, "remove");
  EXPECT_EQ(remove.status, "0\n") << remove.err;
  for (const char* line :
       {"removed\t/opt/demo-app/f\n", "removed\t/opt/demo-app/sub/g\n",
        "removed\t/opt/demo-app/sub\n",
        "kept\t/opt/demo-app/edited\ta link in its parent directories\n",
        "kept\t/opt/demo-tool/t\ta link in its parent directories\n"}) {
    EXPECT_NE(remove.out.find(line), std::string::npos)
        << line << " in " << remove.out;
  }
  EXPECT_EQ(box.ReadUpper("/out/left"), "/srv/demo-app:\nedited\n\n/srv/other:\nt\n");
}

// demo's record on a system that another application, two Debian packages
// and the administrator share with it.
void AddSharedSystem(SandboxCase& box) {
  AddSystemDirs(box);
  box.AddAppctl();
  // The record mixes the kinds of line a removal must tell apart: directories named outright
  // (/opt/shared, /opt/demo-conf, /opt/demo-empty), a path that no longer exists (gone), a link,
  // and /opt/demo-app//g, a second spelling of /opt/demo-app/g that must not yield a second output
  // line.
  std::string record =
      "/opt/shared\n"
      "/opt/shared/common\n"
      "/opt/shared/demo/only\n"
      "/usr/bin/demo-owned\n"
      "/opt/demo-app/sub/f\n"
      "/opt/demo-app/g\n"
      "/opt/demo-conf\n"
      "/opt/demo-empty\n"
      "/opt/demo-app/gone\n"
      "/opt/demo-app//g\n"
      "/opt/demo-app/lnk\n";
  box.WriteFile("/usr/local/version/tool", "");
  box.WriteFile("/usr/local/version/demo", "");
  for (const char* path :
       {"/opt/shared/common", "/opt/shared/tool/t", "/opt/shared/demo/only",
        "/usr/bin/demo-owned", "/opt/demo-app/sub/f", "/opt/demo-app/g"}) {
    box.WriteFile(path, "installed\n");
  }
  box.MakeLink("/opt/demo-app/lnk", "/opt/shared/common");
  box.MakeDir("/opt/demo-empty");
  // The administrator's own files in the application's directories.
  box.WriteFile("/opt/demo-app/sub/admin-notes", "mine\n");
  box.WriteFile("/opt/demo-conf/admin.conf", "mine\n");
  // The file name carries an architecture, as dpkg does for some packages; the expected output
  // names the owner as plain "fakepkg", so the part from the colon on must be dropped.
  box.WriteFile("/var/lib/dpkg/info/fakepkg:amd64.list",
                "/.\n/usr\n/usr/bin\n/usr/bin/demo-owned\n");
  std::string tool = "/opt/shared/common\n/opt/shared/tool/t\n";
  // These lines make sense only where /bin leads to /usr/bin. Elsewhere /bin/demo-alias and
  // /usr/bin/demo-alias are two different files and neither owner would have a claim.
  // SharedSystemRemoval makes the same distinction, and the two must change together.
  if (MergedUsr()) {
    // dpkg and tool's record name the files by the other name merged /usr
    // gives them.
    record += "/usr/bin/demo-alias\n/usr/bin/tool-alias\n";
    box.WriteFile("/usr/bin/demo-alias", "installed\n");
    box.WriteFile("/var/lib/dpkg/info/otherpkg.list", "/bin/demo-alias\n");
    box.WriteFile("/usr/bin/tool-alias", "installed\n");
    tool += "/bin/tool-alias\n";
  }
  box.WriteFile("/usr/local/uninstall/demo", record);
  box.WriteFile("/usr/local/uninstall/tool", tool);
}

// The output expected for AddSharedSystem, shared by the real removal and the dry run. Recorded
// paths come in the record's order, then directories, deepest first. /opt/demo-conf is told as
// kept because the record names it; /opt/demo-app and its sub directory stay for admin-notes
// without a line, since the record does not name them.
std::string SharedSystemRemoval() {
  return NoManifest("demo") +
         "kept\t/opt/shared\tholds paths recorded for tool\n"
         "kept\t/opt/shared/common\trecorded for tool\n"
         "removed\t/opt/shared/demo/only\n"
         "kept\t/usr/bin/demo-owned\towned by dpkg package fakepkg\n"
         "removed\t/opt/demo-app/sub/f\n"
         "removed\t/opt/demo-app/g\n"
         "absent\t/opt/demo-app/gone\n"
         "removed\t/opt/demo-app/lnk\n" +
         (MergedUsr()
              ? "kept\t/usr/bin/demo-alias\towned by dpkg package otherpkg\n"
                "kept\t/usr/bin/tool-alias\trecorded for tool\n"
              : "") +
         "removed\t/opt/shared/demo\n"
         "kept\t/opt/demo-conf\tdirectory not empty\n"
         "removed\t/opt/demo-empty\n"
         "removed\t/usr/local/version/demo\n"
         "removed\t/usr/local/uninstall/demo\n";
}

TEST_F(AppctlRemoveTest, WhatOthersNeedStays) {
  SandboxCase box;
  AddSharedSystem(box);
  RunOptions run;
  run.program = "/usr/local/bin/appctl";
  run.args = {"remove", "demo"};
  RunResult r = box.Run(run);
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, SharedSystemRemoval());
  EXPECT_EQ(r.err, "");

  // The files were put in the sandbox before the run, so here, unlike after a real install, each
  // removal leaves a whiteout. /opt/shared/demo has a single one for the whole directory, so the
  // file "only" inside it is not listed separately.
  std::vector<std::string> removed = RemovedPaths(box);
  // The link went, not the file it points to; the administrator's files and
  // the directories that hold them stayed, and so did tool's.
  EXPECT_EQ(removed,
            (std::vector<std::string>{
                "/opt/demo-app/g", "/opt/demo-app/lnk", "/opt/demo-app/sub/f",
                "/opt/demo-empty", "/opt/shared/demo",
                "/usr/local/uninstall/demo", "/usr/local/version/demo"}));
}

TEST_F(AppctlRemoveTest, DryRunTellsTheSameAndChangesNothing) {
  SandboxCase box;
  AddSharedSystem(box);
  RunOptions run;
  run.program = "/usr/local/bin/appctl";
  run.args = {"remove", "--dry-run", "demo"};
  RunResult r = box.Run(run);
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, SharedSystemRemoval());
  // An empty upper layer says more than an absence of whiteouts: a file created or a directory
  // copied up by the dry run would show here as well.
  EXPECT_EQ(box.UpperPaths(), std::vector<std::string>{});
}

TEST_F(AppctlRemoveTest, HostileRecordLinesRemoveNothing) {
  const struct {
    // A std::string, because one line holds a NUL byte. Its length of 13 is given explicitly: 11
    // characters of "/etc/passwd", the NUL and the "x". Built from a plain literal it would end at
    // the NUL and turn into a different line, "/etc/passwd". The output is expected to show the
    // byte as a backslash and a zero.
    std::string line;
    std::string told;  // the output line that keeps it
  } cases[] = {
      {"/", "kept\t/\tthe root directory"},
      {"relative/path", "kept\trelative/path\tnot an absolute path"},
      {"/usr/../etc/passwd", "kept\t/usr/../etc/passwd\tholds a .. element"},
      {std::string("/etc/passwd\0x", 13),
       "kept\t/etc/passwd\\0x\tholds a NUL byte"},
      {"/opt/x/lnk/victim",
       "kept\t/opt/x/lnk/victim\ta link in its parent directories"},
      {"/opt/x/root/etc/passwd",
       "kept\t/opt/x/root/etc/passwd\ta link in its parent directories"},
      {"/usr/local/bin", "kept\t/usr/local/bin\ta standard directory"},
      {"/opt/tool/t", "kept\t/opt/tool/t\trecorded for tool"},
      {"/usr/local/uninstall/tool",
       "kept\t/usr/local/uninstall/tool\tthe installer's own file"},
      {"/usr/local/version/tool",
       "kept\t/usr/local/version/tool\tthe installer's own file"},
      {"/usr/local/uninstall/evil",
       "kept\t/usr/local/uninstall/evil\tthe installer's own file"},
      {"/var/lib/installapp/lock",
       "kept\t/var/lib/installapp/lock\tthe installer's own file"},
      {"/var/lib//installapp/./app-config-tool.bz2",
       "kept\t/var/lib/installapp/app-config-tool.bz2\tthe installer's own "
       "file"},
      {"/var/lib/installapp",
       "kept\t/var/lib/installapp\tthe installer's own file"},
      {"/tmp/databack/json-tool",
       "kept\t/tmp/databack/json-tool\tthe installer's own file"},
      // The state directory mounted at another place: the lock by its file.
      {"/opt/bound/lock", "kept\t/opt/bound/lock\tthe installer's own file"},
  };
  SandboxCase box;
  AddSystemDirs(box);
  box.AddAppctl();
  box.WriteFile("/opt/outside/victim", "v\n");
  // These links give the record two ways to reach files outside /opt/x: victim through lnk, and
  // the whole system through root. The recorded paths look harmless as text, so only a look at
  // their parent directories can refuse them.
  box.MakeLink("/opt/x/lnk", "/opt/outside");
  box.MakeLink("/opt/x/root", "/");
  box.WriteFile("/opt/tool/t", "t\n");
  box.WriteFile("/usr/local/uninstall/tool", "/opt/tool/t\n");
  box.WriteFile("/usr/local/version/tool", "");
  box.WriteFile("/var/lib/installapp/lock", "");
  box.WriteFile("/var/lib/installapp/app-config-tool.bz2", "");
  box.WriteFile("/tmp/databack/json-tool", "{}");
  std::string record;
  std::string want;
  // The record and the expected output grow together, so one removal handles all the cases and its
  // lines must come in the same order as the table.
  for (const auto& c : cases) {
    record += c.line + "\n";
    want += c.told + "\n";
  }
  box.WriteFile("/usr/local/uninstall/evil", record);
  // The bind mount gives the lock a second name, /opt/bound/lock, that no comparison of path names
  // would connect with /var/lib/installapp. The mkdir adds a directory but leaves no whiteout, so
  // it does not disturb the check of removed paths.
  RunResult r = RunQueries(box,
                           "mkdir /opt/bound\n"
                           "mount --bind /var/lib/installapp /opt/bound || "
                           "exit 10\n"
                           "query evil $A remove evil\n",
                           RunOptions());
  ASSERT_EQ(r.exit, 0) << r.err;

  const Query evil = ReadQuery(box, "evil");
  // The record names itself among its lines and is kept as such a line, yet the closing step still
  // deletes it as the record of the application being removed. Refused lines are no failures, so
  // the status stays 0.
  EXPECT_EQ(evil.out, NoManifest("evil") + want +
                          "absent\t/usr/local/version/evil\n"
                          "removed\t/usr/local/uninstall/evil\n");
  EXPECT_EQ(evil.status, "0\n");
  EXPECT_EQ(RemovedPaths(box),
            std::vector<std::string>{"/usr/local/uninstall/evil"});
}

// A path the record names twice, in two spellings, is looked at once; a
// refused line is told each time it comes.
TEST_F(AppctlRemoveTest, EachRecordedPathIsLookedAtOnce) {
  SandboxCase box;
  AddSystemDirs(box);
  box.AddAppctl();
  box.WriteFile("/opt/app/f", "f\n");
  box.WriteFile("/opt/app/g", "g\n");
  box.WriteFile("/usr/local/uninstall/app",
                "/opt/app/f\nrelative\n/opt/app/g\n/opt//app/./f\n"
                "relative\n/opt/app/g\n");
  RunResult r = RunQueries(box, "query app $A remove app\n", RunOptions());
  ASSERT_EQ(r.exit, 0) << r.err;
  const Query app = ReadQuery(box, "app");
  EXPECT_EQ(app.out, NoManifest("app") +
                         "removed\t/opt/app/f\n"
                         "kept\trelative\tnot an absolute path\n"
                         "removed\t/opt/app/g\n"
                         "kept\trelative\tnot an absolute path\n"
                         "removed\t/opt/app\n"
                         "absent\t/usr/local/version/app\n"
                         "removed\t/usr/local/uninstall/app\n");
  EXPECT_EQ(app.status, "0\n");
}

// A package's bin/tool is recorded as /bin/tool; with a merged /usr the
// system's own link /bin -> usr/bin leads it to /usr/bin/tool.
TEST_F(AppctlRemoveTest, PathsThroughTheMergedUsrLinksAreRemoved) {
  if (!MergedUsr()) {
    GTEST_SKIP() << "/bin is no link here";
  }
  SandboxCase box;
  AddSystemDirs(box);
  box.AddAppctl();
  box.WriteFile("/usr/bin/demo-x", "x\n");
  box.WriteFile("/usr/sbin/demo-y", "y\n");
  box.WriteFile("/usr/local/uninstall/usrmerge", "/bin/demo-x\n/sbin/demo-y\n");
  RunResult r =
      RunQueries(box, "query merged $A remove usrmerge\n", RunOptions());
  ASSERT_EQ(r.exit, 0) << r.err;

  const Query merged = ReadQuery(box, "merged");
  // The output uses the names as recorded, although they pass through a link. The system's own
  // /bin and /sbin links are accepted, unlike the links under /opt/x in the test before.
  EXPECT_EQ(merged.out, NoManifest("usrmerge") +
                            "removed\t/bin/demo-x\n"
                            "removed\t/sbin/demo-y\n"
                            "absent\t/usr/local/version/usrmerge\n"
                            "removed\t/usr/local/uninstall/usrmerge\n")
      << merged.err;
  // The whiteouts stand at the real places below /usr, which shows that the files were removed
  // there and the links /bin and /sbin were left alone.
  EXPECT_EQ(RemovedPaths(box),
            (std::vector<std::string>{"/usr/bin/demo-x",
                                      "/usr/local/uninstall/usrmerge",
                                      "/usr/sbin/demo-y"}));
}

TEST_F(AppctlRemoveTest, RefusesWhileTheInstallerRunsAndOnBadArguments) {
  SandboxCase box;
  AddSystemDirs(box);
  box.AddAppctl();
  box.WriteFile("/opt/demo-app/f", "f\n");
  box.WriteFile("/usr/local/uninstall/demo", "/opt/demo-app/f\n");
  box.WriteFile("/var/lib/installapp/lock", "");
  // flock holds the lock while it runs appctl, which stands in for a running installer. "outside"
  // is chosen with care: joined to /usr/local/uninstall/, the name ../uninstall/demo leads back to
  // demo's existing record, so a lookup without a check of the name would find it.
  RunResult r = RunQueries(
      box,
      "query locked flock /var/lib/installapp/lock $A remove demo\n"
      "query unknown $A remove nobody\n"
      "query outside $A remove ../uninstall/demo\n"
      "query dot $A remove .\n"
      "query empty $A remove ''\n"
      "query none $A remove\n"
      "query two $A remove demo tool\n"
      "query only-option $A remove --dry-run\n"
      "query dry-after $A remove demo --dry-run\n"
      // A look at the lock (appctl list, say) holds it only for an instant.
      "{ flock -s /var/lib/installapp/lock sleep 0.2 & } && sleep 0.05\n"
      "query looked-at $A remove --dry-run demo\n",
      RunOptions());
  ASSERT_EQ(r.exit, 0) << r.err;

  const Query locked = ReadQuery(box, "locked");
  EXPECT_EQ(locked.out, "");
  EXPECT_EQ(locked.err,
            "appctl: a run of installapp holds /var/lib/installapp/lock; "
            "nothing removed, try again when it has ended\n");
  EXPECT_EQ(locked.status, "1\n");
  EXPECT_EQ(ReadQuery(box, "unknown").status, "1\n");
  // A malformed call ends with 2 and an unknown but well-formed name with 1. Names such as "." or
  // one with a slash belong to the first group: they are refused as arguments, not looked up and
  // reported as not installed.
  for (const char* name :
       {"outside", "dot", "empty", "none", "two", "only-option"}) {
    SCOPED_TRACE(name);
    const Query q = ReadQuery(box, name);
    EXPECT_EQ(q.out, "");
    EXPECT_NE(q.err, "");
    EXPECT_EQ(q.status, "2\n");
  }
  const Query dry = ReadQuery(box, "dry-after");
  EXPECT_EQ(dry.out, NoManifest("demo") +
                         "removed\t/opt/demo-app/f\n"
                         "removed\t/opt/demo-app\n"
                         "absent\t/usr/local/version/demo\n"
                         "removed\t/usr/local/uninstall/demo\n");
  EXPECT_EQ(dry.status, "0\n");
  // A shared lock held for a fifth of a second must not bring the refusal that "locked" got: the
  // output is the same as that of the undisturbed dry run.
  EXPECT_EQ(ReadQuery(box, "looked-at").out, dry.out);
  // Checked after all the queries, so it also covers the refused ones that had no --dry-run, such
  // as "locked" and "two".
  EXPECT_EQ(UpperPathsBelow(box, "/opt"), std::vector<std::string>{});
  EXPECT_FALSE(box.IsWhiteout("/usr/local/uninstall/demo"));
}

TEST_F(AppctlRemoveTest, FailuresKeepTheRecordForAnotherRun) {
  SandboxCase box;
  AddSystemDirs(box);
  box.AddAppctl();
  box.WriteFile("/etc/init.d/demo",
                "#!/bin/sh\necho 'demo: cannot stop' >&2\nexit 1\n", 0755);
  box.WriteFile("/opt/demo-ro/f", "f\n");
  box.WriteFile("/opt/demo-app/g", "g\n");
  // A directory that is a mount point stays, without counting as a failure.
  box.MakeDir("/opt/demo-mnt");
  box.WriteFile("/usr/local/uninstall/demo",
                "/etc/init.d/demo\n/opt/demo-ro/f\n/opt/demo-app/g\n"
                "/opt/demo-mnt\n");
  box.WriteFile("/usr/local/version/demo", "");
  // Binding /opt/demo-ro onto itself makes it a mount of its own, so that the read-only remount
  // affects this directory and not the rest of the root. Both mounts are undone before the second
  // removal, and the different exit codes tell which preparation step failed.
  RunResult r =
      RunQueries(box,
                 "mount --bind /opt/demo-ro /opt/demo-ro || exit 10\n"
                 "mount -o remount,bind,ro /opt/demo-ro || exit 11\n"
                 "mount --bind /opt/demo-mnt /opt/demo-mnt || exit 12\n"
                 "query first $A remove demo\n"
                 "umount /opt/demo-ro /opt/demo-mnt || exit 13\n"
                 "query second $A remove demo\n",
                 RunOptions());
  ASSERT_EQ(r.exit, 0) << r.err;

  const Query first = ReadQuery(box, "first");
  // A failure does not stop the removal: the init script is deleted although its stop failed, and
  // the paths after the read-only file are still handled. /opt/demo-ro has no line because f is
  // still in it and the record does not name it.
  EXPECT_EQ(
      first.out,
      NoManifest("demo") +
          "failed\t/etc/init.d/demo\tstop: exit status 1\n"
          "removed\t/etc/init.d/demo\n"
          "failed\t/opt/demo-ro/f\tread-only file system\n"
          "removed\t/opt/demo-app/g\n"
          "removed\t/opt/demo-app\n"
          "kept\t/opt/demo-mnt\ta mount point\n"
          "kept\t/usr/local/version/demo\tnot everything could be removed\n"
          "kept\t/usr/local/uninstall/demo\tnot everything could be "
          "removed\n");
  // The count of 2 is the failed stop and the failed unlink; the mount point is not in it.
  // Standard error carries the details, such as the script's own message, while standard output
  // keeps one line per path.
  EXPECT_EQ(first.err,
            "appctl: /etc/init.d/demo stop: exit status 1: demo: cannot stop\n"
            "appctl: unlink /opt/demo-ro/f: read-only file system\n"
            "appctl: 2 failures; the install record and the version marker "
            "are kept, so that the removal can be run again\n");
  EXPECT_EQ(first.status, "3\n");

  const Query second = ReadQuery(box, "second");
  // The record was kept whole, so what the first run already removed comes back as "absent", which
  // is no failure. The init script is gone and is not asked to stop again, so the cause of the
  // first failure cannot recur, and the marker and the record can go at last.
  EXPECT_EQ(second.out, NoManifest("demo") +
                            "absent\t/etc/init.d/demo\n"
                            "removed\t/opt/demo-ro/f\n"
                            "absent\t/opt/demo-app/g\n"
                            "removed\t/opt/demo-mnt\n"
                            "removed\t/opt/demo-ro\n"
                            "removed\t/usr/local/version/demo\n"
                            "removed\t/usr/local/uninstall/demo\n");
  EXPECT_EQ(second.status, "0\n");
}

}  // namespace
}  // namespace systest
