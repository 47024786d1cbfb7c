// Nobody else's files steer root. Each case lets an ordinary user (uid
// 4321; with group "staff" where the traditional /usr/local lets that group
// write) lay out links and files where a run looks, then runs the installer
// as root: it either stops before it changes anything, naming the path and
// why, or recovers as documented, and no file it was pointed at changes.
#include <algorithm>
#include <string>
#include <vector>

#include "system/case_setup.h"
#include "system/expected_output.h"
#include "system/sandbox_case.h"

namespace systest {
namespace {

class OwnershipTest : public SandboxTest {};

// Shell functions for the case's scripts: as_user and as_staff run a
// command as uid 4321, the second also in group staff (50), which may write
// to /usr/local as it is laid out by tradition; staff_usr_local lays it out
// so; snapshot lists, with owner, mode, size and time, what a run could
// touch (of /tmp, which the host shares, only what the cases make there).
const std::string kHelpers =
    "as_user() { setpriv --reuid=4321 --regid=4321 --clear-groups \"$@\"; }\n"
    "as_staff() { setpriv --reuid=4321 --regid=4321 --groups=50 \"$@\"; }\n"
    "staff_usr_local() { chgrp 50 /usr/local && chmod 2775 /usr/local; }\n"
    "snapshot() {\n"
    "  f='%p %U %G %m %y %s %T@ %l\\n'\n"
    "  { find /tmp -maxdepth 1 \\( -name 'databack*' -o -name list \\) \\\n"
    "      -exec find {} -printf \"$f\" \\;\n"
    "    find /etc /usr/local /var/lib /opt /srv /home -xdev -printf \"$f\"\n"
    "  } 2>/dev/null | sort\n"
    "}\n";

// A file that a hostile layout points the run at; it must keep its
// content, mode and owner.
const std::string kVictim =
    "printf 'root:precious\\n' > /etc/victim && chmod 0600 /etc/victim\n";

struct Case {
  const char* name;
  // Run as root before the run: lays out what the user may touch, then the
  // user's own doing.
  std::string setup;
  // The fatal stop's text; empty when the run recovers and completes.
  std::string stop;
  // A warning the run prints, as a pattern for its whole line; empty: none
  // in particular.
  std::string warning = "";
  // Run after the run; its output is compared with want_probe.
  std::string probe = "";
  std::string want_probe = "";
  // argv[0] of the installer; empty: the case's installer.
  std::string argv0 = "";
};

const char* const kUnsafe = "unsafe package: ";
const std::string kOwner =
    " is owned by another user (its owner could "
    "change what root runs and installs)";
const std::string kWritable =
    " is writable by group or others (anyone could "
    "change what root runs and installs)";

std::vector<Case> Cases() {
  const std::string planted_doc =
      "as_user sh -c 'mkdir -m 0755 /tmp/databack && printf "
      "\"{\\\"now\\\":1,\\\"total\\\":1,\\\"complete\\\":1}\" > "
      "/tmp/databack/json-demo'\n";
  const std::string moved_aside =
      R"(\[Warning\] staging directory /tmp/databack )";
  const std::string aside_name =
      R"(/tmp/databack-untrusted-\d{14}-[0-9a-f]{8})";
  const std::string staging_probe =
      "stat -c '%U %a' /tmp/databack; ls /tmp/databack; "
      "ls -d /tmp/databack-untrusted-* | wc -l";
  const std::string fresh_staging = "root 755\njson-demo\n1\n";
  return {
      // The staging directory: moved aside, a new one made.
      {"staging directory made by the user, with a progress document in it",
       planted_doc, "",
       moved_aside + "is not owned by the running user: moved aside to " +
           aside_name + "; a new one is made",
       staging_probe + "; cat /tmp/databack-untrusted-*/json-demo",
       fresh_staging + "{\"now\":1,\"total\":1,\"complete\":1}"},
      {"staging directory a link of the user's to /etc",
       "as_user ln -s /etc /tmp/databack\n", "",
       moved_aside + "is a symbolic link: moved aside to " + aside_name +
           "; a new one is made",
       staging_probe + "; ls /etc/json-demo 2>&1 | wc -l; "
                       "readlink /tmp/databack-untrusted-*",
       fresh_staging + "1\n/etc\n"},
      {"staging directory a file of the user's",
       "as_user touch /tmp/databack\n", "",
       moved_aside + "is not a directory: moved aside to " + aside_name +
           "; a new one is made",
       staging_probe, fresh_staging},
      {"staging directory of root's, writable by all",
       "mkdir -m 0777 /tmp/databack && chmod 0777 /tmp/databack\n", "",
       moved_aside + "is writable by group or others: moved aside to " +
           aside_name + "; a new one is made",
       staging_probe, fresh_staging},
      {"staging directory of root's, writable by group",
       "mkdir -m 0775 /tmp/databack && chmod 0775 /tmp/databack\n", "",
       moved_aside + "is writable by group or others: moved aside to " +
           aside_name + "; a new one is made",
       staging_probe, fresh_staging},
      // An archive that an earlier version left in the staging directory is
      // extracted over "/" only when it is root's own.
      {"archive of the user's in root's staging directory",
       "mkdir /tmp/pwn && mkdir -p /tmp/pwn/etc/sudoers.d && "
       "echo 'user ALL=(ALL) NOPASSWD: ALL' > /tmp/pwn/etc/sudoers.d/pwned && "
       "mkdir -m 0755 /tmp/databack && "
       "tar -jcf /tmp/databack/app-config-demo.bz2 -C /tmp/pwn etc && "
       "chown 4321:4321 /tmp/databack/app-config-demo.bz2 && rm -r /tmp/pwn\n",
       "",
       R"(\[Warning\] /tmp/databack/app-config-demo.bz2 is not owned by the )"
       R"(running user; left where it is)",
       "ls /etc/sudoers.d/pwned 2>&1 | wc -l; "
       "stat -c %u /tmp/databack/app-config-demo.bz2",
       "1\n4321\n"},
      {"journal of the user's naming a file of root's",
       "mkdir -m 0755 /tmp/databack && "
       "echo keep > /etc/victim-20260101010101 && "
       "echo /etc/victim-20260101010101 > /tmp/databack/.temps-demo && "
       "chown 4321 /tmp/databack/.temps-demo\n",
       "",
       R"(\[Warning\] /tmp/databack/.temps-demo is not owned by the running )"
       R"(user; left where it is)",
       "cat /etc/victim-20260101010101", "keep\n"},
      // Made by the run below a /usr/local of group staff, mode 2775, the
      // record and marker directories are safe: 0755, not setgid.
      {"record and marker directories made below staff's /usr/local",
       "staff_usr_local && rm -r /usr/local/uninstall /usr/local/version\n", "",
       "", "stat -c '%a %u %g' /usr/local/uninstall /usr/local/version",
       "755 0 50\n755 0 50\n"},
      // The state, record and marker directories: the run stops.
      {"state directory of the user's with an archive in it",
       "mkdir -m 0700 /var/lib/installapp && "
       "chown 4321 /var/lib/installapp && "
       "as_user touch /var/lib/installapp/app-config-demo.bz2\n",
       "unsafe state directory /var/lib/installapp: is not owned by the "
       "running user"},
      {"record directory swapped by a staff member, the record a link",
       "staff_usr_local\n" + kVictim +
           "as_staff sh -c 'mv /usr/local/uninstall /usr/local/old && "
           "mkdir /usr/local/uninstall && "
           "ln -s /etc/victim /usr/local/uninstall/demo'\n",
       "unsafe record directory /usr/local/uninstall: is not owned by the "
       "running user"},
      {"marker directory made by a staff member, the marker a link",
       "staff_usr_local\n" + kVictim +
           "rmdir /usr/local/version && "
           "as_staff sh -c 'mkdir /usr/local/version && "
           "ln -s /etc/victim /usr/local/version/demo'\n",
       "unsafe marker directory /usr/local/version: is not owned by the "
       "running user"},
      {"root's marker directory writable by staff, the marker a link",
       "staff_usr_local\n" + kVictim +
           "chgrp 50 /usr/local/version && chmod 2775 /usr/local/version && "
           "as_staff ln -s /etc/victim /usr/local/version/demo\n",
       "unsafe marker directory /usr/local/version: is writable by group or "
       "others"},
      // The record and the marker themselves (only root can put them in a
      // safe directory; whatever left them there, they are not followed).
      {"record a link to a file of root's",
       kVictim + "ln -s /etc/victim /usr/local/uninstall/demo\n",
       "unsafe install record /usr/local/uninstall/demo: is a symbolic link"},
      {"record a pipe", "mkfifo /usr/local/uninstall/demo\n",
       "unsafe install record /usr/local/uninstall/demo: is not a regular "
       "file"},
      {"marker a hard link to a file of root's",
       kVictim + "ln /etc/victim /usr/local/version/demo\n",
       "unsafe version marker /usr/local/version/demo: has other hard links"},
      {"marker the user's",
       "touch /usr/local/version/demo && "
       "chown 4321 /usr/local/version/demo\n",
       "unsafe version marker /usr/local/version/demo: is not owned by the "
       "running user"},
      // The package and the directories above it.
      {"package of the user's", "chown -R 4321:4321 /opt/pkg/demo\n",
       kUnsafe + kPkg + kOwner},
      {"hook of the user's in root's package",
       "echo 'touch /pwned-hook' > /opt/pkg/demo/install.sh && "
       "chmod 0755 /opt/pkg/demo/install.sh && "
       "chown 4321 /opt/pkg/demo/install.sh\n",
       kUnsafe + kPkg + "/install.sh" + kOwner},
      {"list a link to a file of the user's",
       "as_user sh -c 'echo /etc/victim > /tmp/list' && " + kVictim +
           "ln -s /tmp/list /opt/pkg/demo/remove_list\n",
       kUnsafe + std::string("/tmp/list") + kOwner},
      {"directory above the package of the user's", "chown 4321 /opt/pkg\n",
       kUnsafe + std::string("/opt/pkg") + kOwner},
      {"directory above the package writable by group", "chmod 0775 /opt/pkg\n",
       kUnsafe + std::string("/opt/pkg") + kWritable},
      {"package reached through a link of the user's",
       "mkdir -m 0755 /srv/links && ln -s /opt/pkg/demo /srv/links/demo && "
       "chown -h 4321 /srv/links/demo\n",
       kUnsafe + std::string("/srv/links/demo") + kOwner, "", "", "",
       "/srv/links/demo/installapp"},
      {"package in a directory of the user's, through root's link",
       "mkdir -m 0755 /home/user && chown 4321 /home/user && "
       "mkdir -m 0755 /home/user/pkg && mv /opt/pkg/demo /home/user/pkg/ && "
       "ln -s /home/user/pkg/demo /opt/pkg/demo\n",
       kUnsafe + std::string("/home/user") + kOwner},
      {"package in a sticky directory writable by all",
       "mkdir -m 1777 /srv/shared && chmod 1777 /srv/shared && "
       "mv /opt/pkg/demo /srv/shared/\n",
       "", "", "ls /usr/local/version", "demo\n",
       "/srv/shared/demo/installapp"},
  };
}

TEST_F(OwnershipTest, HostileLayoutsChangeNothingOrAreRecoveredFrom) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    SandboxCase box;
    AddPackage(box);
    box.WriteFile(kPkg + "/usr/share/demo/a", "a\n");
    RunOptions run = Fresh(kHelpers + c.setup + "snapshot > /before\n");
    run.post = kHelpers +
               "snapshot > /after\n"
               "if cmp -s /before /after; then echo unchanged; else "
               "diff /before /after; fi > /changes\n" +
               "{ " + (c.probe.empty() ? ":" : c.probe) + "; } > /probe 2>&1\n";
    if (!c.argv0.empty()) {
      run.argv0 = c.argv0;
      run.program = c.argv0;
    }
    RunResult r = box.Run(run);

    EXPECT_EQ(box.ReadUpper("/probe"), c.want_probe);
    if (!c.stop.empty()) {
      EXPECT_EQ(r.exit, 1);
      ExpectFatalMessage(r.err, c.stop);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(box.ReadUpper("/changes"), "unchanged\n");
      continue;
    }
    ExpectFinished(r);
    EXPECT_TRUE(r.out.ends_with(FinalDocLine(2) + kComplete)) << r.out;
    if (!c.warning.empty()) {
      std::vector<std::string> lines = SplitLines(r.out);
      EXPECT_TRUE(std::any_of(
          lines.begin(), lines.end(),
          [&](const std::string& l) { return LineMatches(l, c.warning); }))
          << r.out;
    }
    EXPECT_EQ(box.ReadUpper("/usr/share/demo/a"), "a\n");
  }
}

}  // namespace
}  // namespace systest
