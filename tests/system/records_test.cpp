// The install record and the progress documents of whole runs: what the
// record holds after a run, its fatal stop, and every document a run prints
// and leaves in the progress file.
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include "system/case_setup.h"
#include "system/expected_output.h"
#include "system/sandbox_case.h"
#include "system/upper_layer.h"

namespace systest {
namespace {

class RecordTest : public SandboxTest {};

TEST_F(RecordTest, HoldsOnlyTheLatestRunsPaths) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // system paths of the package's files
    std::string skip_list;           // empty: none
    std::string remove_list;         // empty: none
    const char* want;                // nullptr: the old record is untouched
  };
  const Case cases[] = {
      {"the first record empties the old one",
       {"/opt/demo-test/a", "/opt/demo-test/b"},
       "",
       "/opt/demo-test/gone\n",
       "/opt/demo-test/gone\n/opt/demo-test/a\n/opt/demo-test/b\n"},
      {"a skipped path is not the first record",
       {"/opt/demo-test/a", "/opt/demo-test/b"},
       "  /opt/demo-test/a \t\n\n/opt/demo-test/other\n",
       "",
       "/opt/demo-test/b\n"},
      {"a run that records nothing leaves the old one",
       {"/opt/demo-test/a"},
       "/opt/demo-test/a\n",
       "",
       nullptr},
      {"a package without files leaves the old one", {}, "", "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SandboxCase box;
    AddPackage(box);
    box.WriteFile(kRecord, "/from/an/earlier/run\n");
    for (const std::string& path : c.files) {
      box.WriteFile(kPkg + path, path + "\n");
    }
    if (!c.skip_list.empty()) {
      box.WriteFile(kPkg + "/skip_list", c.skip_list);
    }
    if (!c.remove_list.empty()) {
      box.WriteFile(kPkg + "/remove_list", c.remove_list);
    }
    RunResult r = box.Run(Fresh());

    EXPECT_EQ(r.exit, 0) << r.err;
    if (c.want == nullptr) {
      EXPECT_FALSE(box.StatUpper(kRecord));
    } else {
      EXPECT_EQ(box.ReadUpper(kRecord), c.want);
    }
    // Skipped or not, every file is installed and announced.
    std::string out = Normalise(r.out);
    for (const std::string& path : c.files) {
      EXPECT_NE(out.find(Copied(path) + Updated(path)), std::string::npos)
          << path << " in\n"
          << out;
      EXPECT_EQ(box.ReadUpper(path), path + "\n");
    }
  }
}

TEST_F(RecordTest, RecordThatCannotBeOpenedStopsTheRun) {
  SandboxCase box;
  box.AddInstaller();
  box.WriteFile(kPkg + "/opt/demo-test/a", "new a\n");
  box.WriteFile(kPkg + "/opt/demo-test/b", "new b\n");
  box.WriteFile("/opt/demo-test/a", "old a\n");
  box.MakeDir("/usr/local/uninstall");
  // Safe as a directory, so the start-up lets it be; only the record's
  // open finds that it cannot be written.
  RunResult r = box.Run(Fresh(
      "mount -t tmpfs -o size=64k,ro,mode=0755 tmpfs /usr/local/uninstall"));

  EXPECT_EQ(r.exit, 1);
  const std::string failure =
      "open /usr/local/uninstall/demo.appctl-new: read-only file system";
  ExpectFatalMessage(r.err, failure);
  // The stop comes at a's record, before a is put in place: nothing is
  // installed that the record does not name, and nothing follows but the
  // last document in the file.
  EXPECT_EQ(Normalise(r.out), CleanDocLine(3));
  EXPECT_EQ(box.ReadUpper("/tmp/databack/json-demo"),
            Doc(0, 3, 0, "update sys app", failure));
  EXPECT_FALSE(box.StatUpper("/opt/demo-test/a"));
  EXPECT_FALSE(box.StatUpper("/opt/demo-test/b"));
  EXPECT_EQ(TempLeftovers(box), std::vector<std::string>{});
}

class ProgressTest : public SandboxTest {};

TEST_F(ProgressTest, PrintsAndStoresEveryDocumentOfARun) {
  const std::string dir = "/opt/demo-test/";
  SandboxCase box;
  AddPackage(box);
  // The hook shows what a poller reads once the mirror is through.
  box.WriteFile(kPkg + "/install.sh",
                "#!/bin/sh\ncat /tmp/databack/json-demo\n", 0755);
  for (const char* name : {"f1", "f2", "f3", "f4", "f5"}) {
    box.WriteFile(kPkg + dir + name, std::string(name) + "\n");
  }
  box.WriteFile(dir + "f2", "f2\n");
  box.MakeLink(kPkg + dir + "link", "f1");
  // A progress file that is a link must be replaced, never written through.
  RunResult r =
      box.Run(Fresh("mkdir -m 0755 /tmp/databack && "
                    "ln -s /etc/demo-victim /tmp/databack/json-demo"));

  // Counted: installapp, install.sh and f1 to f5.
  const std::string want =
      CleanDocLine(7) + Copied(dir + "f1") + Updated(dir + "f1") +
      MirrorDocLine(1, 7) + Updated(dir + "f2") + MirrorDocLine(2, 7) +
      Copied(dir + "f3") + Updated(dir + "f3") + MirrorDocLine(3, 7) +
      Copied(dir + "f4") + Updated(dir + "f4") + MirrorDocLine(4, 7) +
      Copied(dir + "f5") + Updated(dir + "f5") + MirrorDocLine(5, 7) +
      Linked("f1", dir + "link") + "[OK] exec " + kPkg +
      "/install.sh\n Output:\n" +
      R"({"now":5,"total":7,"complete":0,"reboot":0,"error":"",)"
      R"("step":"exec install.sh","description":"since <time>"})" +
      "\n" + FinalDocLine(7) + kComplete;
  EXPECT_EQ(r.exit, 0) << r.err;
  // While the hook runs, the document names it and when it began.
  const std::regex since(R"("since \d+")");
  EXPECT_EQ(std::regex_replace(Normalise(r.out), since, "\"since <time>\""),
            want);

  EXPECT_EQ(box.ReadUpper("/tmp/databack/json-demo"), FinalDoc(7));
  EXPECT_FALSE(box.StatUpper("/etc/demo-victim"));
  // No temporary progress file stays in the staging directory.
  EXPECT_EQ(UpperPathsBelow(box, "/tmp/databack"),
            std::vector<std::string>{"/tmp/databack/json-demo"});
  EXPECT_EQ(TempLeftovers(box), std::vector<std::string>{});
}

}  // namespace
}  // namespace systest
