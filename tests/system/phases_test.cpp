// The phases around the tree mirror, seen from outside: the process stop,
// the configuration backup and the cleaning before it, the hooks, the
// version marker and the restore after it, and the fatal stops among them.
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "system/case_setup.h"
#include "system/expected_output.h"
#include "system/sandbox_case.h"

namespace systest {
namespace {

// The programs a kill list may name: demod and otherd belong to the
// application, keepd to someone else.
const std::vector<std::string> kDaemons = {"demod", "otherd", "keepd"};

// A script that writes "name count" for each program left running after
// the installer into /survivors. A killed process may take a moment to go,
// so it waits (boundedly) for the counts the case expects.
std::string RecordSurvivors(const std::string& want) {
  std::string settled = want.substr(0, want.size() - 1);
  return "n=0\n"
         "while :; do\n"
         "  s=$(for p in demod otherd keepd; do\n"
         "    echo \"$p $(pidof $p | wc -w)\"; done)\n"
         "  [ \"$s\" = \"" +
         settled +
         "\" ] && break\n"
         "  n=$((n + 1)); [ \"$n\" -lt 40 ] || break; sleep 0.05\n"
         "done\n"
         "echo \"$s\" > /survivors\n";
}

// An init script that logs its argument and whether the processes of the
// kill list are gone. Nothing else kills them, so they go only when the
// kills came first; it waits a while for them to disappear.
const char kLoggingInitScript[] =
    "#!/bin/sh\n"
    "n=0\n"
    "while pidof demod otherd >/dev/null; do\n"
    "  n=$((n + 1)); [ \"$n\" -lt 40 ] || break; sleep 0.05\n"
    "done\n"
    "if pidof demod otherd >/dev/null; then s=alive; else s=dead; fi\n"
    "echo \"$1 $s\" >> /init-log\n";

class PhasesTest : public SandboxTest {};

TEST_F(PhasesTest, KillListKillsNamedProcessesThenTheServiceIsStopped) {
  struct Case {
    const char* name;
    const char* kill_list;  // nullptr: none
    const char* init_script;
    std::string want_kills;
    std::string want_survivors;
    std::optional<std::string> want_init_log;
  };
  const Case cases[] = {
      {"every process of a listed name, blanks separating names",
       "demod\nghostd\n  otherd\tghostd2\n", "/etc/init.d/demo",
       "kill demod \nkill ghostd \nkill   otherd\tghostd2 \n",
       "demod 0\notherd 0\nkeepd 1\n", "stop dead\n"},
      // The init script is the application's, never a listed program's.
      {"no kill list and no init script of the application", nullptr,
       "/etc/init.d/demod", "", "demod 2\notherd 1\nkeepd 1\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SandboxCase box;
    box.AddInstaller();
    AddDaemonPrograms(box, kDaemons);
    if (c.kill_list != nullptr) {
      box.WriteFile("/opt/pkg/demo/kill_list", c.kill_list);
    }
    box.WriteFile(c.init_script, kLoggingInitScript, 0755);
    RunOptions run =
        Fresh(StartDaemons({"demod", "demod", "otherd", "keepd"}));
    run.post = RecordSurvivors(c.want_survivors);
    RunResult r = box.Run(run);

    EXPECT_EQ(r.exit, 0) << r.err;
    int total = c.kill_list != nullptr ? 2 : 1;
    EXPECT_EQ(r.out, c.want_kills + CleanDocLine(total) + FinalDocLine(total) +
                         kComplete);
    EXPECT_EQ(box.ReadUpper("/survivors"), c.want_survivors);
    EXPECT_EQ(box.ReadUpper("/init-log"), c.want_init_log);
  }
}

// A package update that touches configuration: the saved files come back
// over the package's new ones, what the back list does not name keeps the
// package's content.
TEST_F(PhasesTest, BackListConfigurationSurvivesTheUpdate) {
  SandboxCase box;
  box.AddInstaller();
  box.MakeDir("/usr/local/uninstall");
  box.WriteFile("/usr/local/version/demo", "1.0\n");
  box.WriteFile("/etc/demo/app.conf", "old app\n");
  box.WriteFile("/etc/demo/conf.d/a.conf", "old a\n");
  box.WriteFile("/etc/demo/conf.d/b.conf", "old b\n");
  box.WriteFile("/etc/demo/conf.d/notes.txt", "old notes\n");
  box.WriteFile("/var/lib/demo/state.db", "old state\n");
  box.WriteFile("/opt/pkg/demo/back_list",
                "/etc/demo/app.conf\n"
                "/var/lib/demo/state.db /etc/demo/absent.conf\n"
                "/etc/demo/conf.d/*.conf\n"
                "   \n");
  box.WriteFile("/opt/pkg/demo/etc/demo/app.conf", "new app\n");
  box.WriteFile("/opt/pkg/demo/etc/demo/conf.d/a.conf", "new a\n");
  box.WriteFile("/opt/pkg/demo/etc/demo/conf.d/c.conf", "new c\n");
  box.WriteFile("/opt/pkg/demo/etc/demo/conf.d/notes.txt", "new notes\n");
  RunResult r = box.Run(Fresh());

  ExpectFinished(r);
  std::vector<std::string> lines = SplitLines(r.out);
  // The package's file was installed; the restore then put the old one back.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[OK] update /opt/pkg/demo/etc/demo/app.conf -> "
                      "/etc/demo/app.conf"),
            lines.end())
      << r.out;
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], FinalDoc(6) + " ");
  EXPECT_EQ(lines.back(), "install complete!!!");

  struct Want {
    std::string path;
    std::optional<std::string> content;
  };
  const Want wants[] = {
      {"/etc/demo/app.conf", "old app\n"},
      {"/etc/demo/conf.d/a.conf", "old a\n"},
      // Saved by the pattern and extracted again, though the package has
      // no such file.
      {"/etc/demo/conf.d/b.conf", "old b\n"},
      {"/var/lib/demo/state.db", "old state\n"},
      // New with the package, or not named by the back list.
      {"/etc/demo/conf.d/c.conf", "new c\n"},
      {"/etc/demo/conf.d/notes.txt", "new notes\n"},
      {"/etc/demo/absent.conf", std::nullopt},
      // Restored, then removed.
      {kArchive, std::nullopt},
      {"/usr/local/version/demo", ""},
      {"/tmp/databack/json-demo", FinalDoc(6)},
  };
  for (const Want& w : wants) {
    EXPECT_EQ(box.ReadUpper(w.path), w.content) << w.path;
  }
  EXPECT_FALSE(box.StatUpper(kArchive).has_value());
}

// A hook that puts a directory where a saved file goes makes its restore
// fail: the file is named before the final progress document, which tells
// of it, the exit status too, and the archive stays, readable by its owner
// only.
TEST_F(PhasesTest, FailedRestoreIsNamedBeforeTheFinalDocumentAndKeepsArchive) {
  SandboxCase box;
  AddPackage(box);
  box.WriteFile("/etc/demo/app.conf", "old app\n");
  box.WriteFile("/opt/pkg/demo/back_list", "/etc/demo/app.conf\n");
  box.WriteFile("/opt/pkg/demo/etc/demo/app.conf", "new app\n");
  box.WriteFile("/opt/pkg/demo/makeinstall",
                "rm /etc/demo/app.conf && mkdir -p /etc/demo/app.conf/busy\n",
                0755);
  RunOptions run = Fresh();
  run.post = "tar -tjf " + kArchive + " > /archive-members";
  RunResult r = box.Run(run);

  EXPECT_EQ(r.exit, kExitFailures) << r.err;
  std::vector<std::string> lines = SplitLines(r.out);
  const std::string failure = "can't restore /etc/demo/app.conf: is a directory";
  const std::vector<std::string> want_tail = {
      "[OK] exec /opt/pkg/demo/makeinstall", " Output:", "",
      "[Error] " + failure, FinalDoc(4, Failures(1, failure)) + " ",
      "install complete!!!"};
  ASSERT_GE(lines.size(), want_tail.size()) << r.out;
  EXPECT_EQ(
      std::vector<std::string>(lines.end() - want_tail.size(), lines.end()),
      want_tail);
  EXPECT_EQ(box.ReadUpper("/tmp/databack/json-demo"),
            FinalDoc(4, Failures(1, failure)));
  auto archive = box.StatUpper(kArchive);
  ASSERT_TRUE(archive.has_value());
  EXPECT_TRUE(S_ISREG(archive->st_mode));
  EXPECT_EQ(archive->st_mode & 07777, 0600u);
  EXPECT_EQ(box.ReadUpper("/archive-members"), "etc/demo/app.conf\n");
}

TEST_F(PhasesTest, RemoveListRemovesAndRecordsEveryEntryBeforeTheMirror) {
  SandboxCase box;
  box.AddInstaller();
  box.MakeDir("/usr/local/uninstall");
  box.WriteFile("/var/lib/demo/old.dat", "old\n");
  box.WriteFile("/var/lib/demo/old2.dat", "old2\n");
  box.WriteFile("/var/lib/demo/keep.dat", "keep\n");
  box.WriteFile("/var/lib/demo/skipped.dat", "skipped\n");
  box.MakeLink("/usr/lib/demo/old-link", "/var/lib/demo/keep.dat");
  box.MakeDir("/usr/share/demo/olddir");
  box.WriteFile("/usr/share/demo/full/x", "x\n");
  box.WriteFile("/srv/demo/rel.dat", "rel\n");
  const std::vector<std::string> entries = {"/var/lib/demo/old.dat",
                                            "/usr/lib/demo/old-link",
                                            "/usr/share/demo/olddir",
                                            "/usr/share/demo/full",
                                            "/nonexistent/demo/missing",
                                            "/var/lib/demo//old2.dat",
                                            "rel.dat",
                                            "/var/lib/demo/skipped.dat"};
  std::string remove_list;
  for (const std::string& e : entries) {
    remove_list += e + "\n";
  }
  box.WriteFile("/opt/pkg/demo/remove_list", remove_list + "\n");
  box.WriteFile("/opt/pkg/demo/skip_list", "/var/lib/demo/skipped.dat\n");
  box.WriteFile("/opt/pkg/demo/usr/bin/demotool", "tool\n", 0755);
  RunOptions run = Fresh();
  // Relative entries are taken against the directory the run starts in.
  run.cwd = "/srv/demo";
  run.argv0 = "/opt/pkg/demo/installapp";
  RunResult r = box.Run(run);

  EXPECT_EQ(r.exit, 0) << r.err;
  std::vector<std::string> lines = SplitLines(r.out);
  std::vector<std::string> want_head = {CleanDoc(4) + " "};
  for (const std::string& e : entries) {
    want_head.push_back("clean " + e + " ");
  }
  ASSERT_GE(lines.size(), want_head.size()) << r.out;
  EXPECT_EQ(
      std::vector<std::string>(lines.begin(), lines.begin() + want_head.size()),
      want_head);

  for (const char* removed :
       {"/var/lib/demo/old.dat", "/usr/lib/demo/old-link",
        "/usr/share/demo/olddir", "/var/lib/demo/old2.dat", "/srv/demo/rel.dat",
        "/var/lib/demo/skipped.dat"}) {
    EXPECT_TRUE(box.IsWhiteout(removed)) << removed;
  }
  // A link's target and a directory that is not empty stay.
  for (const char* kept : {"/var/lib/demo/keep.dat", "/usr/share/demo/full",
                           "/usr/share/demo/full/x"}) {
    EXPECT_FALSE(box.StatUpper(kept).has_value()) << kept;
  }
  // As written, missing or not, the skipped one left out, all before the
  // mirror's files.
  EXPECT_EQ(box.ReadUpper(kRecord),
            "/var/lib/demo/old.dat\n/usr/lib/demo/old-link\n"
            "/usr/share/demo/olddir\n/usr/share/demo/full\n"
            "/nonexistent/demo/missing\n/var/lib/demo//old2.dat\n"
            "rel.dat\n/usr/bin/demotool\n");
  EXPECT_EQ(box.ReadUpper("/usr/bin/demotool"), "tool\n");
}

// Hooks run in the package directory without arguments, one after the
// other; a hook that fails is reported with its standard error, the run goes
// on and then ends with status 3.
TEST_F(PhasesTest, HooksRunInOrderAndTheirFailuresShow) {
  struct Hook {
    const char* name;
    const char* script;
    mode_t mode;
  };
  struct Case {
    const char* name;
    std::vector<Hook> hooks;
    std::string want_announcements;
    std::optional<std::string> want_order;
    std::string want_error;  // the final document's; empty: status 0
  };
  const std::string install = kPkg + "/install.sh";
  const std::string make = kPkg + "/makeinstall";
  // Writes where it ran and with how many arguments.
  const std::string where = "echo \"$(pwd) $#\" >> /hook-order\n";
  const Case cases[] = {
      {"both hooks, one without a #! line",
       {{"makeinstall", "echo made\necho makeinstall >> /hook-order\n", 0755},
        {"install.sh",
         "#!/bin/sh\necho line one\necho line two\necho hidden >&2\n"
         "echo install.sh >> /hook-order\n",
         0755}},
       "[OK] exec " + install + "\n Output:\nline one\nline two\n\n" +
           "[OK] exec " + make + "\n Output:\nmade\n\n",
       "install.sh\nmakeinstall\n",
       ""},
      {"run in the package directory without arguments",
       {{"install.sh", "#!/bin/sh\ncd /tmp\n", 0755},
        {"makeinstall", where.c_str(), 0755}},
       "[OK] exec " + install + "\n Output:\n\n[OK] exec " + make +
           "\n Output:\n\n",
       kPkg + " 0\n",
       ""},
      {"a hook that fails, then one that succeeds",
       {{"install.sh",
         "#!/bin/sh\necho partial\necho 'demo: no database' >&2\n"
         "echo 'demo: giving up' >&2\nexit 3\n",
         0755},
        {"makeinstall", "echo makeinstall >> /hook-order\n", 0755}},
       "[OK] exec " + install + "\n Output:\npartial\n\n[Error] exec " +
           install + ": exit status 3\ndemo: no database\ndemo: giving up\n" +
           "[OK] exec " + make + "\n Output:\n\n",
       "makeinstall\n",
       Failures(1, "exec " + install + ": exit status 3")},
      {"a hook killed by a signal",
       {{"install.sh", "#!/bin/sh\nkill -TERM $$\n", 0755}},
       "[OK] exec " + install + "\n Output:\n\n[Error] exec " + install +
           ": killed by signal 15\n",
       std::nullopt,
       Failures(1, "exec " + install + ": killed by signal 15")},
      {"a hook without execute permission",
       {{"install.sh", "#!/bin/sh\necho ran\necho install.sh >> /hook-order\n",
         0644}},
       "[OK] exec " + install + "\n Output:\n\n[Error] exec " + install +
           ": exit status 126\nsh: 1: exec: " + install +
           ": Permission denied\n",
       std::nullopt,
       Failures(1, "exec " + install + ": exit status 126")},
      {"a hook whose interpreter does not exist",
       {{"makeinstall", "#!/nonexistent/interpreter\necho ran\n", 0755}},
       "[OK] exec " + make + "\n Output:\n\n[Error] exec " + make +
           ": exit status 127\nsh: 1: exec: " + make + ": not found\n",
       std::nullopt,
       Failures(1, "exec " + make + ": exit status 127")},
      // The background process keeps the output pipe open long after the
      // hook's shell has exited.
      {"a hook that leaves a process holding its output",
       {{"makeinstall",
         "#!/bin/sh\necho started\nsleep 1000 &\n"
         "echo makeinstall >> /hook-order\n",
         0755}},
       "[OK] exec " + make + "\n Output:\nstarted\n\n",
       "makeinstall\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SandboxCase box;
    box.AddInstaller();
    for (const Hook& h : c.hooks) {
      box.WriteFile(std::string("/opt/pkg/demo/") + h.name, h.script, h.mode);
    }
    RunResult r = box.Run(Fresh(60));

    ExpectFinished(r, c.want_error.empty() ? 0 : kExitFailures);
    int total = 1 + static_cast<int>(c.hooks.size());
    EXPECT_EQ(r.out, CleanDocLine(total) + c.want_announcements +
                         FinalDocLine(total, c.want_error) + kComplete);
    EXPECT_EQ(box.ReadUpper("/tmp/databack/json-demo"),
              FinalDoc(total, c.want_error));
    EXPECT_EQ(box.ReadUpper("/hook-order"), c.want_order);
    // The marker is written whatever the hooks did.
    EXPECT_EQ(box.ReadUpper("/usr/local/version/demo"), "");
  }
}

// A run killed after its backup leaves the archive behind, and the package's
// defaults may already stand where the configuration was. The next run says
// so and restores it before it cleans, then saves anew, so that a file the
// back list names and the archive lacks (created since) is kept too; also
// when an earlier version left the archive in the staging directory, on the
// same file system or another.
TEST_F(PhasesTest, ArchiveOfAnUnfinishedRunIsKeptAndRestored) {
  const std::string earlier = "/tmp/databack/app-config-demo.bz2";
  const struct {
    const char* name;
    std::string make_dir;
    std::string archive;
  } cases[] = {
      {"in the state directory", "mkdir -p -m 0700 /var/lib/installapp",
       kArchive},
      {"in the staging directory", "mkdir -m 0755 /tmp/databack", earlier},
      {"in a staging directory on a file system of its own",
       "mkdir -m 0755 /tmp/databack && "
       "mount -t tmpfs -o size=1m,mode=0755 tmpfs /tmp/databack",
       earlier},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SandboxCase box;
    AddPackage(box);
    box.WriteFile("/etc/demo/app.conf", "new app\n");  // the killed run's
    box.WriteFile("/etc/demo/since.conf", "created since\n");
    box.WriteFile("/opt/pkg/demo/back_list",
                  "/etc/demo/app.conf /etc/demo/since.conf\n");
    box.WriteFile("/opt/pkg/demo/etc/demo/app.conf", "new app\n");
    box.WriteFile("/opt/pkg/demo/etc/demo/since.conf", "package default\n");
    box.WriteFile("/saved/etc/demo/app.conf", "edited by the user\n");
    RunOptions run = Fresh(c.make_dir + " && (umask 077; tar -jcf " +
                           c.archive +
                           " -C /saved etc) && touch -d '2026-03-04 05:06:07' " +
                           c.archive);
    RunResult r = box.Run(run);

    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with(
        std::string("[Warning] ") + kArchive +
        " was left by an unfinished run on 2026/03/04 05:06:07; the "
        "configuration it holds will be restored\n" +
        CleanDocLine(4)))
        << r.out;
    EXPECT_EQ(box.ReadUpper("/etc/demo/app.conf"), "edited by the user\n");
    EXPECT_EQ(box.ReadUpper("/etc/demo/since.conf"), "created since\n");
    EXPECT_FALSE(box.StatUpper(kArchive).has_value());
    EXPECT_FALSE(box.StatUpper(earlier).has_value());
  }
}

// Each fatal stop ends the run with status 1 and its timestamped message,
// and nothing that comes after it happens: no removal, no install record,
// no installed file, no hook, no version marker.
TEST_F(PhasesTest, FatalStopsChangeNothingThatComesLater) {
  enum class Reached { nothing, processes_stopped, backup_made };
  struct Case {
    const char* name;
    const char* unreadable_list;  // made a directory; nullptr: none
    std::string pre;
    std::string err;
    Reached reached;
    // The fatal stop's document is left in a staging directory found safe.
    bool staging_safe = true;
    // The installer's PATH; empty: the sandbox's.
    std::string path = "";
  };
  const std::string bad_bzip2 =
      "printf '#!/bin/sh\\necho \"bzip2: out of memory\" >&2\\nexit 1\\n' "
      "> /usr/bin/bzip2";
  const Case cases[] = {
      {"kill list", "kill_list", "",
       "read /opt/pkg/demo/kill_list: is a directory", Reached::nothing},
      {"back list", "back_list", "",
       "read /opt/pkg/demo/back_list: is a directory",
       Reached::processes_stopped},
      {"remove list", "remove_list", "",
       "read /opt/pkg/demo/remove_list: is a directory", Reached::backup_made},
      {"record directory a file", nullptr,
       "rm -r /usr/local/uninstall && echo x > /usr/local/uninstall",
       "unsafe record directory /usr/local/uninstall: is not a directory",
       Reached::nothing, false},
      {"record directory that cannot be made", nullptr,
       "rm -r /usr/local/version && mount -t tmpfs -o size=64k,ro tmpfs "
       "/usr/local",
       "state directory /usr/local/uninstall: mkdir /usr/local/uninstall: "
       "read-only file system",
       Reached::nothing},
      {"pidof missing from PATH", nullptr, "",
       "missing program pidof: not found in PATH (the kill list names "
       "programs to stop)",
       Reached::nothing, true, "/usr/local/bin:/nonexistent"},
      {"bzip2 missing from PATH", nullptr, "rm /usr/bin/bzip2",
       "missing program bzip2: not found in PATH (the back list names "
       "configuration to save)",
       Reached::nothing},
      {"package directory writable by group", nullptr,
       "chmod 0775 /opt/pkg/demo",
       "unsafe package: /opt/pkg/demo is writable by group or others "
       "(anyone could change what root runs and installs)",
       Reached::nothing, false},
      {"list writable by others", nullptr, "chmod 0646 /opt/pkg/demo/kill_list",
       "unsafe package: /opt/pkg/demo/kill_list is writable by group or "
       "others (anyone could change what root runs and installs)",
       Reached::nothing, false},
      {"hook writable by group", nullptr, "chmod 0775 /opt/pkg/demo/install.sh",
       "unsafe package: /opt/pkg/demo/install.sh is writable by group or "
       "others (anyone could change what root runs and installs)",
       Reached::nothing, false},
      {"installer writable by others", nullptr,
       "chmod 0757 /opt/pkg/demo/installapp",
       "unsafe package: /opt/pkg/demo/installapp is writable by group or "
       "others (anyone could change what root runs and installs)",
       Reached::nothing, false},
      {"state directory writable by others", nullptr,
       "mkdir -p -m 0707 /var/lib/installapp",
       "unsafe state directory /var/lib/installapp: is writable by group or "
       "others",
       Reached::nothing, false},
      {"tar missing from PATH", nullptr, "rm /usr/bin/tar",
       "missing program tar: not found in PATH (the back list names "
       "configuration to save)",
       Reached::nothing},
      {"archive path taken by a directory", nullptr,
       "mkdir -p -m 0700 /var/lib/installapp && "
       "mkdir /var/lib/installapp/app-config-demo.bz2",
       "backup /var/lib/installapp/app-config-demo.bz2: not a regular file",
       Reached::processes_stopped},
      // tar cannot finish: its last word says why.
      {"archive that cannot be made", nullptr, bad_bzip2,
       "backup /var/lib/installapp/app-config-demo.bz2: tar exited with "
       "status 2: "
       "tar: Error is not recoverable: exiting now",
       Reached::processes_stopped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SandboxCase box;
    AddPackage(box);
    AddDaemonPrograms(box, kDaemons);
    box.WriteFile("/etc/demo/app.conf", "old app\n");
    box.WriteFile("/var/lib/demo/old.dat", "old\n");
    int total = 3;
    const std::pair<std::string, const char*> lists[] = {
        {"kill_list", "demod\n"},
        {"back_list", "/etc/demo/app.conf\n"},
        {"remove_list", "/var/lib/demo/old.dat\n"}};
    for (const auto& [list, content] : lists) {
      if (c.unreadable_list != nullptr && list == c.unreadable_list) {
        box.MakeDir("/opt/pkg/demo/" + list);
      } else {
        box.WriteFile("/opt/pkg/demo/" + list, content);
        ++total;
      }
    }
    box.WriteFile("/opt/pkg/demo/install.sh", "touch /hook-ran\n", 0755);
    box.WriteFile("/opt/pkg/demo/usr/bin/demotool", "tool\n", 0755);
    // The daemons start first: the case may take away what starting them
    // needs.
    RunOptions run = Fresh(StartDaemons({"demod"}) + c.pre + "\n");
    bool stopped = c.reached != Reached::nothing;
    const std::string want_survivors = stopped ? "demod 0\notherd 0\nkeepd 0\n"
                                               : "demod 1\notherd 0\nkeepd 0\n";
    run.post = RecordSurvivors(want_survivors);
    if (!c.path.empty()) {
      run.program = "/usr/bin/env";
      run.args = {"PATH=" + c.path, box.InstallerPath()};
    }
    RunResult r = box.Run(run);

    EXPECT_EQ(r.exit, 1);
    ExpectFatalMessage(r.err, c.err);
    EXPECT_EQ(r.out, stopped ? "kill demod \n" + CleanDocLine(total) : "");
    EXPECT_EQ(box.ReadUpper("/survivors"), want_survivors);
    // A program showing the progress learns why the run ended.
    std::optional<std::string> want_doc;
    if (c.staging_safe) {
      want_doc = Doc(0, total, 0, stopped ? "clean base space" : "", c.err);
    }
    EXPECT_EQ(box.ReadUpper("/tmp/databack/json-demo"), want_doc);
    auto archive = box.StatUpper(kArchive);
    if (c.reached == Reached::backup_made) {
      ASSERT_TRUE(archive.has_value());
      EXPECT_EQ(archive->st_mode & 07777, 0600u);
    } else {
      EXPECT_FALSE(archive.has_value() && S_ISREG(archive->st_mode));
    }
    EXPECT_FALSE(box.IsWhiteout("/var/lib/demo/old.dat"));
    for (const std::string& later :
         {kRecord, std::string("/usr/bin/demotool"), std::string("/hook-ran"),
          std::string("/usr/local/version/demo")}) {
      EXPECT_FALSE(box.StatUpper(later).has_value()) << later;
    }
  }
}

// Shell text in a kill-list entry, a back-list entry or the package
// directory's name would create a /pwned... file if anything parsed it.
TEST_F(PhasesTest, OutsideValuesAreNeverParsedAsShellText) {
  // The package directory's name is its last element, "pwned-dir2)".
  const std::string app =
      "x `touch /pwned-tick`;touch /pwned-dir;$(touch /pwned-dir2)";
  SandboxCase box(app);
  const std::string pkg = box.PackageDir();
  AddPackage(box);
  box.WriteFile("/etc/demo/app.conf", "old app\n");
  // A file whose name tar would take for an option if it were not marked
  // as a file name.
  box.WriteFile("/srv/demo/--remove-files", "dash file\n");
  const std::string kill_entry =
      "demod;touch /pwned-kill;$(touch /pwned-kill2) `touch /pwned-kill3`";
  box.WriteFile(pkg + "/kill_list", kill_entry + "\n");
  box.WriteFile(pkg + "/back_list",
                "/etc/demo/app.conf;touch /pwned-back\n"
                "$(touch /pwned-back2) `touch /pwned-back3`\n"
                "/etc/demo/*;touch /pwned-back4\n"
                "--remove-files\n"
                "/etc/demo/app.conf\n");
  box.WriteFile(pkg + "/install.sh", "#!/bin/sh\necho hook ran\n", 0755);
  box.WriteFile("/etc/init.d/pwned-dir2)",
                "#!/bin/sh\necho \"$1\" > /init-log\n", 0755);
  RunOptions run = Fresh();
  run.cwd = "/srv/demo";
  RunResult r = box.Run(run);

  EXPECT_EQ(r.exit, 0) << r.err;
  std::vector<std::string> lines = SplitLines(r.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "kill " + kill_entry + " ");
  const std::vector<std::string> hook = {"[OK] exec " + pkg + "/install.sh",
                                         " Output:", "hook ran", ""};
  EXPECT_NE(std::search(lines.begin(), lines.end(), hook.begin(), hook.end()),
            lines.end())
      << r.out;
  EXPECT_EQ(lines.back(), "install complete!!!");
  EXPECT_EQ(box.ReadUpper("/init-log"), "stop\n");
  // The relative entry was saved from the starting directory and restored
  // below "/"; the archive's name held the shell text of the package's.
  EXPECT_EQ(box.ReadUpper("/--remove-files"), "dash file\n");
  EXPECT_EQ(box.ReadUpper("/etc/demo/app.conf"), "old app\n");
  EXPECT_FALSE(
      box.StatUpper("/tmp/databack/app-config-pwned-dir2).bz2").has_value());
  EXPECT_TRUE(box.StatUpper("/usr/local/version/pwned-dir2)").has_value());
  for (const std::string& path : box.UpperPaths()) {
    EXPECT_NE(path.rfind("/pwned", 0), 0u) << path;
  }
}

}  // namespace
}  // namespace systest
