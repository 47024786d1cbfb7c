// Links that a user with an account plants on a destination path: in
// Debian's /usr/local, which the staff group may write, and in a service
// account's own directory. An update writes through a link only when that
// user could not steer root out of their own files with it; anything else
// fails that path, counted, and nothing outside the user's reach changes,
// neither by the update nor by the rollback after it. A user who swaps the
// directory back and forth while the update runs gets no further.
#include <cstddef>
#include <iostream>
#include <string>

#include "system/case_setup.h"
#include "system/expected_output.h"
#include "system/sandbox_case.h"

namespace systest {
namespace {

class PlantedLinksTest : public SandboxTest {};

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

const std::string kUsers =
    "as_staff() { setpriv --reuid=4321 --regid=4321 --groups=50 \"$@\"; }\n"
    "as_user() { setpriv --reuid=4321 --regid=4321 --clear-groups \"$@\"; }\n"
    "chgrp staff /usr/local /usr/local/lib\n"
    "chmod 2775 /usr/local /usr/local/lib\n"
    "mkdir -p /srv/app && chown 4321:4321 /srv/app\n";

// Version 1, installed; version 2 in /opt/v2, put in place by kUpdate.
void AddVersions(SandboxCase& box) {
  AddPackage(box);
  box.AddAppctl();
  box.WriteFile(kPkg + "/usr/local/lib/app/shadow", "v1\n");
  box.WriteFile(kPkg + "/srv/app/data/passwd", "v1\n");
  box.WriteFile("/opt/v2/usr/local/lib/app/shadow", "v2 package bytes\n");
  box.WriteFile("/opt/v2/srv/app/data/passwd", "v2 package bytes\n");
  box.WriteFile("/opt/v2/usr/local/lib/app/lib/f", "v2\n");
}

const std::string kInstall =
    "rm -rf /tmp/databack\n"
    "/opt/pkg/demo/installapp >/dev/null 2>&1 || exit 10\n";

const std::string kUpdate =
    "rm -rf /opt/pkg/demo/usr /opt/pkg/demo/srv\n"
    "cp -a /opt/v2/. /opt/pkg/demo/\n"
    "/opt/pkg/demo/installapp >/out/update.log 2>&1; echo $? >/out/update\n";

// What must not change, before and after.
const std::string kSums =
    "md5sum /etc/shadow /etc/passwd /etc/group >/out/sums-$1\n";

struct PlantCase {
  const char* name;
  std::string plant;  // as the user, after the install
  // The destinations the update must refuse; empty: it completes.
  std::vector<std::string> refused;
  // What the update leaves at a path the user reaches, when it completes.
  std::string reached_path;
};

TEST_F(PlantedLinksTest, UpdatesRefuseLinksOutOfTheUsersReach) {
  const PlantCase cases[] = {
      {"staff member's link to /etc in /usr/local",
       "as_staff mv /usr/local/lib/app /usr/local/lib/app.old\n"
       "as_staff ln -s /etc /usr/local/lib/app\n",
       {"/usr/local/lib/app/shadow", "/usr/local/lib/app/lib/f"},
       ""},
      {"staff member's relative link climbing to /etc",
       "as_staff mv /usr/local/lib/app /usr/local/lib/app.old\n"
       "as_staff ln -s ../../../etc /usr/local/lib/app\n",
       {"/usr/local/lib/app/shadow", "/usr/local/lib/app/lib/f"},
       ""},
      {"root's link moved in by a staff member",
       "ln -s /etc /usr/local/lib/rootlink\n"
       "as_staff mv /usr/local/lib/app /usr/local/lib/app.old\n"
       "as_staff mv /usr/local/lib/rootlink /usr/local/lib/app\n",
       {"/usr/local/lib/app/shadow", "/usr/local/lib/app/lib/f"},
       ""},
      {"service account's link to /etc in its own directory",
       "as_user mv /srv/app/data /srv/app/data.old\n"
       "as_user ln -s /etc /srv/app/data\n",
       {"/srv/app/data/passwd"},
       ""},
      {"service account's link to the package's directory it moved",
       "as_user mv /srv/app/data /srv/app/data.real\n"
       "as_user ln -s data.real /srv/app/data\n",
       {"/srv/app/data/passwd"},
       ""},
      {"service account's link to a directory of its own",
       "as_user mv /srv/app/data /srv/app/data.old\n"
       "as_user mkdir /srv/app/mine\n"
       "as_user ln -s mine /srv/app/data\n",
       {},
       "/srv/app/mine/passwd"},
  };
  for (const PlantCase& c : cases) {
    SCOPED_TRACE(c.name);
    SandboxCase box;
    AddVersions(box);
    RunResult r = RunQueries(box,
                             kUsers + kInstall + "set -- before\n" + kSums +
                                 c.plant + kUpdate + "set -- after\n" + kSums +
                                 "query rollback $A rollback demo\n" +
                                 "set -- back\n" + kSums,
                             RunOptions());
    ASSERT_EQ(r.exit, 0) << r.err;
    const std::string log = box.ReadUpper("/out/update.log").value_or("");
    EXPECT_EQ(box.ReadUpper("/out/update"), c.refused.empty() ? "0\n" : "3\n")
        << log;
    for (const std::string& dst : c.refused) {
      EXPECT_NE(log.find(Refused(dst)), std::string::npos) << dst << log;
    }
    const auto before = box.ReadUpper("/out/sums-before");
    ASSERT_TRUE(before);
    EXPECT_EQ(box.ReadUpper("/out/sums-after"), before);
    EXPECT_EQ(box.ReadUpper("/out/sums-back"), before);
    EXPECT_FALSE(box.StatUpper("/etc/shadow")) << "the update wrote /etc";
    EXPECT_FALSE(box.StatUpper("/etc/passwd"));
    EXPECT_FALSE(box.StatUpper("/etc/lib"));
    if (!c.reached_path.empty()) {
      EXPECT_EQ(box.ReadUpper(c.reached_path), "v2 package bytes\n") << log;
    }
  }
}

TEST_F(PlantedLinksTest, TheRemoveListDoesNotFollowAStaffMembersLink) {
  SandboxCase box;
  AddVersions(box);
  box.WriteFile("/opt/v2/remove_list",
                "/usr/local/lib/app/shadow\n/usr/local/lib/app/passwd\n");
  RunResult r =
      RunQueries(box,
                 kUsers + kInstall + "set -- before\n" + kSums +
                     "as_staff mv /usr/local/lib/app /usr/local/lib/app.old\n"
                     "as_staff ln -s /etc /usr/local/lib/app\n" +
                     kUpdate + "set -- after\n" + kSums,
                 RunOptions());
  ASSERT_EQ(r.exit, 0) << r.err;
  const std::string log = box.ReadUpper("/out/update.log").value_or("");
  EXPECT_EQ(box.ReadUpper("/out/update"), "3\n") << log;
  for (const char* path :
       {"/usr/local/lib/app/shadow", "/usr/local/lib/app/passwd"}) {
    EXPECT_NE(log.find(std::string("[Error] can't remove ") + path + "\n"),
              std::string::npos)
        << log;
  }
  EXPECT_FALSE(box.IsWhiteout("/etc/shadow"));
  EXPECT_FALSE(box.IsWhiteout("/etc/passwd"));
  EXPECT_EQ(box.ReadUpper("/out/sums-after"),
            box.ReadUpper("/out/sums-before"));
}

// The service account swaps its configuration directory for a link to /etc
// after the backup: the restore puts nothing there, and /etc/shadow keeps
// its bytes and its owner.
TEST_F(PlantedLinksTest, TheRestoreDoesNotFollowAServiceAccountsLink) {
  SandboxCase box;
  AddVersions(box);
  box.WriteFile(kPkg + "/back_list", "/srv/app/conf/shadow\n");
  box.WriteFile(kPkg + "/srv/app/conf/shadow", "default\n");
  box.WriteFile("/opt/v2/back_list", "/srv/app/conf/shadow\n");
  box.WriteFile("/opt/v2/srv/app/conf/shadow", "default\n");
  box.WriteFile("/opt/v2/install.sh",
                "#!/bin/sh\n"
                "setpriv --reuid=4321 --regid=4321 --clear-groups sh -c "
                "'mv /srv/app/conf /srv/app/conf.old && "
                "ln -s /etc /srv/app/conf'\n",
                0755);
  RunResult r =
      RunQueries(box,
                 kUsers + kInstall +
                     "chown 4321:4321 /srv/app/conf /srv/app/conf/shadow\n"
                     "echo edited >/srv/app/conf/shadow\n"
                     "stat -c '%u %g %a' /etc/shadow >/out/owner-before\n"
                     "set -- before\n" +
                     kSums + kUpdate + "set -- after\n" + kSums +
                     "stat -c '%u %g %a' /etc/shadow >/out/owner-after\n",
                 RunOptions());
  ASSERT_EQ(r.exit, 0) << r.err;
  const std::string log = box.ReadUpper("/out/update.log").value_or("");
  EXPECT_EQ(box.ReadUpper("/out/update"), "3\n") << log;
  EXPECT_NE(log.find("[Error] can't restore /srv/app/conf/shadow: "),
            std::string::npos)
      << log;
  EXPECT_EQ(box.ReadUpper("/out/sums-after"),
            box.ReadUpper("/out/sums-before"));
  EXPECT_EQ(box.ReadUpper("/out/owner-after"),
            box.ReadUpper("/out/owner-before"));
  EXPECT_FALSE(box.StatUpper("/etc/shadow"));
  EXPECT_EQ(box.ReadUpper("/srv/app/conf.old/shadow"), "default\n") << log;
}

// The user swaps the directory for a link to /etc and back as fast as they
// can while the update runs, a bounded number of times: whatever the
// update meets, it writes nothing into /etc.
TEST_F(PlantedLinksTest, ASwapLoopRacingTheUpdateNeverReachesEtc) {
  SandboxCase box;
  AddPackage(box);
  box.AddAppctl();
  // Each directory is reached anew from "/": forty chances for the race.
  for (int i = 0; i < 400; ++i) {
    const std::string name = "/usr/local/lib/app/d" + std::to_string(i / 10) +
                             "/f" + std::to_string(i);
    box.WriteFile(kPkg + name, "v1\n");
    box.WriteFile("/opt/v2" + name, "v2 package bytes\n");
  }
  box.WriteFile("/opt/v2/usr/local/lib/app/shadow", "v2 package bytes\n");
  const std::string swap_loop =
      "as_staff sh -c 'cd /usr/local/lib; for i in $(seq 3000); do "
      "mv -T app app.real; ln -s /etc app; rm -f app; mv -T app.real app; "
      "done' 2>/dev/null &\n"
      "loop=$!\n";
  RunResult r = RunQueries(box,
                           kUsers + kInstall + "set -- before\n" + kSums +
                               swap_loop + kUpdate +
                               "kill $loop 2>/dev/null; wait $loop || true\n"
                               "set -- after\n" +
                               kSums +
                               "ls /etc | grep -E '^(d[0-9]+|shadow-[0-9]+)' "
                               ">/out/planted || true\n",
                           Fresh(300));
  ASSERT_EQ(r.exit, 0) << r.err;
  const std::string log = box.ReadUpper("/out/update.log").value_or("");
  const auto status = box.ReadUpper("/out/update");
  EXPECT_TRUE(status == "0\n" || status == "3\n") << log;
  EXPECT_EQ(box.ReadUpper("/out/sums-after"),
            box.ReadUpper("/out/sums-before"));
  EXPECT_EQ(box.ReadUpper("/out/planted"), "");
  EXPECT_FALSE(box.StatUpper("/etc/shadow"));
  std::cout << "the update met " << Count(log, "[Error] can't update ")
            << " swapped directories among 401 files\n";
}

}  // namespace
}  // namespace systest
