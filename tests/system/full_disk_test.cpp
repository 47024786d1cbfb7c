// A full file system, seen from outside: a package file that does not fit
// fails alone and the run goes on; a restore that does not fit keeps the
// archive for a later run; an install record that does not fit stops the run
// with whole lines only and the configuration put back. Every full file
// system is a small tmpfs mounted inside the sandbox.
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "system/case_setup.h"
#include "system/expected_output.h"
#include "system/sandbox_case.h"
#include "system/upper_layer.h"

namespace systest {
namespace {

const std::string kConf = "/etc/demo/app.conf";
const std::string kUserConf = "# edited by the user\nport = 8080\n";
const std::string kDefaultConf = "# the package's default\nport = 80\n";

// Text lines of a given size: a configuration file as a user grows it.
std::string Text(size_t size) {
  std::string s;
  for (int i = 0; s.size() < size; ++i) {
    s += "option" + std::to_string(i) + " = value" + std::to_string(i) + "\n";
  }
  s.resize(size - 1);
  return s + "\n";
}

// The installer in its package, with the record and version directories,
// and a configuration file of the user's that the back list saves and the
// package ships a default of.
void AddConfiguredPackage(SandboxCase& box,
                          const std::string& user_conf = kUserConf) {
  AddPackage(box);
  box.WriteFile(kConf, user_conf);
  box.WriteFile(kPkg + kConf, kDefaultConf);
  box.WriteFile(kPkg + "/back_list", kConf + "\n");
}

std::string NoSpace(const std::string& dst) {
  return "can't update " + kPkg + dst + " -> " + dst +
         ": no space left on device";
}

class FullDiskTest : public SandboxTest {};

// Temporary copies of one commit stand beside each other and beside the
// files they replace until they are renamed, so on a 64 KiB file system a
// file may fail that would have fit alone. What fails is reported and left
// as it was; what fits is installed; the configuration comes back.
TEST_F(FullDiskTest, FileThatDoesNotFitFailsAloneAndTheRunGoesOn) {
  struct File {
    const char* name;
    std::string content;
    bool fits;
  };
  struct Case {
    const char* name;
    std::vector<File> files;  // in byte order
    // Files on the small file system before the run.
    std::vector<std::pair<const char*, std::string>> old_files;
  };
  const Case cases[] = {
      {"a file bigger than the file system",
       {{"big", Bytes(100000, 1), false}},
       {}},
      // 24 KiB each: the third copy finds 16 KiB left.
      {"files that fit one by one but not all together",
       {{"a", Bytes(24576, 1), true},
        {"b", Bytes(24576, 2), true},
        {"c", Bytes(24576, 3), false}},
       {}},
      // The old file stays whole until its replacement is complete.
      {"a replacement that does not fit beside the file it replaces",
       {{"big", Bytes(40000, 2), false}, {"small", "small\n", true}},
       {{"big", Bytes(40000, 1)}}},
  };
  const std::string dir = "/opt/demo-test/small/";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SandboxCase box;
    AddConfiguredPackage(box);
    box.MakeDir("/opt/demo-test/small");
    for (const File& f : c.files) {
      box.WriteFile(kPkg + dir + f.name, f.content);
    }
    for (const auto& [name, content] : c.old_files) {
      box.WriteFile(std::string("/srv/old/") + name, content);
    }
    RunOptions run = Fresh(
        "mount -t tmpfs -o size=64k,mode=0755 tmpfs /opt/demo-test/small"
        " && mkdir -p /srv/old && cp -a /srv/old/. " +
        dir);
    // The tmpfs goes with the sandbox: what it holds is copied out.
    run.post = "cp -a /opt/demo-test/small /small-after";
    RunResult r = box.Run(run);

    // Counted: installapp, back_list, app.conf and the files.
    const int total = 3 + static_cast<int>(c.files.size());
    std::string want = CleanDocLine(total) + Copied(kConf) + Updated(kConf) +
                       MirrorDocLine(1, total);
    std::string want_record = kConf + "\n";
    int now = 1;
    int failures = 0;
    std::string first;
    for (const File& f : c.files) {
      const std::string dst = dir + f.name;
      if (f.fits) {
        want += Copied(dst) + Updated(dst) + MirrorDocLine(++now, total);
        want_record += dst + "\n";
      } else {
        want += CopyFailed(dst) + Refused(dst) + MirrorDocLine(now, total);
        if (failures++ == 0) {
          first = NoSpace(dst);
        }
      }
    }
    want += FinalDocLine(total, Failures(failures, first)) + kComplete;
    ExpectFinished(r, kExitFailures);
    EXPECT_EQ(Normalise(r.out), want);
    EXPECT_EQ(box.ReadUpper("/tmp/databack/json-demo"),
              FinalDoc(total, Failures(failures, first)));
    EXPECT_EQ(box.ReadUpper(kRecord), want_record);

    // The package's default was installed, then the user's file came back.
    EXPECT_EQ(box.ReadUpper(kConf), kUserConf);
    EXPECT_FALSE(box.StatUpper(kArchive));

    std::vector<std::string> want_left;
    for (const File& f : c.files) {
      std::optional<std::string> want_content;
      if (f.fits) {
        want_content = f.content;
      }
      for (const auto& [name, content] : c.old_files) {
        if (!f.fits && f.name == std::string(name)) {
          want_content = content;
        }
      }
      EXPECT_EQ(box.ReadUpper(std::string("/small-after/") + f.name),
                want_content)
          << f.name;
      if (want_content) {
        want_left.push_back(std::string("/small-after/") + f.name);
      }
    }
    // Nothing else on the full file system: no partial copy of what failed.
    EXPECT_EQ(UpperPathsBelow(box, "/small-after"), want_left);
    EXPECT_EQ(TempLeftovers(box), std::vector<std::string>{});
  }
}

// The configuration's file system has room for the package's small default,
// but once the package's hook has written its cache there, not for the
// user's larger file. The restore fails, leaving the package's default whole
// rather than the user's file cut short, and the archive stays; the final
// document tells of it. The next run, once there is room, announces the
// archive and restores it whole before it goes on.
TEST_F(FullDiskTest, RestoreThatDoesNotFitIsCompletedByTheNextRun) {
  // 40000 bytes: ten pages of the 64 KiB file system; the cache takes eight.
  const std::string user_conf = Text(40000);
  SandboxCase box;
  AddConfiguredPackage(box, user_conf);
  box.WriteFile(kPkg + "/makeinstall",
                "head -c 32768 /dev/zero > /etc/demo/cache\n", 0755);
  box.WriteFile("/srv/user/app.conf", user_conf);
  RunOptions run =
      Fresh("mount -t tmpfs -o size=64k,mode=0755 tmpfs /etc/demo && "
            "cp /srv/user/app.conf /etc/demo/app.conf");
  // Two runs in one sandbox: the state between them is copied aside, then
  // the file system is given room.
  const std::string install = WithStatusLine(box.InstallerPath());
  const std::string copy_state = "stat -c %a " + kArchive +
                                 " > /between-archive-mode\n" + "tar -tjf " +
                                 kArchive + " > /between-archive-members\n" +
                                 "cp /tmp/databack/json-demo /between-json\n" +
                                 "cp " + kConf + " /between-conf\n";
  const std::string make_room = "mount -o remount,size=1m /etc/demo\n";
  run.program = "/bin/sh";
  run.args = {"-c", install + copy_state + make_room + install +
                        "cp /etc/demo/app.conf /after-app.conf\n"};
  RunResult r = box.Run(run);

  EXPECT_EQ(r.err, "");
  auto runs = SplitAtStatusLine(r.out, 3);
  ASSERT_TRUE(runs) << r.out;
  std::string first = Normalise(runs->first);
  std::string second = Normalise(runs->second);

  // Counted: installapp, back_list, makeinstall and app.conf.
  const int total = 4;
  const std::string mirror = Copied(kConf) + Updated(kConf) +
                             MirrorDocLine(1, total) + "[OK] exec " + kPkg +
                             "/makeinstall\n Output:\n\n";
  const std::string failure =
      "can't restore " + kConf + ": no space left on device";
  EXPECT_EQ(first, CleanDocLine(total) + mirror + "[Error] " + failure +
                       "\n" + FinalDocLine(total, Failures(1, failure)) +
                       kComplete);
  EXPECT_EQ(box.ReadUpper("/between-json"),
            FinalDoc(total, Failures(1, failure)));
  EXPECT_EQ(box.ReadUpper("/between-conf"), kDefaultConf);
  EXPECT_EQ(box.ReadUpper("/between-archive-mode"), "600\n");
  EXPECT_EQ(box.ReadUpper("/between-archive-members"), "etc/demo/app.conf\n");

  std::vector<std::string> lines = SplitLines(second);
  ASSERT_FALSE(lines.empty()) << r.out;
  EXPECT_TRUE(LineMatches(
      lines.front(),
      "\\[Warning\\] " + kArchive +
          " was left by an unfinished run on \\d{4}/\\d{2}/\\d{2} "
          "\\d{2}:\\d{2}:\\d{2}; the configuration it holds will be restored"))
      << lines.front();
  EXPECT_EQ(second.substr(second.find('\n') + 1),
            CleanDocLine(total) + mirror + FinalDocLine(total) + kComplete +
                "=== 0\n");
  EXPECT_EQ(box.ReadUpper("/after-app.conf"), user_conf);
  EXPECT_FALSE(box.StatUpper(kArchive));
  EXPECT_EQ(box.ReadUpper("/tmp/databack/json-demo"), FinalDoc(total));
  EXPECT_EQ(TempLeftovers(box), std::vector<std::string>{});
}

// The record's file system has one page free, and the package's paths need
// more. The line that does not fit is cut off again, the run stops with the
// write's error, nothing after it is installed, and the configuration the
// mirror overwrote is put back before the exit.
TEST_F(FullDiskTest, RecordThatDoesNotFitStopsTheRunWithWholeLines) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Lines of 100 bytes, so that one of them straddles the page's end.
  const std::string dir = "/opt/demo-test/" + std::string(78, 'd') + "/";
  std::vector<std::string> paths = {kConf};
  SandboxCase box;
  AddConfiguredPackage(box);
  for (size_t i = 0; i < page / 100 + 20; ++i) {
    const std::string number = std::to_string(i);
    const std::string name =
        "f-" + std::string(3 - number.size(), '0') + number;
    paths.push_back(dir + name);
    box.WriteFile(kPkg + paths.back(), name + "\n");
  }
  ASSERT_EQ(paths.back().size() + 1, 100u);
  RunOptions run = Fresh("mount -t tmpfs -o size=" + std::to_string(2 * page) +
                         ",mode=0755 tmpfs /usr/local/uninstall && "
                         "head -c " +
                         std::to_string(page) +
                         " /dev/zero > /usr/local/uninstall/other");
  run.post =
      "cp /usr/local/uninstall/demo /record-after; "
      "ls -A /usr/local/uninstall > /record-dir; "
      "cmp -s /usr/local/uninstall/other /dev/zero -n " +
      std::to_string(page) + " && echo intact > /other-after";
  RunResult r = box.Run(run);

  const std::string message = "write " + kRecord + ": no space left on device";
  EXPECT_EQ(r.exit, 1);
  ExpectFatalMessage(r.err, message);

  // Whole lines of the package's paths, in order, short of all of them.
  std::optional<std::string> record = box.ReadUpper("/record-after");
  ASSERT_TRUE(record.has_value());
  ASSERT_FALSE(record->empty());
  EXPECT_EQ(record->back(), '\n');
  std::vector<std::string> recorded = SplitLines(*record);
  ASSERT_LT(recorded.size(), paths.size());
  EXPECT_EQ(recorded, std::vector<std::string>(
                          paths.begin(), paths.begin() + recorded.size()));
  EXPECT_LE(record->size(), page);
  // The next line would have crossed into the page that was not there.
  EXPECT_GT(record->size() + 100, page);
  EXPECT_EQ(box.ReadUpper("/record-dir"), "demo\nother\n");
  EXPECT_EQ(box.ReadUpper("/other-after"), "intact\n");

  // Counted: installapp, back_list and the files. The output stops before
  // the copy of the file whose line did not fit.
  const int total = 2 + static_cast<int>(paths.size());
  const int now = static_cast<int>(recorded.size());
  std::string want = CleanDocLine(total);
  for (int i = 0; i < now; ++i) {
    want += Copied(paths[i]) + Updated(paths[i]) + MirrorDocLine(i + 1, total);
  }
  EXPECT_EQ(Normalise(r.out), want);
  EXPECT_EQ(box.ReadUpper("/tmp/databack/json-demo"),
            Doc(now, total, 0, "update sys app", message));

  // The configuration is the user's again and its archive is gone.
  EXPECT_EQ(box.ReadUpper(kConf), kUserConf);
  EXPECT_FALSE(box.StatUpper(kArchive));
  for (int i = 1; i < now; ++i) {
    EXPECT_EQ(box.ReadUpper(paths[i]),
              paths[i].substr(paths[i].size() - 5) + "\n")
        << paths[i];
  }
  // Nothing after the stop: not the file whose line failed (installed but
  // not recorded, an uninstall would leave it), nor any after it, nor a
  // temporary copy of the rest of the commit.
  for (size_t i = static_cast<size_t>(now); i < paths.size(); ++i) {
    EXPECT_FALSE(box.StatUpper(paths[i])) << paths[i];
  }
  EXPECT_FALSE(box.StatUpper("/usr/local/version/demo"));
  EXPECT_EQ(TempLeftovers(box), std::vector<std::string>{});
}

}  // namespace
}  // namespace systest
