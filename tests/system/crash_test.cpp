// The installer under faults, watched by the probe from inside the sandbox:
// updates killed outright at random moments never leave a torn, mixed or
// empty file, and one complete run then ends exactly like an uninterrupted
// update; a program polling the progress file only ever reads whole
// documents that never go backwards.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "apputil/manifest.h"
#include "system/case_setup.h"
#include "system/expected_output.h"
#include "system/host_files.h"
#include "system/sandbox_case.h"
#include "system/upper_layer.h"

namespace systest {
namespace {

const std::string kOld = "/opt/pkg1/demo";
const std::string kNew = "/opt/pkg2/demo";
const std::string kPoll = "/opt/pkg/demo";
const std::string kConfig = "/etc/demo-crash/app.conf";
const std::string kOldConfig = "level=1\nname=demo\n";
const std::string kUserEdit = "# changed by the user\n";
const std::string kResult = "/probe-result";

// The kill moments are drawn from this seed; INSTALLAPP_CRASH_SEED tries
// others.
constexpr uint64_t kDefaultSeed = 20240611;
constexpr int kKills = 40;

// A deterministic byte stream (xorshift64*), so that every case builds the
// very same packages.
class ByteSource {
 public:
  explicit ByteSource(uint64_t seed) : state_(seed | 1) {}
  uint64_t Next() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return state_ * 0x2545F4914F6CDD1DULL;
  }
  size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }
  std::string Bytes(size_t n) {
    std::string s(n, '\0');
    for (char& c : s) {
      c = static_cast<char>(Next() >> 56);
    }
    return s;
  }

 private:
  uint64_t state_;
};

std::string Pad(int n, int width) {
  std::string s = std::to_string(n);
  return std::string(static_cast<size_t>(width) - s.size(), '0') + s;
}

// Versions 1 and 2 of the application demo, each with its installer: 2,000
// files of 1 KB to 200 KB, a fifth of them changed in version 2 (half of
// those only in their middle, with the same size and ends), 100 files added
// (half in a new directory), links changed, kept and added, and a
// configuration file that back_list saves. Returns the number of files
// version 2 counts.
int64_t AddTwoVersions(SandboxCase& box) {
  ByteSource bytes(7);
  int64_t counted = 0;
  for (int i = 0; i < 2000; ++i) {
    std::string rel =
        "/usr/share/demo-crash/d" + Pad(i / 100, 2) + "/f" + Pad(i, 4);
    size_t size = i % 25 == 0 ? 50 * 1024 + bytes.Below(150 * 1024)
                              : 1024 + bytes.Below(7 * 1024);
    std::string old_data = bytes.Bytes(size);
    std::string new_data = old_data;
    mode_t old_mode = i % 7 == 0 ? 0755 : 0644;
    mode_t new_mode = old_mode;
    if (i % 10 == 0) {
      new_data = bytes.Bytes(size + 1 + bytes.Below(1024));
      new_mode = i % 40 == 0 ? 0600 : old_mode;
    } else if (i % 10 == 1) {
      for (size_t k = size / 2 - 8; k < size / 2 + 8; ++k) {
        new_data[k] = static_cast<char>(~new_data[k]);
      }
    }
    box.WriteFile(kOld + rel, old_data, old_mode);
    box.WriteFile(kNew + rel, new_data, new_mode);
    ++counted;
  }
  for (int i = 0; i < 100; ++i) {
    std::string rel = i % 2 == 0 ? "/usr/share/demo-crash/added/a" + Pad(i, 3)
                                 : "/usr/share/demo-crash/d" + Pad(i % 20, 2) +
                                       "/new" + Pad(i, 3);
    box.WriteFile(kNew + rel, bytes.Bytes(1024 + bytes.Below(7 * 1024)));
    ++counted;
  }
  for (int i = 0; i < 2000; i += 250) {
    std::string dir = "/usr/share/demo-crash/d" + Pad(i / 100, 2);
    std::string link = dir + "/l" + Pad(i, 4);
    // Appended rather than prefixed: g++ 12 takes "f" + Pad(...) for an
    // overlapping copy (-Wrestrict) once inlined here.
    box.MakeLink(kOld + link, std::string("f").append(Pad(i, 4)));
    box.MakeLink(kNew + link,
                 std::string("f").append(Pad(i % 500 == 0 ? i + 1 : i, 4)));
  }
  const std::string lib = "/usr/lib/demo-crash/";
  for (const std::string& pkg : {kOld, kNew}) {
    box.WriteFile(pkg + lib + "libdemo.so.1", bytes.Bytes(30000), 0755);
    box.MakeLink(pkg + lib + "data", "../../share/demo-crash/d00");
    box.WriteFile(pkg + "/back_list", kConfig + "\n");
    box.AddInstaller(pkg);
  }
  box.WriteFile(kNew + lib + "libdemo.so.2", bytes.Bytes(40000), 0755);
  box.MakeLink(kOld + lib + "libdemo.so", "libdemo.so.1");
  box.MakeLink(kNew + lib + "libdemo.so", "libdemo.so.2");
  box.MakeLink(kNew + lib + "latest", "libdemo.so.2");
  box.WriteFile(kOld + kConfig, kOldConfig);
  box.WriteFile(kNew + kConfig, "level=2\nname=demo\ncolour=blue\n");
  AddSystemDirs(box);
  // Version 2 also counts libdemo.so.1 and .2, the configuration file, the
  // installer and back_list.
  return counted + 5;
}

// The value of the probe's result line "key value".
std::string ResultValue(const std::string& result, const std::string& key) {
  for (const std::string& line : SplitLines(result)) {
    if (line.rfind(key + " ", 0) == 0) {
      return line.substr(key.size() + 1);
    }
  }
  return "";
}

// A path of the upper layer as the run left it: its mode, and its content
// or link text.
struct Node {
  mode_t mode = 0;
  std::string data;
  bool operator==(const Node&) const = default;
};

const std::string kManifest = "/var/lib/installapp/manifest-demo";

// The manifest's header, reduced to whether its run was complete. Its
// lines differ from an uninterrupted update's: they hold the files and times
// of the last run.
std::string ManifestCompletion(const std::string& text) {
  std::vector<std::string> lines = SplitLines(text);
  auto header =
      lines.empty() ? std::nullopt : apputil::ParseManifestHeader(lines[0]);
  return header && header->complete ? "complete" : "not complete";
}

std::map<std::string, Node> Snapshot(const SandboxCase& box) {
  std::map<std::string, Node> nodes;
  for (const std::string& path : box.UpperPaths()) {
    auto st = box.StatUpper(path);
    // The previous version is what the last run replaced: after kills, the
    // run that ended replaced less than an uninterrupted one.
    if (path == kResult || !st ||
        path.starts_with("/var/lib/installapp/previous")) {
      continue;
    }
    Node node{st->st_mode, ""};
    // The lock holds the id of whichever run took it last.
    if (path == kManifest) {
      node.data = ManifestCompletion(box.ReadUpper(path).value_or(""));
    } else if (S_ISREG(st->st_mode) && path != "/var/lib/installapp/lock") {
      node.data = box.ReadUpper(path).value_or("(unreadable)");
    } else if (S_ISLNK(st->st_mode)) {
      node.data = box.ReadUpperLink(path).value_or("");
    }
    nodes.emplace(path, std::move(node));
  }
  return nodes;
}

// Every path in which two snapshots differ, with how.
std::vector<std::string> Differences(const std::map<std::string, Node>& want,
                                     const std::map<std::string, Node>& got) {
  std::vector<std::string> diffs;
  for (const auto& [path, node] : want) {
    auto it = got.find(path);
    if (it == got.end()) {
      diffs.push_back("missing " + path);
    } else if (it->second.mode != node.mode) {
      diffs.push_back("mode of " + path + ": " +
                      std::to_string(it->second.mode) + ", want " +
                      std::to_string(node.mode));
    } else if (it->second.data != node.data) {
      diffs.push_back("content of " + path);
    }
  }
  for (const auto& [path, node] : got) {
    if (!want.contains(path)) {
      diffs.push_back("extra " + path);
    }
  }
  return diffs;
}

std::string Joined(const std::vector<std::string>& lines, size_t most) {
  std::string text;
  for (size_t i = 0; i < lines.size() && i < most; ++i) {
    text += lines[i] + "\n";
  }
  return text;
}

uint64_t CrashSeed() {
  const char* text = std::getenv("INSTALLAPP_CRASH_SEED");
  return text != nullptr ? std::strtoull(text, nullptr, 10) : kDefaultSeed;
}

class CrashTest : public SandboxTest {};

TEST_F(CrashTest, KilledUpdatesLeaveWholeFilesAndEndLikeAnUninterruptedOne) {
  // Version 1, the user's edit and version 2, uninterrupted and timed.
  SandboxCase reference;
  const int64_t total = AddTwoVersions(reference);
  AddProbe(reference);
  RunOptions run = Fresh(300);
  run.program = kProbe;
  run.args = {"reference", kOld, kNew, kConfig, kUserEdit};
  RunResult ref = reference.Run(run);
  std::string ref_result = reference.ReadUpper(kResult).value_or("");
  ASSERT_EQ(ref.exit, 0) << ref_result << ref.err;
  const std::string run_ms = ResultValue(ref_result, "run_ms");
  ASSERT_FALSE(run_ms.empty()) << ref_result;

  // The same, with version 2 killed at random moments within such a run
  // before it completes.
  SandboxCase crashed;
  AddTwoVersions(crashed);
  AddProbe(crashed);
  run.args = {"crash",   kOld,
              kNew,      kConfig,
              kUserEdit, std::to_string(CrashSeed()),
              run_ms,    std::to_string(kKills)};
  RunResult r = crashed.Run(run);
  std::string result = crashed.ReadUpper(kResult).value_or("");
  std::cout << "[ crash    ] uninterrupted update " << run_ms << " ms; "
            << Joined(SplitLines(result), 6);
  EXPECT_EQ(r.exit, 0) << result << r.err;
  EXPECT_EQ(ResultValue(result, "kills"), std::to_string(kKills)) << result;

  // Both end with the user's configuration, the full install record and the
  // final document, and in exactly the same files.
  const std::string final_doc = FinalDoc(total);
  for (const SandboxCase* box : {&reference, &crashed}) {
    EXPECT_EQ(box->ReadUpper(kConfig), kOldConfig + kUserEdit);
    EXPECT_EQ(box->ReadUpper("/tmp/databack/json-demo"), final_doc);
    EXPECT_FALSE(
        box->StatUpper("/var/lib/installapp/app-config-demo.bz2").has_value());
  }
  auto record = reference.ReadUpper("/usr/local/uninstall/demo");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(SplitLines(*record).size(), static_cast<size_t>(total - 2));
  EXPECT_EQ(crashed.ReadUpper("/usr/local/uninstall/demo"), record);

  EXPECT_EQ(TempLeftovers(crashed), std::vector<std::string>{});
  std::vector<std::string> diffs =
      Differences(Snapshot(reference), Snapshot(crashed));
  EXPECT_TRUE(diffs.empty()) << diffs.size() << " differences:\n"
                             << Joined(diffs, 30);
}

class ProgressPollTest : public SandboxTest {};

TEST_F(ProgressPollTest, EveryReadIsAWholeDocumentThatNeverGoesBack) {
  SandboxCase box;
  ByteSource bytes(11);
  const int files = 3000;
  for (int i = 0; i < files; ++i) {
    box.WriteFile(
        kPoll + "/usr/share/demo-poll/d" + Pad(i / 300, 2) + "/f" + Pad(i, 4),
        bytes.Bytes(100 + bytes.Below(1900)));
  }
  AddPackage(box);
  AddProbe(box);
  RunOptions run = Fresh(300);
  run.program = kProbe;
  run.args = {"poll", kPoll};
  RunResult r = box.Run(run);
  std::string result = box.ReadUpper(kResult).value_or("");
  std::cout << "[ poll     ] " << Joined(SplitLines(result), 3);

  EXPECT_EQ(r.exit, 0) << result << r.err;
  EXPECT_EQ(ResultValue(result, "violations"), "0") << result;
  // The installer counts itself too.
  EXPECT_EQ(ResultValue(result, "last"), FinalDoc(files + 1));
  // At least the first document and the final one were read.
  EXPECT_GE(std::atoi(ResultValue(result, "distinct").c_str()), 2) << result;
}

}  // namespace
}  // namespace systest
