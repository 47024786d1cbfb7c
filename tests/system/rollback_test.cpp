// "appctl rollback" in a sandbox: an update kept what it replaced, and the
// rollback puts the first version back as it was; what the administrator
// changed is kept aside, the back list's configuration stays; a rollback cut
// short ends the same when run again; nothing kept, nothing to go back to.
// Updates that did not end well go back as exactly: one killed outright at
// a random moment and then run again, one stopped by a full disk.
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "system/case_setup.h"
#include "system/expected_output.h"
#include "system/sandbox_case.h"
#include "system/upper_layer.h"

namespace systest {
namespace {

// Writes what the application's paths are to /out/NAME: kind, mode, size,
// link text and content digest of each, the record's and marker's content
// and modification time, and the manifest's lines but for the device and
// inode (a file copied back is another inode: verify tells whether the
// manifest names it).
std::string Snapshot(const std::string& name) {
  return "( find /opt/demo-app /usr/local/bin/demo-tool -printf "
         "'%p %y %m %l\\n' | sort\n"
         "  find /opt/demo-app /usr/local/bin/demo-tool -type f -exec "
         "md5sum {} + | sort\n"
         "  cat /usr/local/uninstall/demo\n"
         "  stat -c '%n %s %Y %a' /usr/local/version/demo "
         "/usr/local/uninstall/demo\n"
         "  tail -n +2 /var/lib/installapp/manifest-demo | cut -f1,2,5- | "
         "sort\n"
         ") > /out/" +
         name + " 2>&1\n";
}

// Version 1 in the package, version 2 beside it in /opt/v2 for the script
// to put in its place: changed, new, removed and relinked paths.
void AddTwoVersions(SandboxCase& box) {
  AddPackage(box);
  box.AddAppctl();
  box.WriteFile(kPkg + "/opt/demo-app/bin/run", "v1 run\n", 0755);
  box.WriteFile(kPkg + "/opt/demo-app/share/same", "same\n");
  box.WriteFile(kPkg + "/opt/demo-app/share/data", "v1 data\n", 0640);
  box.WriteFile(kPkg + "/opt/demo-app/old-only", "only in v1\n");
  box.WriteFile(kPkg + "/usr/local/bin/demo-tool", "v1 tool\n", 04755);
  box.MakeLink(kPkg + "/opt/demo-app/current", "bin/run");
  box.WriteFile("/opt/v2/opt/demo-app/bin/run", "v2 run, longer\n", 0700);
  box.WriteFile("/opt/v2/opt/demo-app/share/same", "same\n");
  box.WriteFile("/opt/v2/opt/demo-app/share/data", "v2 data\n", 0644);
  box.WriteFile("/opt/v2/opt/demo-app/new/file", "new in v2\n");
  box.WriteFile("/opt/v2/usr/local/bin/demo-tool", "v2 tool\n", 0755);
  box.MakeLink("/opt/v2/opt/demo-app/current", "share/data");
  box.MakeLink("/opt/v2/opt/demo-app/plugins", "share");
  box.WriteFile("/opt/v2/remove_list", "/opt/demo-app/old-only\n");
}

// Puts version 2 in the package.
const std::string kVersion2 =
    "rm -rf /opt/pkg/demo/opt /opt/pkg/demo/usr\n"
    "cp -a /opt/v2/. /opt/pkg/demo/\n";

// Puts version 2 in the package and runs it.
const std::string kUpdate =
    kVersion2 +
    "/opt/pkg/demo/installapp >/out/update.log 2>&1; echo $? >/out/update\n";

// Installs version 1 and dates its marker and record back, so that an
// update's own times cannot pass for them.
const std::string kInstall =
    "rm -rf /tmp/databack\n"
    "/opt/pkg/demo/installapp >/dev/null 2>&1 || exit 10\n"
    "touch -d '2020-01-02 03:04:05' /usr/local/version/demo "
    "/usr/local/uninstall/demo\n";

class RollbackTest : public SandboxTest {};

void ExpectFirstVersionBack(const std::string& setup);

// Where the previous version is kept: on the file system of the files (hard
// links), or on one of its own (copies).
struct Placement {
  const char* name;
  const char* setup;
};
const Placement kPlacements[] = {
    {"same file system", ""},
    {"own file system",
     "mkdir -p /var/lib/installapp\n"
     "mount -t tmpfs -o size=64m,mode=0755 tmpfs /var/lib/installapp || "
     "exit 11\n"},
};

TEST_F(RollbackTest, AfterAnUpdateTheFirstVersionIsBackExactly) {
  for (const Placement& placement : kPlacements) {
    SCOPED_TRACE(placement.name);
    ExpectFirstVersionBack(placement.setup);
  }
}

void ExpectFirstVersionBack(const std::string& setup) {
  SandboxCase box;
  AddTwoVersions(box);
  RunResult r = RunQueries(box,
                           setup + kInstall + "query v1list $A list\n" +
                               Snapshot("v1") + kUpdate +
                               Snapshot("v2") + "query list $A list\n" +
                               "query dry $A rollback demo --dry-run\n" +
                               Snapshot("v2-after-dry") +
                               "query rollback $A rollback demo\n" +
                               Snapshot("back") +
                               "query verify $A verify demo\n" +
                               "query again $A rollback demo\n"
                               "query after $A list\n",
                           RunOptions());
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(box.ReadUpper("/out/update"), "0\n")
      << box.ReadUpper("/out/update.log").value_or("");
  const std::string v1 = box.ReadUpper("/out/v1").value_or("<none>");
  EXPECT_NE(v1, box.ReadUpper("/out/v2").value_or("<none>"));
  EXPECT_EQ(box.ReadUpper("/out/v2-after-dry"), box.ReadUpper("/out/v2"));
  EXPECT_EQ(box.ReadUpper("/out/back"), v1);

  const Query v1list = ReadQuery(box, "v1list");
  EXPECT_TRUE(LineMatches(v1list.out, "demo\t[0-9/: ]+\t\\d+\tok\t-\t-\t-\n"))
      << v1list.out;
  const Query list = ReadQuery(box, "list");
  EXPECT_TRUE(LineMatches(list.out, "demo\t[0-9/: ]+\t\\d+\tok\t[1-9][0-9.]*[BKMG]\t-\t-\n"))
      << list.out;

  const Query rollback = ReadQuery(box, "rollback");
  EXPECT_EQ(rollback.status, "0\n") << rollback.err;
  EXPECT_EQ(rollback.err, "");
  const Query dry = ReadQuery(box, "dry");
  EXPECT_EQ(dry.out, rollback.out);
  EXPECT_EQ(dry.status, "0\n");
  for (const char* line :
       {"restored\t/opt/demo-app/bin/run\n", "restored\t/opt/demo-app/current\n",
        "restored\t/opt/demo-app/old-only\n",
        "restored\t/usr/local/bin/demo-tool\n",
        "removed\t/opt/demo-app/new/file\n", "removed\t/opt/demo-app/new\n",
        "restored\t/usr/local/uninstall/demo\n"}) {
    EXPECT_NE(rollback.out.find(line), std::string::npos)
        << line << " in " << rollback.out;
  }
  EXPECT_EQ(rollback.out.find("same"), std::string::npos) << rollback.out;
  // The manifest put back names the files as they are now, copies included.
  const Query verify = ReadQuery(box, "verify");
  EXPECT_EQ(verify.out, "");
  EXPECT_EQ(verify.status, "0\n") << verify.err;

  // After a rollback the generation is gone.
  const Query again = ReadQuery(box, "again");
  EXPECT_EQ(again.err, "appctl: demo: nothing to go back to\n");
  EXPECT_EQ(again.status, "1\n");
  EXPECT_TRUE(LineMatches(ReadQuery(box, "after").out,
                          "demo\t[0-9/: ]+\t\\d+\tok\t-\t-\t-\n"));
}

TEST_F(RollbackTest, ChangedFilesAreKeptAsideAndAnInterruptedRollbackEndsTheSame) {
  SandboxCase box;
  AddTwoVersions(box);
  // A rollback cut short: the first kept file is put back by hand, as the
  // rollback would, and the journal's work is done again.
  RunResult r = RunQueries(
      box,
      kInstall + kUpdate +
          "echo mine > /opt/demo-app/share/data\n"
          "ln /var/lib/installapp/previous/demo/0 /opt/demo-app/tmp-back\n"
          "mv /opt/demo-app/tmp-back \"$(sed -n 1p "
          "/var/lib/installapp/previous/demo/journal | cut -f3)\"\n"
          "query rollback $A rollback demo\n" +
          Snapshot("back"),
      RunOptions());
  ASSERT_EQ(r.exit, 0) << r.err;
  const Query rollback = ReadQuery(box, "rollback");
  EXPECT_EQ(rollback.status, "0\n") << rollback.err;
  EXPECT_NE(rollback.out.find(
                "saved\t/opt/demo-app/share/data.appctl-saved\tchanged since "
                "installed\n"),
            std::string::npos)
      << rollback.out;
  EXPECT_EQ(box.ReadUpper("/opt/demo-app/share/data.appctl-saved"), "mine\n");
  EXPECT_EQ(box.ReadUpper("/opt/demo-app/share/data"), "v1 data\n");
  EXPECT_EQ(box.ReadUpper("/opt/demo-app/bin/run"), "v1 run\n");
}

// What the machine does between the update and the rollback (a user with
// a directory of their own, a planted link, another application), and what
// the rollback must then do: never follow a link, never take what another
// application's record names, put each directory back as it was.
struct HostileCase {
  const char* name;
  std::string before_update;  // after the install
  std::string after_update;   // before the rollback
  const char* status;
  std::vector<std::string> told;  // lines the rollback prints, among others
  std::string check;  // run after the rollback; its output must be want
  std::string want;
};

// The user 4321 runs the rest of the line.
const std::string kAsUser =
    "as_user() { setpriv --reuid=4321 --regid=4321 --clear-groups \"$@\"; }\n";
const std::string kAreaKept =
    "test -e /var/lib/installapp/previous/demo/index && echo area kept\n";

const HostileCase kHostileCases[] = {
    {"a parent replaced by a link to a directory elsewhere",
     "",
     "mkdir /opt/elsewhere && echo outside > /opt/elsewhere/data\n"
     "mv /opt/demo-app/share /opt/share-moved\n"
     "ln -s /opt/elsewhere /opt/demo-app/share\n",
     "3\n",
     {"failed\t/opt/demo-app/share/data\ta link in its parent directories\n",
      "restored\t/opt/demo-app/bin/run\n"},
     "ls -A /opt/elsewhere; cat /opt/elsewhere/data\n" + kAreaKept,
     "data\noutside\narea kept\n"},
    {"a parent that is no longer a directory",
     "",
     "mv /opt/demo-app/share /opt/share-moved\n"
     "echo plain > /opt/demo-app/share\n",
     "3\n",
     {"failed\t/opt/demo-app/share/data\tnot a directory\n",
      "restored\t/opt/demo-app/bin/run\n"},
     "cat /opt/demo-app/share\n" + kAreaKept,
     "plain\narea kept\n"},
    {"a user's link to a root file at a path the update made",
     "",
     "echo victim > /opt/victim\n"
     "chown 4321 /opt/demo-app/new\n"
     "as_user sh -c 'rm /opt/demo-app/new/file && "
     "ln -s /opt/victim /opt/demo-app/new/file'\n",
     "0\n",
     {"saved\t/opt/demo-app/new/file.appctl-saved\tchanged since installed\n",
      "kept\t/opt/demo-app/new\tnot empty\n"},
     "cat /opt/victim; readlink /opt/demo-app/new/file.appctl-saved\n"
     "ls -A /opt/demo-app/new\n",
     "victim\n/opt/victim\nfile.appctl-saved\n"},
    {"a user's own file at a path the update made",
     "",
     "chown 4321 /opt/demo-app/new\n"
     "as_user sh -c 'rm /opt/demo-app/new/file && "
     "echo mine > /opt/demo-app/new/file'\n",
     "0\n",
     {"saved\t/opt/demo-app/new/file.appctl-saved\tchanged since installed\n"},
     "cat /opt/demo-app/new/file.appctl-saved\n"
     "stat -c %u /opt/demo-app/new/file.appctl-saved\n",
     "mine\n4321\n"},
    {"another application's record names paths the update made and replaced",
     "",
     "printf '/opt/demo-app/new/file\\n/opt/demo-app/bin/run\\n' "
     "> /usr/local/uninstall/other\n"
     "touch /usr/local/version/other\n",
     "3\n",
     {"kept\t/opt/demo-app/new/file\trecorded for other\n",
      "failed\t/opt/demo-app/bin/run\tnot the previous version's file\n",
      "kept\t/opt/demo-app/new\tholds paths recorded for other\n",
      "kept\t/opt/demo-app/bin/run\trecorded for other\n",
      "restored\t/opt/demo-app/share/data\n"},
     "cat /opt/demo-app/new/file /opt/demo-app/bin/run\n",
     "new in v2\nv2 run, longer\n"},
    {"a manifest line without an identity for a file the update made",
     "",
     "m=/var/lib/installapp/manifest-demo\n"
     "awk -F'\\t' -v OFS='\\t' '$10 == \"/opt/demo-app/new/file\" "
     "{$3=$4=$5=$6=$7=\"-\"} 1' $m > /out/m && cat /out/m > $m\n",
     "0\n",
     {"saved\t/opt/demo-app/new/file.appctl-saved\tchanged since installed\n"},
     "cat /opt/demo-app/new/file.appctl-saved\n",
     "new in v2\n"},
    {"a directory a link took the place of",
     "mkdir /opt/demo-app/plugins\n"
     "chown 1234:5678 /opt/demo-app/plugins\n"
     "chmod 2710 /opt/demo-app/plugins\n",
     "",
     "0\n",
     {"restored\t/opt/demo-app/plugins\n"},
     "stat -c '%F %a %u:%g' /opt/demo-app/plugins\n",
     "directory 2710 1234:5678\n"},
};

TEST_F(RollbackTest, OnAHostileMachineNothingIsFollowedOrTakenFromOthers) {
  for (const HostileCase& c : kHostileCases) {
    SCOPED_TRACE(c.name);
    SandboxCase box;
    AddTwoVersions(box);
    RunResult r = RunQueries(box,
                             kAsUser + kInstall + c.before_update + kUpdate +
                                 c.after_update +
                                 "query rollback $A rollback demo\n"
                                 "{\n" +
                                 c.check + "} >/out/check 2>&1\n",
                             RunOptions());
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(box.ReadUpper("/out/update"), "0\n")
        << box.ReadUpper("/out/update.log").value_or("");
    const Query rollback = ReadQuery(box, "rollback");
    EXPECT_EQ(rollback.status, c.status) << rollback.out << rollback.err;
    for (const std::string& line : c.told) {
      EXPECT_NE(rollback.out.find(line), std::string::npos)
          << line << " in " << rollback.out;
    }
    EXPECT_EQ(box.ReadUpper("/out/check"), c.want);
  }
}

// The administrator moved the application's directory to another disk and
// left a link of root's in its place before the install, which the
// installer writes through: the rollback puts the first version back
// there as well.
TEST_F(RollbackTest, ThroughAnAdministratorsLinkTheFirstVersionIsBack) {
  SandboxCase box;
  AddTwoVersions(box);
  box.MakeDir("/srv/demo-app");
  box.MakeLink("/opt/demo-app", "/srv/demo-app");
  RunResult r = RunQueries(
      box,
      kInstall + kUpdate +
          "query rollback $A rollback demo\n"
          "query verify $A verify demo\n"
          "{ cat /srv/demo-app/bin/run /srv/demo-app/share/data "
          "/srv/demo-app/old-only; readlink /srv/demo-app/current; "
          "ls /srv/demo-app; } > /out/back 2>&1\n",
      RunOptions());
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(box.ReadUpper("/out/update"), "0\n")
      << box.ReadUpper("/out/update.log").value_or("");
  const Query rollback = ReadQuery(box, "rollback");
  EXPECT_EQ(rollback.status, "0\n") << rollback.out << rollback.err;
  EXPECT_EQ(ReadQuery(box, "verify").status, "0\n");
  EXPECT_EQ(box.ReadUpper("/out/back"),
            "v1 run\nv1 data\nonly in v1\nbin/run\n"
            "bin\ncurrent\nold-only\nshare\n");
}

// A package's bin/demo-mtool reaches /usr/bin through the system's own link
// /bin -> usr/bin, and goes back there.
TEST_F(RollbackTest, PathsThroughTheMergedUsrLinksArePutBack) {
  struct stat st {};
  if (lstat("/bin", &st) != 0 || !S_ISLNK(st.st_mode)) {
    GTEST_SKIP() << "/bin is no link here";
  }
  SandboxCase box;
  AddTwoVersions(box);
  box.WriteFile(kPkg + "/bin/demo-mtool", "v1 mtool\n", 0755);
  box.WriteFile("/opt/v2/bin/demo-mtool", "v2 mtool\n", 0755);
  RunResult r = RunQueries(box,
                           kInstall + kUpdate +
                               "query rollback $A rollback demo\n"
                               "cat /usr/bin/demo-mtool > /out/mtool\n",
                           RunOptions());
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(box.ReadUpper("/out/update"), "0\n")
      << box.ReadUpper("/out/update.log").value_or("");
  const Query rollback = ReadQuery(box, "rollback");
  EXPECT_EQ(rollback.status, "0\n") << rollback.err;
  EXPECT_NE(rollback.out.find("restored\t/bin/demo-mtool\n"),
            std::string::npos)
      << rollback.out;
  EXPECT_EQ(box.ReadUpper("/out/mtool"), "v1 mtool\n");
}

// A rollback killed while it copies a file back (the file size limit stops
// it with SIGXFSZ), run again: it ends as a whole one does and leaves no
// temporary name behind, not even the record's, which one killed at its end
// leaves in the records' directory, where it must not pass for another
// application's.
TEST_F(RollbackTest, AKilledRollbackRunAgainLeavesNoTemporaryNames) {
  SandboxCase box;
  AddTwoVersions(box);
  box.WriteFile(kPkg + "/opt/demo-app/share/big", Bytes(64 * 1024, 1));
  box.WriteFile("/opt/v2/opt/demo-app/share/big", Bytes(64 * 1024, 2));
  const std::string left =
      "find /opt/demo-app /usr/local /var/lib/installapp -name '*.appctl-new' "
      "> /out/left-";
  RunResult r = RunQueries(
      box,
      std::string(kPlacements[1].setup) + kInstall + Snapshot("v1") +
          kUpdate +
          "query cut sh -c 'ulimit -f 16; exec \"$0\" rollback demo' $A\n" +
          left + "cut\n" +
          "cp /var/lib/installapp/previous/demo/record "
          "/usr/local/uninstall/demo.appctl-new\n"
          "query listed $A list\n"
          "query again $A rollback demo\n" + left +
          "again\n" + Snapshot("back"),
      RunOptions());
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(ReadQuery(box, "cut").status, "153\n");
  EXPECT_NE(box.ReadUpper("/out/left-cut"), "");
  // The record's leftover passes for no application.
  EXPECT_EQ(ReadQuery(box, "listed").out.find("appctl-new"),
            std::string::npos);
  const Query again = ReadQuery(box, "again");
  EXPECT_EQ(again.status, "0\n") << again.err;
  EXPECT_EQ(box.ReadUpper("/out/left-again"), "");
  EXPECT_EQ(box.ReadUpper("/out/back"), box.ReadUpper("/out/v1"));
}

// A removal takes the kept version with the application: a rollback after it
// has nothing to go back to, and puts back no file without its record.
TEST_F(RollbackTest, RemoveForgetsTheKeptVersion) {
  SandboxCase box;
  AddTwoVersions(box);
  RunResult r = RunQueries(box,
                           kInstall + kUpdate +
                               "query remove $A remove demo\n"
                               "query rollback $A rollback demo\n"
                               "ls -A /opt/demo-app /var/lib/installapp "
                               "/usr/local/uninstall > /out/left 2>&1 || true\n",
                           RunOptions());
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(box.ReadUpper("/out/update"), "0\n");
  const Query remove = ReadQuery(box, "remove");
  EXPECT_EQ(remove.status, "0\n") << remove.err;
  EXPECT_NE(remove.out.find("removed\t/var/lib/installapp/previous/demo\n"),
            std::string::npos)
      << remove.out;
  const Query rollback = ReadQuery(box, "rollback");
  EXPECT_EQ(rollback.err, "appctl: demo: nothing to go back to\n");
  EXPECT_EQ(rollback.status, "1\n");
  EXPECT_EQ(box.ReadUpper("/out/left"),
            "ls: cannot access '/opt/demo-app': No such file or directory\n"
            "/usr/local/uninstall:\n\n"
            "/var/lib/installapp:\nlock\nprevious\n");
}

// What the kept version cannot put back, because the update did not replace
// it, is named when it is not in place: deleted since, or another user's
// file with the same bytes in its place, which stays that user's. The rest
// of the first version is back, record and all, and the exit status says it
// is not whole; a dry run tells the same.
TEST_F(RollbackTest, NamesWhatOfThePreviousVersionIsNotInPlace) {
  const struct {
    const char* name;
    std::string change;
    std::string told;
    std::string check;
  } cases[] = {
      {"deleted", "rm /opt/demo-app/share/same\n",
       "failed\t/opt/demo-app/share/same\tmissing\n", ""},
      {"another user's file",
       "chown 4321 /opt/demo-app/share\n"
       "rm /opt/demo-app/share/same\n"
       "setpriv --reuid=4321 --regid=4321 --clear-groups "
       "sh -c 'echo same > /opt/demo-app/share/same'\n",
       "failed\t/opt/demo-app/share/same\tnot the previous version's file\n",
       "4321\nsame\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SandboxCase box;
    AddTwoVersions(box);
    RunResult r = RunQueries(
        box,
        kInstall + kUpdate + c.change +
            "query dry $A rollback demo --dry-run\n"
            "query rollback $A rollback demo\n"
            "cat /opt/demo-app/bin/run /usr/local/uninstall/demo "
            "> /out/back\n"
            "stat -c %u /opt/demo-app/share/same > /out/check 2>/dev/null && "
            "cat /opt/demo-app/share/same >> /out/check || true\n",
        RunOptions());
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(box.ReadUpper("/out/update"), "0\n");
    const Query rollback = ReadQuery(box, "rollback");
    EXPECT_EQ(rollback.status, "3\n") << rollback.out << rollback.err;
    EXPECT_NE(rollback.out.find(c.told), std::string::npos) << rollback.out;
    EXPECT_NE(rollback.out.find("restored\t/usr/local/uninstall/demo\n"),
              std::string::npos)
        << rollback.out;
    EXPECT_NE(rollback.err.find("1 path of the previous version not in "
                                "place"),
              std::string::npos)
        << rollback.err;
    const Query dry = ReadQuery(box, "dry");
    EXPECT_EQ(dry.out, rollback.out);
    EXPECT_EQ(dry.status, "3\n");
    const std::string back = box.ReadUpper("/out/back").value_or("");
    EXPECT_TRUE(back.starts_with("v1 run\n")) << back;
    EXPECT_NE(back.find("/opt/demo-app/share/same\n"), std::string::npos);
    EXPECT_EQ(box.ReadUpper("/out/check").value_or(""), c.check);
  }
}

TEST_F(RollbackTest, NothingToGoBackTo) {
  SandboxCase box;
  AddTwoVersions(box);
  RunResult r = RunQueries(box,
                           "query before $A rollback demo\n" + kInstall +
                               "query fresh $A rollback demo\n"
                               "query forget $A forget demo\n",
                           RunOptions());
  ASSERT_EQ(r.exit, 0) << r.err;
  for (const char* name : {"before", "fresh"}) {
    const Query q = ReadQuery(box, name);
    EXPECT_EQ(q.err, "appctl: demo: nothing to go back to\n") << name;
    EXPECT_EQ(q.status, "1\n") << name;
  }
  // A fresh install replaced nothing: it made no area at all.
  EXPECT_FALSE(box.StatUpper("/var/lib/installapp/previous"));
  EXPECT_EQ(ReadQuery(box, "forget").status, "1\n");
}

// A file larger than a quarter of the free space of the state directory's
// small file system: the update keeps nothing, says so, and replaces it.
// On the smallest, the copy would not even fit the file system.
TEST_F(RollbackTest, KeepsNothingBeyondTheSpaceLimit) {
  struct Case {
    const char* size;  // of the state directory's file system
    size_t file;
  };
  const Case cases[] = {{"2m", 600 * 1024}, {"256k", 2 * 1024 * 1024}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    SandboxCase box;
    AddTwoVersions(box);
    box.WriteFile(kPkg + "/opt/demo-app/share/big", Bytes(c.file, 1));
    box.WriteFile("/opt/v2/opt/demo-app/share/big", Bytes(c.file, 2));
    RunResult r = RunQueries(
        box,
        "mkdir -p /var/lib/installapp\n"
        "mount -t tmpfs -o size=" +
            std::string(c.size) +
            ",mode=0755 tmpfs /var/lib/installapp || exit 11\n" + kInstall +
            kUpdate +
            "cmp /opt/v2/opt/demo-app/share/big /opt/demo-app/share/big "
            "&& echo updated >/out/big\n"
            "query rollback $A rollback demo\n"
            "query forget $A forget demo\n",
        RunOptions());
    ASSERT_EQ(r.exit, 0) << r.err;
    const std::string log = box.ReadUpper("/out/update.log").value_or("");
    EXPECT_EQ(box.ReadUpper("/out/update"), "0\n") << log;
    EXPECT_EQ(box.ReadUpper("/out/big"), "updated\n");
    EXPECT_NE(log.find("[Warning] the previous version of demo is not kept: "
                       "it would take more than "),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("[Error]"), std::string::npos) << log;
    EXPECT_EQ(ReadQuery(box, "rollback").err,
              "appctl: demo: nothing to go back to\n");
    EXPECT_EQ(ReadQuery(box, "forget").status, "1\n");
  }
}

// The back list saves a configuration file that the administrator edited.
// An update to version 2, then the same version 2 again (a playbook run
// once more): the second run writes the package's configuration over the
// edited one and the restore puts that back, so in the end it replaced
// nothing, and the previous version is still version 1.
TEST_F(RollbackTest, AnUpdateRunAgainKeepsTheVersionBeforeIt) {
  for (const Placement& placement : kPlacements) {
    SCOPED_TRACE(placement.name);
    SandboxCase box;
    AddTwoVersions(box);
    const std::string conf = "/etc/demo-app.conf";
    for (const std::string& pkg : {kPkg, std::string("/opt/v2")}) {
      box.WriteFile(pkg + conf, "the package's " + pkg + "\n");
      box.WriteFile(pkg + "/back_list", conf + "\n");
    }
    const std::string journal =
        "cat /var/lib/installapp/previous/demo/journal > /out/journal-";
    RunResult r = RunQueries(
        box,
        placement.setup + kInstall + "echo edited > " + conf + "\n" +
            Snapshot("v1") + kUpdate + journal + "first\n" +
            "/opt/pkg/demo/installapp >/out/again.log 2>&1\n"
            "echo $? >/out/again\n" +
            journal + "again\n" + "query rollback $A rollback demo\n" +
            Snapshot("back") + "cat " + conf + " >/out/conf\n",
        RunOptions());
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(box.ReadUpper("/out/update"), "0\n")
        << box.ReadUpper("/out/update.log").value_or("");
    EXPECT_EQ(box.ReadUpper("/out/again"), "0\n")
        << box.ReadUpper("/out/again.log").value_or("");
    const std::string first = box.ReadUpper("/out/journal-first").value_or("");
    EXPECT_NE(first.find("\t/opt/demo-app/bin/run\n"), std::string::npos)
        << first;
    EXPECT_EQ(box.ReadUpper("/out/journal-again"), first);
    const Query rollback = ReadQuery(box, "rollback");
    EXPECT_EQ(rollback.status, "0\n") << rollback.err;
    EXPECT_EQ(box.ReadUpper("/out/back"), box.ReadUpper("/out/v1"));
    EXPECT_EQ(box.ReadUpper("/out/conf"), "edited\n");
  }
}

// The user's loop, in their directory: sub, a directory, and sub.link, a
// link, change places in one step (renameat2 with RENAME_EXCHANGE) a
// bounded number of times, until /run/stop-swap appears; sub ends a
// directory. It prints how many times it swapped.
const std::string kSwapLoop =
    "'require \"syscall.ph\"; my ($n, $a, $b) = (0, \"sub\", \"sub.link\");\n"
    "  sub swap { syscall(&SYS_renameat2, -100, $a, -100, $b, 2) == 0"
    " or die \"renameat2: $!\\n\"; }\n"
    "  while ($n < 2000000 && !-e \"/run/stop-swap\") { swap(); $n++; }\n"
    "  swap() if -l \"sub\"; print \"$n\\n\";'";

void ExpectNoLeakFromASwapLoop(const std::string& setup, const std::string& app,
                               const std::string& secret);

// A user swaps a directory of theirs, below the application's, for a link
// to a directory only root may read, over and over while updates run: the
// updates and the rollback reach the files there through the directory
// they hold, so nothing of root's ever ends up where the user can read it,
// kept or put back.
TEST_F(RollbackTest, ASwapLoopRacingTheUpdatesLeaksNothingOfRoots) {
  // Kept as copies (the sandbox's root is an overlay), or as hard links
  // where the files, root's directory and the state directory share a
  // file system.
  struct Case {
    const char* name;
    const char* setup;
    std::string app;     // the application's directory
    std::string secret;  // root's
  };
  const Case cases[] = {
      {"copies", "", "/opt/demo-app", "/root/secret"},
      {"hard links",
       "mount -t tmpfs -o size=8m,mode=0755 tmpfs /var || exit 11\n"
       "mkdir -p /var/secret && chmod 0700 /var/secret\n"
       "for i in $(seq 0 39); do echo 'root only' >/var/secret/f$i; done\n"
       "chmod 0600 /var/secret/*\n",
       "/var/demo-app", "/var/secret"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectNoLeakFromASwapLoop(c.setup, c.app, c.secret);
  }
}

void ExpectNoLeakFromASwapLoop(const std::string& setup, const std::string& app,
                               const std::string& secret) {
  SandboxCase box;
  AddPackage(box);
  box.AddAppctl();
  const std::string home = app + "/home";
  constexpr int kFiles = 40;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "/f" + std::to_string(i);
    for (int v = 0; v < 2; ++v) {
      box.WriteFile("/opt/v" + std::to_string(v) + home + "/sub" + name,
                    "version " + std::to_string(v) + "\n");
    }
    box.WriteFile("/root/secret" + name, "root only\n", 0600);
  }
  box.MakeDir("/root/secret", 0700);
  // Any file holding root's bytes that the user owns or may read.
  const std::string leaks =
      "{ find /var/lib/installapp " + app +
      " -type f \\( -user 4321 -o -perm /044 \\) -exec grep -l 'root only' "
      "{} +\n"
      "  as_user grep -rl 'root only' /var/lib/installapp " +
      app + "\n} >/out/leaks-";
  RunResult r = RunQueries(
      box,
      kAsUser + setup +
          "cp -a /opt/v0/. /opt/pkg/demo/\n"
          "/opt/pkg/demo/installapp >/dev/null 2>&1 || exit 10\n"
          "chown -R 4321:4321 " + home + "\n"
          "ln -s " + secret + " " + home + "/sub.link\n"
          "chown -h 4321:4321 " + home + "/sub.link\n"
          "cd " + home + "\n"
          "as_user perl -e " + kSwapLoop + " >/out/swaps 2>/out/swap.err &\n"
          "swap=$!\n"
          "cd /\n"
          "for n in 1 2 3 4 5 6 7 8 9 10; do\n"
          "  cp -a /opt/v$((n % 2))/. /opt/pkg/demo/\n"
          "  /opt/pkg/demo/installapp >>/out/updates.log 2>&1\n"
          "  echo $? >>/out/updates\n"
          "done\n"
          "touch /run/stop-swap; wait $swap; echo $? >/out/swap\n" +
          leaks + "kept\n" + "query rollback $A rollback demo\n" + leaks +
          "back\n" + "cat " + secret + "/f0 >/out/secret\n",
      Fresh(300));
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(box.ReadUpper("/out/swap"), "0\n")
      << box.ReadUpper("/out/swap.err").value_or("");
  for (const std::string& status :
       SplitLines(box.ReadUpper("/out/updates").value_or(""))) {
    // A file behind the link is refused: that update finished with
    // failures.
    EXPECT_TRUE(status == "0" || status == "3")
        << status << box.ReadUpper("/out/updates.log").value_or("");
  }
  EXPECT_EQ(box.ReadUpper("/out/leaks-kept"), "");
  EXPECT_EQ(box.ReadUpper("/out/leaks-back"), "");
  const std::string rolled = ReadQuery(box, "rollback").status;
  EXPECT_TRUE(rolled == "0\n" || rolled == "3\n") << rolled;
  EXPECT_EQ(box.ReadUpper("/out/secret"), "root only\n");
  std::string swaps = box.ReadUpper("/out/swaps").value_or("?\n");
  swaps.pop_back();
  std::cout << "[ swaps    ] " << swaps
            << " swaps of the user's directory raced ten updates, which "
               "refused "
            << CountLinesStartingWith(
                   box.ReadUpper("/out/updates.log").value_or(""),
                   "[Error] can't ")
            << " files\n";
}

// Four hundred files more in both versions, so that a kill can land anywhere
// in the update: a third of them changed, some with a new mode, forty new
// ones (half in a new directory) and links changed and kept.
void AddManyFiles(SandboxCase& box) {
  const std::string bulk = "/opt/demo-app/bulk/";
  for (int i = 0; i < 400; ++i) {
    const std::string rel =
        bulk + "d" + std::to_string(i / 50) + "/f" + std::to_string(i);
    const std::string v1 = Bytes(1024 + static_cast<size_t>(i * 37 % 6000), i);
    const mode_t mode = i % 9 == 0 ? 0755 : 0644;
    box.WriteFile(kPkg + rel, v1, mode);
    box.WriteFile(
        "/opt/v2" + rel,
        i % 3 == 0 ? Bytes(1024 + static_cast<size_t>(i * 53 % 6000), i + 7)
                   : v1,
        i % 13 == 0 ? 0600 : mode);
  }
  for (int i = 0; i < 40; ++i) {
    box.WriteFile("/opt/v2" + bulk + (i % 2 == 0 ? "new/n" : "d3/n") +
                      std::to_string(i),
                  Bytes(2000, i));
  }
  for (int i = 0; i < 400; i += 50) {
    // Appended: g++ 12 takes "f" + std::to_string(...) for an overlapping
    // copy once inlined here.
    const std::string link = bulk + "d0/l" + std::to_string(i);
    box.MakeLink(kPkg + link, std::string("f").append(std::to_string(i)));
    box.MakeLink("/opt/v2" + link,
                 std::string("f").append(std::to_string(i % 100 == 0 ? i + 1 : i)));
  }
}

// Installs version 1 as kInstall does, and leaves in $ns how long that
// took in nanoseconds: about as long as the update takes.
const std::string kTimedInstall =
    "t0=$(date +%s%N)\n" + kInstall + "ns=$(( $(date +%s%N) - t0 ))\n";

// Runs version 2 in a process group of its own and kills the group with
// SIGKILL after share thousandths of half of $ns (the update rewrites a
// third of the files only); /out/kill-status holds the run's
// status (137 when the kill landed), /out/area whether the previous version
// had an area then.
std::string KilledUpdate(int share) {
  return kVersion2 + "d=$(( ns * " + std::to_string(share) +
         " / 2000 ))\n"
         "( exec setsid /opt/pkg/demo/installapp >/out/killed.log 2>&1 ) &\n"
         "pid=$!\n"
         "sleep $((d / 1000000000)).$(printf %09d $((d % 1000000000)))\n"
         "kill -KILL -$pid 2>/dev/null\n"
         "wait $pid; echo $? >/out/kill-status\n"
         "test -d /var/lib/installapp/previous/demo && echo yes >/out/area\n";
}

const std::string kUnfinished =
    "appctl: demo: nothing to go back to: the last run of installapp did not "
    "finish; run it again, then roll back\n";

TEST_F(RollbackTest, AfterAKilledUpdateRunAgainTheFirstVersionIsBackExactly) {
  // The kill moments, as thousandths of an install's time, are drawn from
  // these seeds.
  const unsigned seeds[] = {11, 23, 37, 41, 59, 67};
  int landed = 0;
  for (unsigned seed : seeds) {
    std::mt19937 draw(seed);
    const int share = static_cast<int>(draw() % 1000);
    SCOPED_TRACE("seed " + std::to_string(seed) + ", killed after " +
                 std::to_string(share) + "/1000");
    SandboxCase box;
    AddTwoVersions(box);
    AddManyFiles(box);
    RunResult r = RunQueries(
        box,
        kTimedInstall + Snapshot("v1") + KilledUpdate(share) +
            Snapshot("after-kill") +
            // Right after the kill the rollback refuses and changes nothing.
            "query refused $A rollback demo\n" + Snapshot("after-refusal") +
            "/opt/pkg/demo/installapp >/out/rerun.log 2>&1\n"
            "echo $? >/out/rerun\n"
            "query rollback $A rollback demo\n" +
            Snapshot("back"),
        Fresh(300));
    ASSERT_EQ(r.exit, 0) << r.err;
    const std::string killed =
        box.ReadUpper("/out/kill-status").value_or("");
    const Query refused = ReadQuery(box, "refused");
    if (killed == "137\n") {
      ++landed;
      EXPECT_EQ(refused.err, box.ReadUpper("/out/area")
                                 ? kUnfinished
                                 : "appctl: demo: nothing to go back to\n");
      EXPECT_EQ(refused.status, "1\n");
      EXPECT_EQ(refused.out, "");
      EXPECT_EQ(box.ReadUpper("/out/after-refusal"),
                box.ReadUpper("/out/after-kill"));
    } else {
      // The run ended before the kill: the rollback went back already.
      EXPECT_EQ(killed, "0\n")
          << box.ReadUpper("/out/killed.log").value_or("");
    }
    EXPECT_EQ(box.ReadUpper("/out/rerun"), "0\n")
        << box.ReadUpper("/out/rerun.log").value_or("");
    const Query rollback = ReadQuery(box, "rollback");
    if (killed == "137\n") {
      EXPECT_EQ(rollback.status, "0\n") << rollback.err;
      EXPECT_EQ(rollback.err, "");
    }
    EXPECT_EQ(rollback.out.find("saved\t"), std::string::npos)
        << rollback.out;
    EXPECT_EQ(box.ReadUpper("/out/back"), box.ReadUpper("/out/v1"));
    EXPECT_EQ(TempLeftovers(box), std::vector<std::string>{});
  }
  std::cout << "[ kills    ] " << landed << " of " << std::size(seeds)
            << " kills landed before the update ended\n";
}

// The install record's file system fills up halfway through the update:
// the run stops (the record names every path it installs before it is in
// place; it is written beside the old one, which stands until the end). What it replaced until then was kept, and once there is room the
// rollback puts version 1 back exactly.
TEST_F(RollbackTest, AfterAnUpdateStoppedByAFullDiskTheFirstVersionIsBack) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  SandboxCase box;
  AddTwoVersions(box);
  // Version 2's record needs more than the page left beside another
  // application's record and version 1's: it does not fit.
  for (int i = 0; i < 60; ++i) {
    box.WriteFile("/opt/v2/opt/demo-app/more/" + std::string(60, 'm') +
                      std::to_string(i),
                  "more\n");
  }
  const std::string records = "/usr/local/uninstall";
  RunResult r = RunQueries(
      box,
      "mkdir -p " + records + "\nmount -t tmpfs -o size=" +
          std::to_string(3 * page) + ",mode=0755 tmpfs " + records +
          " || exit 11\n" + kInstall + "head -c " + std::to_string(page) +
          " /dev/zero > " + records + "/other\n" + Snapshot("v1") + kUpdate +
          "cp " + records + "/demo /out/stopped-record\n"
          "mount -o remount,size=1m " + records + "\n" +
          "query rollback $A rollback demo\n" + Snapshot("back") +
          "rm " + records + "/other\n",
      Fresh(120));
  ASSERT_EQ(r.exit, 0) << r.err;
  const std::string log = box.ReadUpper("/out/update.log").value_or("");
  EXPECT_EQ(box.ReadUpper("/out/update"), "1\n") << log;
  EXPECT_NE(log.find("no space left on device"), std::string::npos) << log;
  EXPECT_EQ(log.find("[Warning] the previous version"), std::string::npos)
      << log;
  // It stopped halfway: some of the new paths were made.
  const std::string stopped = box.ReadUpper("/out/stopped-record").value_or("");
  EXPECT_NE(stopped.find("/opt/demo-app/more/"), std::string::npos) << stopped;
  const Query rollback = ReadQuery(box, "rollback");
  EXPECT_EQ(rollback.status, "0\n") << rollback.err;
  EXPECT_EQ(rollback.err, "");
  EXPECT_NE(rollback.out.find("restored\t/opt/demo-app/bin/run\n"),
            std::string::npos)
      << rollback.out;
  EXPECT_EQ(box.ReadUpper("/out/back"), box.ReadUpper("/out/v1"));
  EXPECT_EQ(TempLeftovers(box), std::vector<std::string>{});
}

// The application's files and the previous version share a file system
// that the update fills up with its copies: those that do not fit fail
// alone. Once there is room, the rollback gives version 1 back exactly (when
// the update could not write its manifest either, the rollback first says
// that the run did not finish, and the installer is run again). When the
// disk was full already as the run first replaced a path, or a copy kept
// of an old file does not fit, the run said that it keeps nothing, and
// there is nothing to go back to.
TEST_F(RollbackTest, AfterAnUpdateThatFilledItsFileSystem) {
  struct Case {
    const char* name;
    const char* mounts;
    // A remove-list entry begins the previous version before the copies.
    bool removes;
    // What the run says when it keeps nothing; empty when it keeps.
    const char* not_kept;
  };
  const char* const kLimit = "it would take more than ";
  const std::string var = "mount -t tmpfs -o size=1m,mode=0755 tmpfs /var\n";
  const Case cases[] = {
      {"full when the first path is replaced", "", false, kLimit},
      {"begun before the disk filled, kept as hard links", "", true, ""},
      // One link(2) across mounts fails: what is kept is copied, which
      // takes space, and gives up once the disk is full.
      {"begun before the disk filled, kept as copies",
       "mkdir -p /var/state /var/lib/installapp\n"
       "mount --bind /var/state /var/lib/installapp\n",
       true, "no space left on device"},
  };
  const std::string dir = "/var/opt/demo-full";
  const std::string snapshot =
      "( find " + dir + " -printf '%p %y %m\\n' | sort\n  md5sum " + dir +
      "/* | sort\n  cat /usr/local/uninstall/demo ) > /out/";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SandboxCase box;
    AddPackage(box);
    box.AddAppctl();
    // Version 2's copies take more than the free space; a quarter of it
    // holds version 1's files.
    for (int i = 0; i < 6; ++i) {
      const std::string rel = dir + "/f" + std::to_string(i);
      box.WriteFile(kPkg + rel, Bytes(32 * 1024, i));
      box.WriteFile("/opt/v2" + rel, Bytes(200 * 1024, i + 1));
    }
    if (c.removes) {
      box.WriteFile(kPkg + dir + "/gone", "gone\n");
      box.WriteFile("/opt/v2/remove_list", dir + "/gone\n");
    }
    RunResult r = RunQueries(
        box,
        var + c.mounts + kInstall + snapshot + "v1\n" + kUpdate +
            "mount -o remount,size=16m /var\n" + snapshot + "v2\n" +
            "query first $A rollback demo\n" + snapshot + "after-first\n" +
            "if grep -q 'did not finish' /out/first.err; then\n"
            "  /opt/pkg/demo/installapp >/out/rerun.log 2>&1\n"
            "  echo $? >/out/rerun\n"
            "  query rollback $A rollback demo\n"
            "fi\n" +
            snapshot + "back\n",
        Fresh(120));
    ASSERT_EQ(r.exit, 0) << r.err;
    const std::string log = box.ReadUpper("/out/update.log").value_or("");
    EXPECT_EQ(box.ReadUpper("/out/update"), "3\n") << log;
    EXPECT_NE(log.find("no space left on device"), std::string::npos) << log;
    const size_t warned =
        log.find("[Warning] the previous version of demo is not kept: ");
    const Query first = ReadQuery(box, "first");
    const bool unfinished = first.err == kUnfinished;
    if (*c.not_kept != '\0') {
      ASSERT_NE(warned, std::string::npos) << log;
      EXPECT_NE(log.substr(warned, log.find('\n', warned) - warned)
                    .find(c.not_kept),
                std::string::npos)
          << log;
      EXPECT_EQ(first.err, "appctl: demo: nothing to go back to\n");
      EXPECT_EQ(first.status, "1\n");
      continue;
    }
    EXPECT_EQ(warned, std::string::npos) << log;
    if (unfinished) {
      EXPECT_NE(log.find("[Warning] the previous version of demo is not "
                         "whole yet: "),
                std::string::npos)
          << log;
      EXPECT_EQ(first.status, "1\n");
      EXPECT_EQ(box.ReadUpper("/out/after-first"), box.ReadUpper("/out/v2"));
      EXPECT_EQ(box.ReadUpper("/out/rerun"), "0\n");
      const Query rollback = ReadQuery(box, "rollback");
      EXPECT_EQ(rollback.status, "0\n") << rollback.err;
    } else {
      EXPECT_EQ(first.status, "0\n") << first.err;
      EXPECT_EQ(first.err, "");
    }
    EXPECT_EQ(box.ReadUpper("/out/back"), box.ReadUpper("/out/v1"));
    size_t refused = 0;
    for (size_t at = 0;
         (at = log.find("[Error] can't keep the previous version", at)) !=
         std::string::npos;
         ++at) {
      ++refused;
    }
    std::cout << "[ full     ] " << c.name << ": " << refused
              << " left as they were, their old version not kept; "
              << (unfinished ? "run again before the rollback\n"
                             : "rolled back at once\n");
    EXPECT_EQ(TempLeftovers(box), std::vector<std::string>{});
  }
}

// A kept version whose journal lost what the last run replaced (a line
// that never reached the disk before a power cut, a line cut short, a line
// that is no entry) cannot put that path back: the rollback says so, naming
// it, puts back all the rest and exits with status 3. A line lost while its
// kept file reached the area is put back from that file.
TEST_F(RollbackTest, WhatTheJournalLostIsNamedAndTheRestPutBack) {
  const std::string area = "/var/lib/installapp/previous/demo";
  const std::string journal = area + "/journal";
  const std::string no_line =
      "\tcannot know what stood here before the last run: the journal has "
      "no line for it\n";
  const struct {
    const char* name;
    std::string damage;  // shell text run after the update
    std::vector<std::string> told;  // lines the rollback prints
    const char* status;
    bool run_back;  // /opt/demo-app/bin/run is version 1's again
  } cases[] = {
      {"a line lost with its file",
       "slot=$(grep '/opt/demo-app/bin/run$' " + journal + " | cut -f2)\n"
       "rm " + area + "/$slot\n"
       "sed -i '\\|/opt/demo-app/bin/run$|d' " + journal + "\n",
       {"failed\t/opt/demo-app/bin/run" + no_line,
        "restored\t/usr/local/bin/demo-tool\n",
        "removed\t/opt/demo-app/new/file\n"},
       "3\n", false},
      {"a line lost with its file, then the update run again",
       "slot=$(grep '/opt/demo-app/bin/run$' " + journal + " | cut -f2)\n"
       "rm " + area + "/$slot\n"
       "sed -i '\\|/opt/demo-app/bin/run$|d' " + journal + "\n"
       "/opt/pkg/demo/installapp >/dev/null 2>&1 || exit 12\n",
       {"failed\t/opt/demo-app/bin/run" + no_line,
        "restored\t/usr/local/bin/demo-tool\n"},
       "3\n", false},
      {"a line lost, its file kept",
       "sed -i '\\|/opt/demo-app/bin/run$|d' " + journal + "\n",
       {"restored\t/opt/demo-app/bin/run\n",
        "restored\t/usr/local/bin/demo-tool\n"},
       "0\n", true},
      {"the journal lost, every file kept", "rm " + journal + "\n",
       {"restored\t/opt/demo-app/bin/run\n",
        "restored\t/opt/demo-app/current\n",
        "restored\t/opt/demo-app/old-only\n",
        "restored\t/usr/local/bin/demo-tool\n"},
       "0\n", true},
      {"a line that is no entry",
       "sed -i '1i garbage' " + journal + "\n",
       {"failed\t" + journal +
            ":1\tcannot know what this journal line was for: no entry\n",
        "restored\t/opt/demo-app/bin/run\n"},
       "3\n", true},
      {"the last line cut short, its file lost",
       "grep -v '/opt/demo-app/bin/run$' " + journal + " > /tmp/j\n"
       "grep '/opt/demo-app/bin/run$' " + journal + " >> /tmp/j\n"
       "cat /tmp/j > " + journal + "\n"
       "slot=$(tail -n1 " + journal + " | cut -f2)\n"
       "rm " + area + "/$slot\n"
       "truncate -s -8 " + journal + "\n",
       {"failed\t/opt/demo-app/bin/run" + no_line,
        "\tcannot know what this journal line was for, cut short: kept\\t"},
       "3\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SandboxCase box;
    AddTwoVersions(box);
    RunResult r = RunQueries(
        box,
        kInstall + Snapshot("v1") + kUpdate + c.damage +
            "query rollback $A rollback demo\n"
            "cat /opt/demo-app/bin/run > /out/run\n"
            "cat /usr/local/bin/demo-tool > /out/tool\n"
            "ls /opt/demo-app > /out/ls\n" +
            Snapshot("back"),
        RunOptions());
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(box.ReadUpper("/out/update"), "0\n");
    const Query rollback = ReadQuery(box, "rollback");
    EXPECT_EQ(rollback.status, c.status) << rollback.out << rollback.err;
    for (const std::string& line : c.told) {
      EXPECT_NE(rollback.out.find(line), std::string::npos)
          << line << " in " << rollback.out;
    }
    EXPECT_EQ(box.ReadUpper("/out/run"), c.run_back ? "v1 run\n"
                                                    : "v2 run, longer\n");
    // All the rest is back.
    EXPECT_EQ(box.ReadUpper("/out/tool"), "v1 tool\n");
    EXPECT_EQ(box.ReadUpper("/out/ls"), "bin\ncurrent\nold-only\nshare\n");
    if (c.run_back) {
      EXPECT_EQ(box.ReadUpper("/out/back"), box.ReadUpper("/out/v1"));
    }
  }
}

}  // namespace
}  // namespace systest
