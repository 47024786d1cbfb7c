// The quick check on a re-run: a file is taken for current without reading
// only when both it and its package file are the very files the last run
// left; whatever changed content since, however it hid its size and times,
// is compared and installed again.
#include <string>

#include "apputil/apputil.h"
#include "apputil/package_manifest.h"
#include "apputil/package_tree.h"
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

// Writes the package manifest of the package tree at dir in the layer, as
// the maker's tool does; unsigned, which a machine without trusted keys
// still holds the tree to.
void SealInLayer(const SandboxCase& box, const std::string& dir) {
  auto scan = apputil::ScanPackageTree(box.dir() + "/layer" + dir);
  ASSERT_TRUE(scan.has_value());
  ASSERT_TRUE(scan->failures.empty());
  apputil::PackageManifest manifest;
  manifest.app = "demo";
  manifest.version = "1";
  manifest.entries = scan->entries;
  LayerShell(box, "cat >." + dir + "/package_manifest <<'EOF'\n" +
                      apputil::FormatPackageManifest(manifest) + "EOF\n");
}

// The manifest's digest of kFile set to digest, in place.
std::string SetRecordedDigest(const std::string& digest) {
  return "m=/var/lib/installapp/manifest-demo\n"
         "awk -F '\\t' 'BEGIN { OFS = \"\\t\" } $10 == \"" +
         kFile + "\" { $8 = \"" + digest + "\" } { print }' $m >/m1 && " +
         "cat /m1 >$m\n";
}

struct NewTreeCase {
  const char* name;
  // Run in the layer on the new package tree (/opt/pkg/new), before it is
  // sealed.
  std::string new_tree;
  // Run after two runs from the old tree, before it is replaced by the new.
  std::string between;
  std::string want;
  bool copied;
  // The record's digest is not the installed file's: the file is installed
  // anew, where a full comparison finds it current.
  bool record_lies = false;
};

// An update from a new package tree (other inodes) takes the installed file
// for current by its recorded digest only while it is the very file the
// manifest recorded; in every case the run says and records exactly what a
// run that compares both sides in full does.
TEST_F(QuickCheckTest, ANewTreeIsComparedByTheRecordedDigest) {
  const std::string content = Bytes(300000, 5);
  std::string edited = content;
  edited[4] = 'X';
  const std::string other_digest(64, '0');
  const NewTreeCase cases[] = {
      {"the same files", "", "", content, false},
      {"installed file edited in place", "", EditInPlace(kFile), content,
       true},
      {"package file edited in place", EditInPlace("." + kFile), "", edited,
       true},
      {"recorded digest differs from the package's", "",
       SetRecordedDigest(other_digest), content, true, true},
      {"no digest recorded", "", SetRecordedDigest("-"), content, false},
      {"no digest recorded, installed file edited in place", "",
       SetRecordedDigest("-") + EditInPlace(kFile), content, true},
  };
  for (bool sealed : {false, true}) {
    for (const NewTreeCase& c : cases) {
      SCOPED_TRACE(std::string(sealed ? "sealed: " : "unsealed: ") + c.name);
      // The run under test, and the same run with no digest recorded at
      // all, which compares both sides in full.
      std::string out[2];
      for (int full = 0; full < 2; ++full) {
        SandboxCase box;
        AddPackage(box);
        box.WriteFile(kPkg + kFile, content);
        box.WriteFile(kPkg + "/opt/quick/other", "other\n");
        LayerShell(box, "cp -a ." + kPkg + " ./opt/pkg/new && cd ./opt/pkg/new"
                        " && true\n" + c.new_tree);
        if (sealed) {
          SealInLayer(box, kPkg);
          SealInLayer(box, "/opt/pkg/new");
        }
        const std::string install = box.InstallerPath() + " >/dev/null\n";
        RunOptions run = Fresh();
        run.program = "/bin/sh";
        run.args = {"-c", "set -e\n" + install + install + c.between +
                              (full ? SetRecordedDigest("-") : "") +
                              "rm -rf " + kPkg + " && mv /opt/pkg/new " + kPkg +
                              "\n" + box.InstallerPath() +
                              " >/out.log; echo $? >/status\n"};
        RunResult r = box.Run(run);
        ASSERT_EQ(r.exit, 0) << r.err;
        EXPECT_EQ(box.ReadUpper("/status"), "0\n");
        out[full] = Normalise(box.ReadUpper("/out.log").value_or(""));
        EXPECT_TRUE(box.ReadUpper(kFile) == c.want) << "content differs";
        EXPECT_EQ(out[full].find(Copied(kFile)) != std::string::npos,
                  c.copied && !(full && c.record_lies))
            << out[full];
        // The record holds the digest of what is installed.
        const std::string manifest =
            box.ReadUpper("/var/lib/installapp/manifest-demo").value_or("");
        bool recorded = false;
        for (const std::string& line : SplitLines(manifest)) {
          if (line.size() > kFile.size() + 1 &&
              line.compare(line.size() - kFile.size() - 2, kFile.size() + 2,
                           "\t" + kFile + "\t") == 0) {
            recorded = line.find("\t" + apputil::Sha256Hex(c.want) + "\t") !=
                       std::string::npos;
          }
        }
        EXPECT_TRUE(recorded) << manifest;
      }
      if (!c.record_lies) {
        EXPECT_EQ(out[0], out[1]);
      }
    }
  }
}

}  // namespace
}  // namespace systest
