// appctl run in a sandbox after real runs of the installer: what list,
// files, owner and verify answer there, and with which exit status.
#include <algorithm>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "system/case_setup.h"
#include "system/expected_output.h"
#include "system/sandbox_case.h"

namespace systest {
namespace {

struct Query {
  const char* name;
  std::string want_out;  // timestamps read as "<time>"
  int want_status;
  bool want_err;  // whether something was said on standard error
};

std::string MaskTimes(const std::string& text) {
  static const std::regex time(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d)");
  return std::regex_replace(text, time, "<time>");
}

void ExpectQueries(const SandboxCase& box, const std::vector<Query>& queries) {
  for (const Query& q : queries) {
    SCOPED_TRACE(q.name);
    const std::string base = std::string("/out/") + q.name;
    std::optional<std::string> out = box.ReadUpper(base);
    std::optional<std::string> err = box.ReadUpper(base + ".err");
    ASSERT_TRUE(out && err) << "the query did not run";
    EXPECT_EQ(MaskTimes(*out), q.want_out);
    EXPECT_EQ(box.ReadUpper(base + ".status"),
              std::to_string(q.want_status) + "\n");
    EXPECT_EQ(!err->empty(), q.want_err) << *err;
  }
}

class AppctlTest : public SandboxTest {};

TEST_F(AppctlTest, AnswersFromTheRecordsOfTwoApplications) {
  SandboxCase box;
  AddPackage(box);
  box.AddInstaller("/opt/pkg/tool");
  box.AddAppctl();
  box.WriteFile(kPkg + "/usr/bin/demo-x", "x\n", 0755);
  box.WriteFile(kPkg + "/opt/shared/common", "c\n");
  box.WriteFile("/opt/pkg/tool/opt/shared/common", "c\n");
  box.WriteFile("/opt/pkg/tool/usr/bin/tool-y", "y\n", 0755);
  // A record without a version marker, from some older installation.
  box.WriteFile("/usr/local/uninstall/old", "/opt/old/a\n\n/opt/old/b\n");
  RunResult r =
      RunQueries(box,
                 "/opt/pkg/demo/installapp >/dev/null 2>&1 || exit 10\n"
                 "/opt/pkg/tool/installapp >/dev/null 2>&1 || exit 11\n"
                 ": > /var/lib/installapp/app-config-tool.bz2\n"
                 "query list $A list\n"
                 "query running flock /var/lib/installapp/lock $A list\n"
                 "query files $A files demo\n"
                 "query files-unknown $A files nobody\n"
                 "query files-outside $A files ../version/demo\n"
                 "cd /usr/bin\n"
                 "query owner $A owner demo-x ../../opt/shared//common/ /nope\n"
                 "query owner-all $A owner /usr/bin/tool-y /opt/old/b\n"
                 "query no-command $A\n"
                 "query unknown-command $A purge demo\n"
                 "query extra-argument $A files demo tool\n"
                 "query version $A --version\n",
                 Fresh());
  ASSERT_EQ(r.exit, 0) << r.err;

  const std::string record = box.ReadUpper(kRecord).value_or("");
  std::vector<std::string> recorded = SplitLines(record);
  std::sort(recorded.begin(), recorded.end());
  EXPECT_EQ(recorded, (std::vector<std::string>{"/opt/shared/common",
                                                "/usr/bin/demo-x"}));
  EXPECT_TRUE(LineMatches(box.ReadUpper("/out/version").value_or(""),
                          R"(appctl \d+\.\d+\.\d+\n)"));
  EXPECT_EQ(box.ReadUpper("/out/version.status"), "0\n");
  ExpectQueries(
      box,
      {
          {"list",
           "demo\t<time>\t2\tok\t-\t-\t-\nold\t-\t2\tok\t-\t-\t-\n"
           "tool\t<time>\t2\tunfinished\t-\t-\t-\n",
           0, false},
          // The lock names tool, whose run took it last.
          {"running",
           "demo\t<time>\t2\tok\t-\t-\t-\nold\t-\t2\tok\t-\t-\t-\n"
           "tool\t<time>\t2\trunning\t-\t-\t-\n",
           0, false},
          {"files", record, 0, false},
          {"files-unknown", "", 1, true},
          {"files-outside", "", 2, true},
          {"owner",
           "demo-x\tdemo\n../../opt/shared//common/\tdemo\n"
           "../../opt/shared//common/\ttool\n/nope\t-\n",
           1, false},
          {"owner-all", "/usr/bin/tool-y\ttool\n/opt/old/b\told\n", 0, false},
          {"no-command", "", 2, true},
          {"unknown-command", "", 2, true},
          {"extra-argument", "", 2, true},
      });
}

TEST_F(AppctlTest, VerifyFindsWhatChangedSinceTheInstall) {
  const std::string dir = "/opt/demo-test/";
  SandboxCase box;
  AddPackage(box);
  box.AddAppctl();
  box.WriteFile(kPkg + dir + "big", Bytes(3 << 20, 1));
  box.WriteFile(kPkg + dir + "mode", "m\n");
  box.WriteFile(kPkg + dir + "gone", "g\n");
  box.WriteFile(kPkg + dir + "sub/same", "s\n", 0750);
  box.MakeLink(kPkg + dir + "link", "same");
  // The run removes what the remove list names, and records it: absent is
  // what the package asked for.
  box.WriteFile(kPkg + "/remove_list", dir + "obsolete\n");
  box.WriteFile(dir + "obsolete", "o\n");
  RunResult r = RunQueries(
      box,
      "/opt/pkg/demo/installapp >/dev/null 2>&1 || exit 10\n"
      "query clean $A verify demo /opt/pkg/demo\n"
      // One byte in the middle of the file, far from both ends.
      "printf Z | dd of=/opt/demo-test/big bs=1 seek=1572864 conv=notrunc "
      "2>/dev/null || exit 12\n"
      "chmod 0600 /opt/demo-test/mode\n"
      "rm /opt/demo-test/gone\n"
      "query record $A verify demo\n"
      "query package $A verify demo /opt/pkg/demo/\n"
      "query no-package $A verify demo /opt/pkg/none\n"
      "query unknown $A verify nobody\n"
      "query owner $A owner /opt/demo-test/obsolete /opt/demo-test/big "
      "/opt/demo-test/link\n"
      "query list $A list\n"
      "query files $A files demo\n",
      Fresh());
  ASSERT_EQ(r.exit, 0) << r.err;
  // The path the remove list named is not the application's any more.
  EXPECT_EQ(box.ReadUpper("/out/files").value_or("").find("obsolete"),
            std::string::npos);
  // The link the run made is the application's, though the record names
  // only files.
  const std::vector<std::string> files =
      SplitLines(box.ReadUpper("/out/files").value_or(""));
  EXPECT_EQ(files.size(), 5u);
  EXPECT_EQ(files.back(), "/opt/demo-test/link");

  ExpectQueries(box, {
                         {"clean", "", 0, false},
                         // The manifest tells what the run left: the
                         // removed path is not missing.
                         {"record",
                          "changed\t/opt/demo-test/big\n"
                          "missing\t/opt/demo-test/gone\n"
                          "mode\t/opt/demo-test/mode\n",
                          1, false},
                         {"package",
                          "changed\t/opt/demo-test/big\n"
                          "missing\t/opt/demo-test/gone\n"
                          "mode\t/opt/demo-test/mode\n"
                          "content\t/opt/demo-test/big\n",
                          1, false},
                         {"no-package", "", 1, true},
                         {"unknown", "", 1, true},
                         {"owner",
                          "/opt/demo-test/obsolete\t-\n"
                          "/opt/demo-test/big\tdemo\n"
                          "/opt/demo-test/link\tdemo\n",
                          1, false},
                         // What the run replaced of the earlier version is
                         // kept: one block to go back to.
                         {"list", "demo\t<time>\t5\tok\t4.0K\t-\t-\n", 0, false},
                     });
}

// The state list tells after what happened last, each from the real thing:
// a run that went through, one whose hook failed (exit status 3), one whose
// configuration archive still waits, a removal that left the configuration;
// and, for a user kept out of the state directory, a line that says it
// cannot tell, an owner query that answers nothing it does not know, and
// the changing commands refused for what they need. On a terminal a header
// comes first.
TEST_F(AppctlTest, ListTellsEachState) {
  const std::string as_user =
      "setpriv --reuid=4321 --regid=4321 --clear-groups ";
  const struct {
    const char* name;
    std::string hook;  // the package's install.sh, if any
    std::string after;
    std::vector<Query> want;
  } cases[] = {
      {"ok", "", "",
       {{"list", "demo\t<time>\t2\tok\t-\t-\t-\n", 0, false}}},
      {"failed", "#!/bin/sh\nexit 1\n", "",
       {{"list", "demo\t<time>\t2\tfailed\t-\t-\t-\n", 0, false}}},
      {"unfinished", "",
       "touch /var/lib/installapp/app-config-demo.bz2\n",
       {{"list", "demo\t<time>\t2\tunfinished\t-\t-\t-\n", 0, false}}},
      {"config", "", "$A remove demo >/dev/null\n",
       {{"list", "demo\t-\t1\tconfig\t-\t-\t-\n", 0, false}}},
      {"another user", "",
       "query owner " + as_user + "$A owner /opt/demo-test/f /etc/passwd\n" +
           "query remove " + as_user + "$A remove demo --dry-run\n",
       {{"list", "demo\t<time>\t?\tunknown\t?\t?\t?\n", 1, true},
        {"owner", "", 1, true},
        {"remove", "", 1, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SandboxCase box;
    AddPackage(box);
    box.AddAppctl();
    box.WriteFile(kPkg + "/opt/demo-test/f", "f\n");
    box.WriteFile(kPkg + "/etc/demo-test.conf", "c\n");
    box.WriteFile(kPkg + "/back_list", "/etc/demo-test.conf\n");
    if (!c.hook.empty()) {
      box.WriteFile(kPkg + "/install.sh", c.hook, 0755);
    }
    const std::string user =
        std::string(c.name) == "another user" ? as_user : "";
    RunOptions run = Fresh();
    run.devpts = true;
    RunResult r = RunQueries(
        box,
        "/opt/pkg/demo/installapp >/dev/null 2>&1; echo $? > /out/run\n" +
            c.after + "query list " + user + "$A list\n" +
            "script -qc \"$A list\" /dev/null > /out/tty\n",
        run);
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(box.ReadUpper("/out/run"), c.hook.empty() ? "0\n" : "3\n");
    ExpectQueries(box, c.want);
    EXPECT_TRUE(box.ReadUpper("/out/tty")
                    .value_or("")
                    .starts_with("NAME\tINSTALLED\tPATHS\tSTATE\tKEPT\tVERSION\tKEPT-VERSION\r\n"))
        << box.ReadUpper("/out/tty").value_or("");
  }
}

// What verify sees of changes that keep a file's size and times: the
// digest, which a run takes of the small files it finds current (the second
// run here), tells them; a large file's needs the package to compare with.
// Changed configuration is told, and is no difference by itself.
TEST_F(AppctlTest, VerifyTellsChangesByTheManifest) {
  const std::string dir = "/opt/demo-test/";
  SandboxCase box;
  AddPackage(box);
  box.AddAppctl();
  box.WriteFile(kPkg + dir + "small", "abcd\n");
  // Larger than one read of the comparison, so that its bytes pass in
  // pieces on the way to its digest.
  box.WriteFile(kPkg + dir + "big", Bytes(1 << 20, 2));
  box.MakeLink(kPkg + dir + "link", "small");
  box.WriteFile(kPkg + "/etc/demo-test/demo.conf", "default\n");
  box.WriteFile(kPkg + "/back_list", "/etc/demo-test/demo.conf\n");
  // Writes bytes into a file at an offset, then gives it back its times.
  auto overwrite = [&](const std::string& file, const std::string& at) {
    return "cp -p " + dir + file + " /out/ref && printf X | dd of=" + dir +
           file + " bs=1 seek=" + at +
           " conv=notrunc 2>/dev/null && touch -r /out/ref " + dir + file +
           " || exit 11\n";
  };
  RunResult r =
      RunQueries(box,
                 "/opt/pkg/demo/installapp >/dev/null 2>&1 || exit 10\n"
                 "/opt/pkg/demo/installapp >/dev/null 2>&1 || exit 10\n"
                 "query clean $A verify demo\n"
                 "query clean-package $A verify demo /opt/pkg/demo\n"
                 "echo mine >>/etc/demo-test/demo.conf\n"
                 "query config $A verify demo\n"
                 "query config-package $A verify demo /opt/pkg/demo\n" +
                     overwrite("small", "1") + overwrite("big", "400000") +
                     "ln -sfn big " + dir +
                     "link\n"
                     "query content $A verify demo\n"
                     "query content-package $A verify demo /opt/pkg/demo\n",
                 Fresh());
  ASSERT_EQ(r.exit, 0) << r.err;

  const std::string config = "config\t/etc/demo-test/demo.conf\n";
  ExpectQueries(box, {
                         {"clean", "", 0, false},
                         {"clean-package", "", 0, false},
                         {"config", config, 0, false},
                         {"config-package", config, 0, false},
                         {"content",
                          config + "changed\t/opt/demo-test/big\n"
                                   "changed\t/opt/demo-test/link\n"
                                   "changed\t/opt/demo-test/small\n",
                          1, false},
                         {"content-package",
                          config + "changed\t/opt/demo-test/big\n"
                                   "changed\t/opt/demo-test/link\n"
                                   "changed\t/opt/demo-test/small\n"
                                   "content\t/opt/demo-test/big\n"
                                   "content\t/opt/demo-test/small\n",
                          1, false},
                     });
}

}  // namespace
}  // namespace systest
