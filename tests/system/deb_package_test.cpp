// The Debian package of this build, installed with dpkg into a sandbox root
// as an administrator would: the programs on PATH, the manual pages where
// man finds them, and nothing the package needs beyond what it declares.
#include <sys/stat.h>

#include <optional>
#include <string>

#include "system/case_setup.h"
#include "system/sandbox_case.h"

namespace systest {
namespace {

class DebPackageTest : public SandboxTest {};

TEST_F(DebPackageTest, InstalledWithDpkgTheProgramsAndTheirPagesAreThere) {
  SandboxCase box;
  RunOptions run = Fresh(300);
  run.program = "/bin/sh";
  run.args = {"-c",
              "set -e\n"
              "dpkg -i \"$1\" >/dev/null\n"
              "dpkg-query -W -f='${Status} ${Depends}\\n' installapp\n"
              "installapp --version\n"
              "appctl --help | head -n 1\n"
              "installapp-pack --version\n"
              "man -w installapp\n"
              "man -w appctl\n"
              "man -w installapp-pack\n",
              "sh", DEB_PATH};
  RunResult r = box.Run(run);
  ASSERT_EQ(r.exit, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "install ok installed \n"
            "installapp " INSTALLAPP_VERSION "\n"
            "usage: appctl COMMAND [ARGUMENT...]\n"
            "installapp-pack " INSTALLAPP_VERSION "\n"
            "/usr/share/man/man1/installapp.1.gz\n"
            "/usr/share/man/man1/appctl.1.gz\n"
            "/usr/share/man/man1/installapp-pack.1.gz\n");
  for (const char* program :
       {"/usr/bin/installapp", "/usr/bin/appctl", "/usr/bin/installapp-pack"}) {
    SCOPED_TRACE(program);
    std::optional<struct stat> st = box.StatUpper(program);
    ASSERT_TRUE(st) << "not installed";
    EXPECT_EQ(st->st_mode & 07777, 0755u);
  }
}

}  // namespace
}  // namespace systest
