// The manifest a run leaves in the state directory: what it says of each
// path after a clean install, what a second run carries forward, what a
// killed run leaves, and the warning for a file another application's
// record names.
#include "apputil/manifest.h"

#include <sys/stat.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "apputil/apputil.h"
#include "system/case_setup.h"
#include "system/expected_output.h"
#include "system/sandbox_case.h"
#include "system/upper_layer.h"

namespace systest {
namespace {

using apputil::ManifestEntry;
using apputil::ManifestKind;

const std::string kManifest = "/var/lib/installapp/manifest-demo";
const std::string kDir = "/opt/demo-test";

struct Manifest {
  std::optional<apputil::ManifestHeader> header;
  // By path; a later line overrides an earlier one.
  std::map<std::string, ManifestEntry> entries;
};

// The manifest text parsed line by line; a line that does not parse fails
// the test.
Manifest Parse(const std::string& text) {
  Manifest m;
  std::vector<std::string> lines = SplitLines(text);
  if (lines.empty()) {
    ADD_FAILURE() << "empty manifest";
    return m;
  }
  m.header = apputil::ParseManifestHeader(lines[0]);
  EXPECT_TRUE(m.header) << lines[0];
  for (size_t i = 1; i < lines.size(); ++i) {
    auto e = apputil::ParseManifestEntry(lines[i]);
    EXPECT_TRUE(e) << lines[i];
    if (e) {
      m.entries[e->path] = *e;
    }
  }
  return m;
}

// path -> kind word, for comparing whole manifests at a glance.
std::map<std::string, std::string> Kinds(const Manifest& m) {
  std::map<std::string, std::string> kinds;
  for (const auto& [path, e] : m.entries) {
    kinds[path] = std::string(apputil::ManifestKindWord(e.kind));
  }
  return kinds;
}

// A package with every kind of path: new directories with a file and a
// link, a file already in place, one that differs, a link already in
// place, a removed path and one already gone, configuration that the
// administrator changed, and a back-listed directory of it.
void AddEveryKind(SandboxCase& box) {
  AddPackage(box);
  box.WriteFile(kPkg + kDir + "/new/bin/tool", "tool\n", 04755);
  box.MakeLink(kPkg + kDir + "/new/current", "bin");
  box.WriteFile(kPkg + kDir + "/same", "same\n", 0640);
  box.WriteFile(kDir + "/same", "same\n", 0600);
  box.WriteFile(kPkg + kDir + "/old", "v2\n");
  box.WriteFile(kDir + "/old", "v1\n");
  box.WriteFile(kPkg + kDir + "/tab\there", "tab\n");
  box.MakeLink(kPkg + kDir + "/keep", "same");
  box.MakeLink(kDir + "/keep", "same");
  box.WriteFile(kDir + "/gone", "gone\n");
  box.WriteFile(kPkg + "/remove_list", kDir + "/gone\n" + kDir + "/absent\n");
  box.WriteFile(kPkg + "/etc/demo-test/demo.conf", "default\n");
  box.WriteFile("/etc/demo-test/demo.conf", "administrator's\n");
  box.WriteFile("/etc/demo-test.d/a.conf", "a\n");
  box.WriteFile("/etc/demo-test.d/sub/b.conf", "b\n");
  box.MakeLink("/etc/demo-test.d/link", "a.conf");
  box.WriteFile(kPkg + "/back_list",
                "/etc/demo-test/demo.conf\n/etc/demo-test.d\n");
}

// A shell line that leaves each path's device, inode, size, modification
// time (ns) and mode as "PATH|DEV|INO|SIZE|MTIME|MODE" lines in /stat-out.
std::string StatScript(const std::vector<std::string>& paths) {
  std::string script = "stat -c '%n|%d|%i|%s|%.9Y|%a'";
  for (const std::string& p : paths) {
    script += " '" + p + "'";
  }
  return script +
         " | sed 's/|\\([0-9]*\\)\\.\\([0-9]*\\)|/|\\1\\2|/' >/stat-out\n";
}

std::string IdentityText(const ManifestEntry& e) {
  if (!e.identity) {
    return "none";
  }
  char mode[8];
  std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(e.mode));
  return e.path + "|" + std::to_string(e.identity->device) + "|" +
         std::to_string(e.identity->inode) + "|" +
         std::to_string(e.identity->size) + "|" +
         std::to_string(e.identity->mtime_ns) + "|" + mode;
}

class ManifestTest : public SandboxTest {};

TEST_F(ManifestTest, CleanInstallSaysWhatTheRunDidToEachPath) {
  SandboxCase box;
  AddEveryKind(box);
  const std::vector<std::string> files = {kDir + "/new/bin/tool", kDir + "/old",
                                          kDir + "/same",
                                          "/etc/demo-test/demo.conf"};
  RunOptions run = Fresh();
  run.post = StatScript(files);
  RunResult r = box.Run(run);
  ExpectFinished(r);

  auto text = box.ReadUpper(kManifest);
  ASSERT_TRUE(text);
  Manifest m = Parse(*text);
  ASSERT_TRUE(m.header);
  EXPECT_TRUE(m.header->complete);
  EXPECT_EQ(m.header->app, "demo");
  EXPECT_GT(m.header->time, 1'700'000'000);
  // Directories and links that were there before are not listed; the
  // path with a tab is written escaped.
  const std::map<std::string, std::string> want = {
      {kDir + "/absent", "removed"},
      {kDir + "/gone", "removed"},
      {kDir + "/keep", "found-link"},
      {kDir + "/new", "dir"},
      {kDir + "/new/bin", "dir"},
      {kDir + "/new/bin/tool", "file"},
      {kDir + "/new/current", "link"},
      {kDir + "/old", "file"},
      {kDir + "/same", "found"},
      {kDir + "/tab\there", "file"},
      {"/etc/demo-test/demo.conf", "config"},
      {"/etc/demo-test.d/a.conf", "config"},
      {"/etc/demo-test.d/sub/b.conf", "config"},
  };
  EXPECT_EQ(Kinds(m), want);
  EXPECT_NE(text->find("\t" + kDir + "/tab\\there\t\n"), std::string::npos);
  EXPECT_EQ(m.entries[kDir + "/new/current"].text, "bin");
  EXPECT_EQ(m.entries[kDir + "/keep"].text, "same");
  EXPECT_EQ(m.entries[kDir + "/new/bin"].mode, 0755u);
  EXPECT_FALSE(m.entries[kDir + "/gone"].identity);

  // Each file's identity is the one the run left, as stat sees it inside
  // the machine: the administrator's configuration for the back-listed
  // one, the found file's own mode.
  std::vector<std::string> stats =
      SplitLines(box.ReadUpper("/stat-out").value_or(""));
  ASSERT_EQ(stats.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i]);
    EXPECT_EQ(IdentityText(m.entries[files[i]]), stats[i]);
  }
  EXPECT_EQ(box.ReadUpper("/etc/demo-test/demo.conf"), "administrator's\n");
  EXPECT_EQ(m.entries[kDir + "/same"].mode, 0600u);
  // A file compared whole has its digest; the configuration too.
  EXPECT_EQ(m.entries[kDir + "/same"].sha256, apputil::Sha256Hex("same\n"));
  EXPECT_EQ(m.entries["/etc/demo-test/demo.conf"].sha256,
            apputil::Sha256Hex("administrator's\n"));
  // No temporary manifest stays.
  EXPECT_FALSE(box.StatUpper("/var/lib/installapp/.manifest-demo"));
}

TEST_F(ManifestTest, SecondRunCarriesWhatTheFirstMadeForward) {
  SandboxCase box;
  AddEveryKind(box);
  RunOptions run = Fresh();
  run.program = "/bin/sh";
  run.args = {"-c", box.InstallerPath() + " >/dev/null && cp " + kManifest +
                        " /first && " + box.InstallerPath()};
  RunResult r = box.Run(run);
  ExpectFinished(r);

  Manifest first = Parse(box.ReadUpper("/first").value_or(""));
  Manifest second = Parse(box.ReadUpper(kManifest).value_or(""));
  // The second run finds everything in place, yet what the first made
  // stays the application's; the file and the link found before the first
  // run are still found ones.
  EXPECT_EQ(Kinds(second), Kinds(first));
  EXPECT_EQ(second.entries[kDir + "/new/bin/tool"].kind, ManifestKind::file);
  EXPECT_EQ(second.entries[kDir + "/same"].kind, ManifestKind::found);
  EXPECT_EQ(second.entries[kDir + "/keep"].kind, ManifestKind::found_link);
  // Nothing was copied again: the identities stay.
  EXPECT_EQ(second.entries[kDir + "/old"].identity,
            first.entries[kDir + "/old"].identity);
  // Found current this time, so the small ones have their digests.
  EXPECT_EQ(second.entries[kDir + "/old"].sha256, apputil::Sha256Hex("v2\n"));
  // Both files' identities, for the quick check of the next run.
  EXPECT_EQ(second.entries[kDir + "/old"].ctime_ns,
            first.entries[kDir + "/old"].ctime_ns);
  EXPECT_NE(second.entries[kDir + "/old"].ctime_ns, 0);
  EXPECT_TRUE(second.entries[kDir + "/old"].source);
}

// Run 1 installs; run 2 creates a directory and a file and is killed by its
// hook; run 3 installs again.
TEST_F(ManifestTest, KilledRunLeavesTheLastWholeManifest) {
  SandboxCase box;
  AddPackage(box);
  box.WriteFile(kPkg + kDir + "/a", "a\n");
  box.WriteFile(kPkg + "/install.sh",
                "#!/bin/sh\n[ -e /kill-now ] && kill -KILL $PPID\nexit 0\n",
                0755);
  RunOptions run = Fresh();
  run.program = "/bin/sh";
  const std::string install = box.InstallerPath() + " >/dev/null";
  run.args = {"-c", install + " && cp " + kManifest + " /first\n" + "mkdir " +
                        kPkg + kDir + "/later\n" + "echo later >" + kPkg +
                        kDir + "/later/f\n" + "touch /kill-now\n" + install +
                        "\n" + "echo \"=== $?\"\n" + "cp " + kManifest +
                        " /after-kill\n" + "rm /kill-now\n" + install + "\n"};
  RunResult r = box.Run(run);
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "=== 137\n");

  auto first = box.ReadUpper("/first");
  ASSERT_TRUE(first);
  EXPECT_EQ(box.ReadUpper("/after-kill"), first);
  // The killed run made later/ and later/f: the run after it finds them in
  // place, and they stay the application's.
  Manifest third = Parse(box.ReadUpper(kManifest).value_or(""));
  EXPECT_TRUE(third.header && third.header->complete);
  EXPECT_EQ(third.entries[kDir + "/later"].kind, ManifestKind::dir);
  EXPECT_EQ(third.entries[kDir + "/later/f"].kind, ManifestKind::file);
  EXPECT_EQ(third.entries[kDir + "/a"].kind, ManifestKind::file);
  // What the killed run left is gone once a whole manifest is in place.
  EXPECT_FALSE(box.StatUpper("/var/lib/installapp/.manifest-demo"));
  EXPECT_FALSE(box.StatUpper("/var/lib/installapp/.killed-manifest-demo"));
}

// A run killed within a batch of files has put them in place without
// writing their lines out (here: none at all). The run after it counts what
// it finds in place that nothing listed before as made by the killed run;
// what the last manifest listed as found stays found.
TEST_F(ManifestTest, WhatAKilledRunPutInPlaceUnlistedCountsAsMade) {
  SandboxCase box;
  AddPackage(box);
  box.WriteFile(kPkg + kDir + "/a", "a\n");
  box.WriteFile(kPkg + kDir + "/found", "found\n");
  box.WriteFile(kDir + "/found", "found\n");
  RunOptions run = Fresh();
  run.program = "/bin/sh";
  const std::string install = box.InstallerPath() + " >/dev/null\n";
  run.args = {"-c", install + "echo new >" + kPkg + kDir + "/new\n" +
                        "echo new >" + kDir + "/new\n" + "head -n 1 " +
                        kManifest + " >/var/lib/installapp/.manifest-demo\n" +
                        install};
  RunResult r = box.Run(run);
  EXPECT_EQ(r.exit, 0) << r.err;

  Manifest second = Parse(box.ReadUpper(kManifest).value_or(""));
  EXPECT_EQ(second.entries[kDir + "/new"].kind, ManifestKind::file);
  EXPECT_EQ(second.entries[kDir + "/found"].kind, ManifestKind::found);
  EXPECT_EQ(second.entries[kDir + "/a"].kind, ManifestKind::file);
}

// Directories are another matter: no manifest names the ones that stood
// before the first install, so only those that a run noted before it
// created them count as made, and a removal after the killed run keeps the
// others.
TEST_F(ManifestTest, DirectoriesThatStoodBeforeAKilledRunAreNeverMade) {
  SandboxCase box;
  AddPackage(box);
  box.AddAppctl();
  box.MakeDir("/srv/admindir");
  box.WriteFile(kPkg + "/srv/admindir/f", "f\n");
  box.WriteFile(kPkg + kDir + "/a", "a\n");
  RunResult r = RunQueries(
      box,
      "rm -rf /tmp/databack\n" + box.InstallerPath() + " >/dev/null\n" +
          "head -n 1 " + kManifest + " >/var/lib/installapp/.manifest-demo\n" +
          box.InstallerPath() + " >/dev/null\n" + "cp " + kManifest +
          " /out/manifest\n" + "query remove $A remove demo\n",
      RunOptions());
  ASSERT_EQ(r.exit, 0) << r.err;
  Manifest second = Parse(box.ReadUpper("/out/manifest").value_or(""));
  EXPECT_EQ(second.entries.count("/srv/admindir"), 0u);
  EXPECT_EQ(second.entries.count("/srv"), 0u);
  EXPECT_EQ(second.entries[kDir].kind, ManifestKind::dir);
  EXPECT_EQ(ReadQuery(box, "remove").status, "0\n");
  EXPECT_TRUE(box.StatUpper("/srv/admindir"));
  EXPECT_FALSE(box.IsWhiteout("/srv/admindir"));
  EXPECT_FALSE(box.StatUpper(kDir));
}

TEST_F(ManifestTest, StoppedRunSaysSoAndKeepsWhatEarlierRunsMade) {
  SandboxCase box;
  AddPackage(box);
  box.WriteFile(kPkg + kDir + "/a/f", "a\n");
  box.WriteFile(kPkg + kDir + "/b/f", "b\n");
  RunOptions run = Fresh();
  run.program = "/bin/sh";
  // The second run stops in its cleaning: its remove list cannot be read.
  run.args = {"-c", box.InstallerPath() + " >/dev/null\n" + "mkdir " + kPkg +
                        "/remove_list\n" + box.InstallerPath() +
                        " >/dev/null 2>&1\necho \"=== $?\"\n"};
  RunResult r = box.Run(run);
  EXPECT_EQ(r.out, "=== 1\n");

  Manifest m = Parse(box.ReadUpper(kManifest).value_or(""));
  ASSERT_TRUE(m.header);
  EXPECT_FALSE(m.header->complete);
  const std::map<std::string, std::string> want = {
      {kDir, "dir"},        {kDir + "/a", "dir"},    {kDir + "/a/f", "file"},
      {kDir + "/b", "dir"}, {kDir + "/b/f", "file"},
  };
  EXPECT_EQ(Kinds(m), want);
}

// A file that an earlier version installed, and a later one no longer has,
// stays the application's while it is there; one the administrator removed
// is forgotten.
TEST_F(ManifestTest, PathsALaterVersionNoLongerHasStayWhileThere) {
  SandboxCase box;
  AddPackage(box);
  box.WriteFile(kPkg + kDir + "/kept", "v1\n");
  box.WriteFile(kPkg + kDir + "/extra/f", "v1\n");
  box.WriteFile(kPkg + kDir + "/deleted", "v1\n");
  RunOptions run = Fresh();
  run.program = "/bin/sh";
  run.args = {"-c", box.InstallerPath() + " >/dev/null\nrm -r " + kPkg + kDir +
                        "/extra " + kPkg + kDir + "/deleted " + kDir +
                        "/deleted\n" + box.InstallerPath() + " >/dev/null\n"};
  RunResult r = box.Run(run);
  EXPECT_EQ(r.exit, 0) << r.err;

  Manifest m = Parse(box.ReadUpper(kManifest).value_or(""));
  const std::map<std::string, std::string> want = {
      {kDir, "dir"},
      {kDir + "/extra", "dir"},
      {kDir + "/extra/f", "file"},
      {kDir + "/kept", "file"},
  };
  EXPECT_EQ(Kinds(m), want);
}

TEST_F(ManifestTest, ReplacingAnotherApplicationsFileIsWarnedAbout) {
  SandboxCase box;
  AddPackage(box);
  box.WriteFile(kPkg + kDir + "/shared", "demo's\n");
  box.WriteFile(kDir + "/shared", "other's\n");
  box.WriteFile(kPkg + kDir + "/equal", "equal\n");
  box.WriteFile(kDir + "/equal", "equal\n");
  box.WriteFile(kPkg + "/bin/demo-test-tool", "demo's\n");
  box.WriteFile(
      "/usr/local/uninstall/other",
      kDir + "/shared\n" + kDir + "/equal\n" + "/usr/bin/demo-test-tool\n");
  box.WriteFile("/usr/local/uninstall/third", kDir + "/shared\n");
  RunResult r = box.Run(Fresh());
  ExpectFinished(r);

  std::string out = Normalise(r.out);
  // The run goes on; each owner is named once, right after the copy; a
  // file left as it was is not replaced; /bin/demo-test-tool is
  // /usr/bin/demo-test-tool where /bin leads to usr/bin.
  const std::string shared = kDir + "/shared";
  EXPECT_NE(out.find(Copied(shared) + "[Warning] " + shared +
                     " belongs to other too\n[Warning] " + shared +
                     " belongs to third too\n" + Updated(shared)),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("[Warning] " + kDir + "/equal"), std::string::npos);
  struct stat st {};
  const bool merged = ::lstat("/bin", &st) == 0 && S_ISLNK(st.st_mode);
  EXPECT_EQ(out.find("[Warning] /bin/demo-test-tool belongs to other too\n") !=
                std::string::npos,
            merged)
      << out;
  EXPECT_EQ(box.ReadUpper(shared), "demo's\n");
}

}  // namespace
}  // namespace systest
