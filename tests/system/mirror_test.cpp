// The tree mirror seen from outside: which package entries reach the system,
// in which order, with which lines, modes and link texts, and what is left
// beside the destinations afterwards.
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "system/case_setup.h"
#include "system/expected_output.h"
#include "system/sandbox_case.h"
#include "system/upper_layer.h"

namespace systest {
namespace {

class MirrorTest : public SandboxTest {};

TEST_F(MirrorTest, WalksTheTreeDepthFirstInByteOrder) {
  SandboxCase box;
  AddPackage(box);
  box.WriteFile(kPkg + "/notes.txt", "never installed\n");
  box.MakeLink(kPkg + "/demolib", "usr/lib/demo");
  // "a/b" sorts after "a.b" as a path, but the directory a comes before the
  // file a.b in its parent, and its whole subtree with it.
  box.WriteFile(kPkg + "/opt/demo-test/B", "B\n");
  box.WriteFile(kPkg + "/opt/demo-test/a/b", "a/b\n");
  box.MakeDir(kPkg + "/opt/demo-test/a", 01750);
  box.WriteFile(kPkg + "/opt/demo-test/a.b", "a.b\n");
  // A plain file where the package has a directory, with content or
  // empty, and a directory that cannot be created (its parent is
  // read-only): no destination directory, and each is said.
  box.WriteFile(kPkg + "/opt/demo-test/plain/sub/f", "f\n");
  box.MakeLink(kPkg + "/opt/demo-test/plain/sub/l", "f");
  box.WriteFile("/opt/demo-test/plain", "keep\n");
  box.MakeDir(kPkg + "/opt/demo-test/plain-empty");
  box.WriteFile("/opt/demo-test/plain-empty", "keep\n");
  box.WriteFile(kPkg + "/opt/demo-test/ro/new/f", "f\n");
  box.MakeDir("/opt/demo-test/ro");
  // A link to a directory full of files is recreated, never walked into.
  box.MakeLink(kPkg + "/opt/demo-test/to-dir", "/opt/pkg/demo-extra");
  box.WriteFile("/opt/pkg/demo-extra/x", "x\n");
  box.WriteFile(kPkg + "/usr/share/demo/readme", "readme\n");
  RunResult r =
      box.Run(Fresh("mount --bind /opt/demo-test/ro /opt/demo-test/ro && "
                    "mount -o remount,ro,bind /opt/demo-test/ro"));

  // Counted: installapp, notes.txt, B, a/b, a.b, plain/sub/f, ro/new/f and
  // readme.
  const int total = 8;
  EXPECT_EQ(r.exit, kExitFailures) << r.err;
  EXPECT_EQ(Normalise(r.out),
            CleanDocLine(total) + Linked("usr/lib/demo", "/demolib") +
                Copied("/opt/demo-test/B") + Updated("/opt/demo-test/B") +
                MirrorDocLine(1, total) + Copied("/opt/demo-test/a/b") +
                Updated("/opt/demo-test/a/b") + MirrorDocLine(2, total) +
                Copied("/opt/demo-test/a.b") + Updated("/opt/demo-test/a.b") +
                MirrorDocLine(3, total) +
                "[Error] can't create /opt/demo-test/plain: file exists\n" +
                Refused("/opt/demo-test/plain/sub/f") +
                MirrorDocLine(3, total) +
                LinkRefused("f", "/opt/demo-test/plain/sub/l") +
                "[Error] can't create /opt/demo-test/plain-empty: file "
                "exists\n" +
                "[Error] can't create /opt/demo-test/ro/new: read-only file "
                "system\n" +
                Refused("/opt/demo-test/ro/new/f") + MirrorDocLine(3, total) +
                Linked("/opt/pkg/demo-extra", "/opt/demo-test/to-dir") +
                Copied("/usr/share/demo/readme") +
                Updated("/usr/share/demo/readme") + MirrorDocLine(4, total) +
                FinalDocLine(total,
                             Failures(6, "can't create /opt/demo-test/plain: "
                                         "file exists")) +
                kComplete);

  EXPECT_EQ(box.ReadUpper("/usr/local/uninstall/demo"),
            "/opt/demo-test/B\n/opt/demo-test/a/b\n/opt/demo-test/a.b\n"
            "/usr/share/demo/readme\n");
  EXPECT_EQ(box.ReadUpper("/opt/demo-test/a/b"), "a/b\n");
  EXPECT_EQ(box.ReadUpper("/usr/share/demo/readme"), "readme\n");
  // New directories take the package directory's mode, sticky bit included.
  EXPECT_EQ(UpperMode(box, "/opt/demo-test/a"), S_IFDIR | 01750u);
  EXPECT_EQ(UpperMode(box, "/usr/share/demo"), S_IFDIR | 0755u);
  EXPECT_EQ(box.ReadUpperLink("/demolib"), "usr/lib/demo");
  EXPECT_EQ(box.ReadUpperLink("/opt/demo-test/to-dir"), "/opt/pkg/demo-extra");
  // Top-level files stay in the package; the plain file stays a file.
  EXPECT_FALSE(box.StatUpper("/notes.txt"));
  EXPECT_FALSE(box.StatUpper("/installapp"));
  EXPECT_FALSE(box.StatUpper("/opt/demo-test/plain"));
  EXPECT_FALSE(box.StatUpper("/opt/demo-test/plain-empty"));
  EXPECT_FALSE(box.StatUpper("/opt/demo-test/ro/new"));
  EXPECT_EQ(TempLeftovers(box), std::vector<std::string>{});
}

enum class Sys { missing, file, directory, link, dangling_link };

struct FileCase {
  const char* name;
  Sys sys;
  // The installed file's content (for a link: its target's).
  std::string installed;
  std::string package;
  mode_t mode;
  bool copied;   // a temporary copy is announced
  bool updated;  // "[OK] update" rather than "[Error] can't update"
};

// The walk stages the next batch while the one before is put in place; a
// failure it meets on the way is still reported in its turn among the files.
TEST_F(MirrorTest, WalkFailuresKeepTheirTurnAcrossBatches) {
  constexpr int kBefore = 2500;  // more than one batch of new copies
  SandboxCase box;
  AddPackage(box);
  for (int i = 0; i < kBefore; ++i) {
    box.WriteFile(kPkg + "/opt/demo-test/a/f" + std::to_string(i), "a\n");
  }
  box.WriteFile(kPkg + "/opt/demo-test/ro/new/f", "f\n");
  box.MakeDir("/opt/demo-test/ro");
  box.WriteFile(kPkg + "/opt/demo-test/z", "z\n");
  RunResult r =
      box.Run(Fresh("mount --bind /opt/demo-test/ro /opt/demo-test/ro && "
                    "mount -o remount,ro,bind /opt/demo-test/ro"));

  EXPECT_EQ(r.exit, kExitFailures) << r.err;
  const std::string out = Normalise(r.out);
  const std::string failed =
      "[Error] can't create /opt/demo-test/ro/new: read-only file system\n";
  const size_t at = out.find(failed);
  ASSERT_NE(at, std::string::npos) << r.err;
  EXPECT_EQ(CountLinesStartingWith(out.substr(0, at), "[OK] update "),
            static_cast<size_t>(kBefore));
  const long total = kBefore + 3;
  EXPECT_EQ(
      out.substr(at),
      failed + Refused("/opt/demo-test/ro/new/f") +
          MirrorDocLine(kBefore, total) + Copied("/opt/demo-test/z") +
          Updated("/opt/demo-test/z") + MirrorDocLine(kBefore + 1, total) +
          FinalDocLine(total, Failures(2,
                                       "can't create /opt/demo-test/ro/new: "
                                       "read-only file system")) +
          kComplete);
}

TEST_F(MirrorTest, ReplacesExactlyTheFilesThatDiffer) {
  const std::string big = Bytes(2000, 3);
  std::string mid = Bytes(2000, 2);
  std::string mid_changed = mid;
  mid_changed[1000] = '#';
  const std::vector<FileCase> cases = {
      {"changed", Sys::file, "old\n", "new\n", 0644, true, true},
      {"current", Sys::file, "same\n", "same\n", 0644, false, true},
      {"current-large", Sys::file, Bytes(5000, 1), Bytes(5000, 1), 0644, false,
       true},
      {"missing", Sys::missing, "", "new\n", 0644, true, true},
      // Same size, same first and last 512 bytes, one byte apart.
      {"middle", Sys::file, mid, mid_changed, 0644, true, true},
      // 1024 bytes over 2000: the same samples as the installed file.
      {"short-over-long", Sys::file, big,
       big.substr(0, 512) + big.substr(2000 - 512), 0644, true, true},
      {"directory", Sys::directory, "", "new\n", 0644, true, false},
      {"link-to-current", Sys::link, "same\n", "same\n", 0644, false, true},
      {"link-to-other", Sys::link, "old\n", "new\n", 0644, true, true},
      {"dangling-link", Sys::dangling_link, "", "new\n", 0644, true, true},
      // The mode is the package file's, whatever the umask.
      {"mode-setuid", Sys::missing, "", "tool\n", 04755, true, true},
      {"mode-setgid", Sys::missing, "", "tool\n", 02711, true, true},
      {"mode-exact", Sys::missing, "", "data\n", 0666, true, true},
      {"mode-private", Sys::file, "old\n", "secret\n", 0600, true, true},
  };
  const std::string dir = "/opt/demo-test/cmp/";
  const std::string targets = "/opt/demo-test/targets/";
  SandboxCase box;
  AddPackage(box);
  for (const FileCase& c : cases) {
    box.WriteFile(kPkg + dir + c.name, c.package, c.mode);
    switch (c.sys) {
      case Sys::missing:
        break;
      case Sys::file:
        box.WriteFile(dir + c.name, c.installed);
        break;
      case Sys::directory:
        box.WriteFile(dir + c.name + "/keep", "keep\n");
        break;
      case Sys::link:
        box.WriteFile(targets + c.name, c.installed);
        box.MakeLink(dir + c.name, targets + c.name);
        break;
      case Sys::dangling_link:
        box.MakeLink(dir + c.name, targets + c.name);
        break;
    }
  }
  RunResult r = box.Run(Fresh());

  std::vector<FileCase> in_order = cases;
  std::sort(in_order.begin(), in_order.end(),
            [](const FileCase& a, const FileCase& b) {
              return std::string(a.name) < b.name;
            });
  const int total = static_cast<int>(cases.size()) + 1;
  std::string want = CleanDocLine(total);
  std::string record;
  int now = 0;
  int failures = 0;
  std::string first_failure;
  for (const FileCase& c : in_order) {
    const std::string dst = dir + c.name;
    want += c.copied ? Copied(dst) : "";
    want += c.updated ? Updated(dst) : Refused(dst);
    now += c.updated ? 1 : 0;
    want += MirrorDocLine(now, total);
    record += c.updated ? dst + "\n" : "";
    if (!c.updated && failures++ == 0) {
      first_failure = "can't update " + kPkg + dst + " -> " + dst;
    }
  }
  // The only file that fails: a directory stands where it goes.
  ASSERT_EQ(failures, 1);
  want += FinalDocLine(total, Failures(1, first_failure + ": is a directory")) +
          kComplete;
  EXPECT_EQ(r.exit, kExitFailures) << r.err;
  EXPECT_EQ(Normalise(r.out), want);
  EXPECT_EQ(box.ReadUpper("/usr/local/uninstall/demo"), record);

  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dst = dir + c.name;
    if (c.copied && c.updated) {
      // A link in the way is replaced by the file itself.
      EXPECT_EQ(box.ReadUpper(dst), c.package);
      EXPECT_EQ(UpperMode(box, dst), S_IFREG | c.mode);
    } else {
      EXPECT_FALSE(box.StatUpper(dst)) << "left untouched";
    }
    // Link targets are neither written nor created.
    EXPECT_FALSE(box.StatUpper(targets + c.name));
  }
  EXPECT_FALSE(box.IsWhiteout(dir + "directory/keep"));
  EXPECT_EQ(TempLeftovers(box), std::vector<std::string>{});
}

TEST_F(MirrorTest, ReplacesWhateverStandsWhereALinkGoes) {
  const std::string dir = "/opt/demo-test/links/";
  SandboxCase box;
  AddPackage(box);
  for (const char* name :
       {"empty-dir", "file", "full-dir", "link", "new", "same"}) {
    box.MakeLink(kPkg + dir + name, std::string("t-") + name);
  }
  box.WriteFile(kPkg + dir + "m", "m\n");
  box.MakeDir(dir + "empty-dir");
  box.WriteFile(dir + "file", "file\n");
  box.WriteFile(dir + "full-dir/keep", "keep\n");
  box.MakeLink(dir + "link", "old-text");
  box.MakeLink(dir + "same", "t-same");
  RunResult r = box.Run(Fresh());

  EXPECT_EQ(r.exit, kExitFailures) << r.err;
  // Link lines keep their place among the files' lines.
  EXPECT_EQ(Normalise(r.out),
            CleanDocLine(2) + Linked("t-empty-dir", dir + "empty-dir") +
                Linked("t-file", dir + "file") +
                LinkRefused("t-full-dir", dir + "full-dir") +
                Linked("t-link", dir + "link") + Copied(dir + "m") +
                Updated(dir + "m") + MirrorDocLine(1, 2) +
                Linked("t-new", dir + "new") + Linked("t-same", dir + "same") +
                FinalDocLine(2, Failures(1, "can't link t-full-dir -> " + dir +
                                                "full-dir: directory not "
                                                "empty")) +
                kComplete);
  for (const char* name : {"empty-dir", "file", "link", "new"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(box.ReadUpperLink(dir + name), std::string("t-") + name);
  }
  // A link already in place may be rewritten or left; either way it holds
  // the package's text.
  auto same = box.ReadUpperLink(dir + "same");
  EXPECT_TRUE(!same || *same == "t-same");
  EXPECT_FALSE(box.ReadUpperLink(dir + "full-dir"));
  EXPECT_FALSE(box.IsWhiteout(dir + "full-dir/keep"));
  // Links are not files: only m is recorded.
  EXPECT_EQ(box.ReadUpper("/usr/local/uninstall/demo"), dir + "m\n");
  EXPECT_EQ(TempLeftovers(box), std::vector<std::string>{});
}

TEST_F(MirrorTest, RefusesPipesAndPathsWithANewline) {
  const std::string dir = "/opt/demo-test/refused/";
  SandboxCase box;
  AddPackage(box);
  // Opening a pipe for reading would wait for a writer forever.
  box.MakeFifo(kPkg + dir + "fifo");
  box.WriteFile(kPkg + dir + "nl\nfile", "x\n");
  box.MakeLink(kPkg + dir + "nl\nlink", "t");
  box.WriteFile(kPkg + dir + "ok", "ok\n");
  RunResult r = box.Run(Fresh(60));

  // Counted: installapp, fifo, "nl\nfile" and ok.
  EXPECT_EQ(r.exit, kExitFailures) << "124 means the run hung\n" << r.err;
  EXPECT_EQ(Normalise(r.out),
            CleanDocLine(4) + Refused(dir + "fifo") + MirrorDocLine(0, 4) +
                Refused(dir + "nl\nfile") + MirrorDocLine(0, 4) +
                LinkRefused("t", dir + "nl\nlink") + Copied(dir + "ok") +
                Updated(dir + "ok") + MirrorDocLine(1, 4) +
                FinalDocLine(
                    4, Failures(3, "can't update " + kPkg + dir + "fifo -> " +
                                       dir + "fifo: invalid argument")) +
                kComplete);
  for (const char* name : {"fifo", "nl\nfile", "nl\nlink"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(box.StatUpper(dir + name));
  }
  EXPECT_EQ(box.ReadUpper("/usr/local/uninstall/demo"), dir + "ok\n");
  EXPECT_EQ(TempLeftovers(box), std::vector<std::string>{});
}

TEST_F(MirrorTest, TemporaryCopiesAreExclusiveAndNeverLeftBehind) {
  SandboxCase box;
  AddPackage(box);
  box.WriteFile(kPkg + "/opt/demo-test/excl/tool", "new tool\n");
  box.WriteFile("/opt/demo-test/excl/tool", "old tool\n");
  box.WriteFile(kPkg + "/opt/demo-test/small/big", Bytes(1 << 20, 4));
  box.MakeDir("/opt/demo-test/small");
  // Links planted at every temporary name the next half minute can give
  // tool; a copy written through one would create the victim. big does not
  // fit in the 64 KiB file system mounted at small, so its copy fails.
  RunOptions run = Fresh(
      "mount -t tmpfs -o size=64k tmpfs /opt/demo-test/small && "
      "now=$(date +%s) && i=0 && while [ $i -lt 30 ]; do "
      "ln -s /opt/demo-test/victim "
      "/opt/demo-test/excl/tool-$(date -d @$((now + i)) +%Y%m%d%H%M%S) || "
      "exit 1; i=$((i + 1)); done");
  run.post =
      "find /opt/demo-test/excl -type l -delete; "
      "ls -A /opt/demo-test/small > /opt/demo-test/small.list";
  RunResult r = box.Run(run);

  EXPECT_EQ(r.exit, kExitFailures) << r.err;
  EXPECT_EQ(Normalise(r.out),
            CleanDocLine(3) + Copied("/opt/demo-test/excl/tool") +
                Updated("/opt/demo-test/excl/tool") + MirrorDocLine(1, 3) +
                CopyFailed("/opt/demo-test/small/big") +
                Refused("/opt/demo-test/small/big") + MirrorDocLine(1, 3) +
                FinalDocLine(3, Failures(1, "can't update " + kPkg +
                                                "/opt/demo-test/small/big -> "
                                                "/opt/demo-test/small/big: no "
                                                "space left on device")) +
                kComplete);
  EXPECT_EQ(box.ReadUpper("/opt/demo-test/excl/tool"), "new tool\n");
  EXPECT_FALSE(box.StatUpper("/opt/demo-test/victim"));
  // The partial copy of big was removed from the full file system.
  EXPECT_EQ(box.ReadUpper("/opt/demo-test/small.list"), "");
  EXPECT_EQ(TempLeftovers(box), std::vector<std::string>{});
}

TEST_F(MirrorTest, SecondRunFindsEverythingCurrent) {
  SandboxCase box;
  AddPackage(box);
  box.WriteFile(kPkg + "/opt/demo-test/new/bin/tool", "tool\n", 04755);
  box.WriteFile(kPkg + "/opt/demo-test/new/lib/big", Bytes(300000, 5));
  box.WriteFile(kPkg + "/opt/demo-test/old", "v2\n");
  box.WriteFile("/opt/demo-test/old", "v1\n");
  box.MakeLink(kPkg + "/opt/demo-test/new/current", "lib");
  RunOptions run = Fresh();
  run.program = "/bin/sh";
  run.args = {"-c", WithStatusLine(box.InstallerPath()) +
                        WithStatusLine(box.InstallerPath())};
  RunResult r = box.Run(run);

  const std::string first_end = "=== 0\n";
  auto runs = SplitAtStatusLine(r.out, 0);
  ASSERT_TRUE(runs) << r.out;
  std::string first = Normalise(runs->first);
  std::string second = Normalise(runs->second);
  EXPECT_EQ(r.exit, 0);
  ASSERT_GE(second.size(), first_end.size());
  EXPECT_EQ(second.substr(second.size() - first_end.size()), first_end);
  second.resize(second.size() - first_end.size());

  // The first run copies the three files; the second prints the same lines
  // without a single copy.
  std::string first_without_copies;
  int copies = 0;
  for (const std::string& line : SplitLines(first)) {
    if (line.rfind("[OK]: safe copy ", 0) == 0) {
      ++copies;
      continue;
    }
    first_without_copies += line + "\n";
  }
  EXPECT_EQ(copies, 3) << first;
  EXPECT_EQ(second, first_without_copies);
  EXPECT_EQ(box.ReadUpper("/usr/local/uninstall/demo"),
            "/opt/demo-test/new/bin/tool\n/opt/demo-test/new/lib/big\n"
            "/opt/demo-test/old\n");
  EXPECT_EQ(box.ReadUpper("/opt/demo-test/old"), "v2\n");
  EXPECT_EQ(UpperMode(box, "/opt/demo-test/new/bin/tool"), S_IFREG | 04755u);
  EXPECT_EQ(TempLeftovers(box), std::vector<std::string>{});
}

std::string Escaped(const std::string& text) {
  return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"),
                            R"(\$&)");
}

TEST_F(MirrorTest, UnreadablePackageEntriesAreReportedAndPassedOver) {
  const std::string dir = "/opt/demo-test/";
  SandboxCase box;
  AddPackage(box);
  box.WriteFile(kPkg + dir + "locked/hidden", "hidden\n");
  box.MakeDir(kPkg + dir + "locked", 0311);
  box.WriteFile(kPkg + dir + "unreadable", "secret\n", 0000);
  box.WriteFile(kPkg + dir + "unsearchable/hidden", "hidden\n");
  box.MakeDir(kPkg + dir + "unsearchable", 0644);
  box.WriteFile(kPkg + dir + "z-after", "z\n");
  RunResult r = box.Run(WithoutPermissionOverride(box));

  // Counted: installapp, unreadable and z-after; what lies in the locked
  // directories cannot be examined, so it is not counted either.
  const int total = 3;
  const std::string locked = kPkg + dir + "locked";
  const std::string unsearchable = kPkg + dir + "unsearchable";
  const std::vector<std::string> want = {
      Escaped(CleanDocLine(total)),
      Escaped("[Error] update " + locked + " -> ") + "[a-z]+ " +
          Escaped(locked) + ": permission denied \n",
      Escaped(Refused(dir + "unreadable")),
      Escaped(MirrorDocLine(0, total)),
      Escaped("[Error] update " + unsearchable + " -> ") + "[a-z]+ " +
          Escaped(unsearchable) + "(/hidden)?: permission denied \n",
      Escaped(Copied(dir + "z-after")),
      Escaped(Updated(dir + "z-after")),
      Escaped(MirrorDocLine(1, total)),
      Escaped(FinalDocLine(total, Failures(3, "@")))
          .replace(Escaped(FinalDocLine(total, Failures(3, "@"))).find("@"), 1,
                   "[a-z]+ " + Escaped(locked) + ": permission denied"),
      Escaped(kComplete),
  };
  EXPECT_EQ(r.exit, kExitFailures) << r.err;
  std::vector<std::string> got = SplitLines(Normalise(r.out));
  ASSERT_EQ(got.size(), want.size()) << r.out;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_TRUE(LineMatches(got[i] + "\n", want[i]))
        << "line " << i << ": " << got[i];
  }
  EXPECT_EQ(box.ReadUpper("/usr/local/uninstall/demo"), dir + "z-after\n");
  EXPECT_FALSE(box.StatUpper(dir + "unreadable"));
  EXPECT_FALSE(box.StatUpper(dir + "locked/hidden"));
  EXPECT_FALSE(box.StatUpper(dir + "unsearchable/hidden"));
  EXPECT_EQ(TempLeftovers(box), std::vector<std::string>{});
}

}  // namespace
}  // namespace systest
