// The quick check on a re-run: a file is taken for current without reading
// only when both it and its package file are the very files the last run
// left; whatever changed content since, however it hid its size and times,
// is compared and installed again.
#include <string>

#include "system/case_setup.h"
#include "system/expected_output.h"
#include "system/sandbox_case.h"

namespace systest {
namespace {

class QuickCheckTest : public SandboxTest {};

const std::string kFile = "/opt/quick/f";

// Overwrites the middle byte of a file in place, keeping its size and its
// modification time: only its change time tells.
std::string EditInPlace(const std::string& path) {
  return "t=$(stat -c %y '" + path + "')\n" + "printf X | dd of='" + path +
         "' bs=1 seek=4 conv=notrunc 2>/dev/null\n" + "touch -d \"$t\" '" +
         path + "'\n";
}

struct QuickCase {
  const char* name;
  std::string between;  // after two runs, before the third
  // What the system file holds after the third run.
  std::string want;
  bool copied;  // the third run copies it
};

TEST_F(QuickCheckTest, NothingChangedSinceIsEverSkipped) {
  const std::string pkg_file = kPkg + kFile;
  const QuickCase cases[] = {
      {"nothing changed", "", "0123456789\n", false},
      {"installed file edited in place", EditInPlace(kFile), "0123456789\n",
       true},
      {"package file edited in place", EditInPlace(pkg_file), "0123X56789\n",
       true},
      {"package replaced by a copy with an edit",
       "cp -a /opt/pkg/demo /opt/pkg/copy && rm -rf /opt/pkg/demo && "
       "mv /opt/pkg/copy /opt/pkg/demo\n" +
           EditInPlace(pkg_file),
       "0123X56789\n", true},
      {"installed file changed and changed back",
       "cp -p " + kFile + " /saved && echo other >" + kFile + " && cp -p " +
           "/saved " + kFile + "\n",
       "0123456789\n", false},
      {"manifest of the first version, installed file edited",
       "m=/var/lib/installapp/manifest-demo\n"
       "awk -F '\\t' 'BEGIN { OFS = \"\\t\" } NR == 1 { $2 = 1; print; next }"
       " { print $1, $2, $3, $4, $5, $6, $8, $10, $11 }' $m >/m1 && "
       "cat /m1 >$m\n" +
           EditInPlace(kFile),
       "0123456789\n", true},
  };
  for (const QuickCase& c : cases) {
    SCOPED_TRACE(c.name);
    SandboxCase box;
    AddPackage(box);
    box.WriteFile(pkg_file, "0123456789\n");
    box.WriteFile(kPkg + "/opt/quick/other", "other\n");
    const std::string install = box.InstallerPath() + " >/dev/null\n";
    RunOptions run = Fresh();
    run.program = "/bin/sh";
    run.args = {"-c", "set -e\n" + install + install + c.between +
                          box.InstallerPath() + " >/out.log\n"};
    RunResult r = box.Run(run);
    ASSERT_EQ(r.exit, 0) << r.err;
    const std::string log = box.ReadUpper("/out.log").value_or("");
    EXPECT_EQ(box.ReadUpper(kFile), c.want);
    EXPECT_EQ(log.find(Copied(kFile)) != std::string::npos ||
                  Normalise(log).find(Copied(kFile)) != std::string::npos,
              c.copied)
        << log;
    EXPECT_NE(log.find(Updated(kFile)), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace systest
