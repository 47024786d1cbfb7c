// System-test harness: one throw-away root per case. A case builds its own
// files in a layer that lies over the host's root, runs a program (by default
// the installer) inside the sandbox, and then reads what the run changed from
// the overlay's upper directory.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "apputil/fd.h"

namespace systest {

// Fill it field by field: designated initialisers that leave fields out
// trip -Wmissing-field-initializers with g++ 12.
struct RunOptions {
  std::string cwd = "/";
  // argv[0] of the program; empty: the program's path.
  std::string argv0;
  int timeout_s = 120;
  // Shell scripts run inside the sandbox before and after the program.
  std::string pre;
  std::string post;
  // Absolute path inside the sandbox; empty: the case's installer.
  std::string program;
  std::vector<std::string> args;
  // Pseudo-terminals of the sandbox's own (/dev/pts and /dev/ptmx), for a
  // terminal program such as tmux.
  bool devpts = false;
  // The host's /dev/fuse, for a FUSE file system served inside the sandbox.
  bool fuse = false;
};

struct RunResult {
  int exit = -1;
  std::string out;
  std::string err;
};

// Gives the reason system tests cannot run here, or nothing when they can.
std::optional<std::string> SkipReason();

// A fixture whose tests are skipped, with the reason, when the sandbox
// cannot run here.
class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override;
};

// A case directory on /dev/shm: layer/ holds the case's files, upper/ what
// the run changed. The destructor removes it all. Every path is reached one
// element at a time, never through a link, so that paths longer than
// PATH_MAX work as well as short ones.
class SandboxCase {
 public:
  // app is the package's name: its installer lies at /opt/pkg/<app>.
  explicit SandboxCase(std::string app = "demo");
  ~SandboxCase();
  SandboxCase(const SandboxCase&) = delete;
  SandboxCase& operator=(const SandboxCase&) = delete;

  const std::string& dir() const { return dir_; }
  // "/opt/pkg/<app>".
  std::string PackageDir() const;
  // "/opt/pkg/<app>/installapp".
  std::string InstallerPath() const;

  // Layer helpers; every path is an absolute path inside the sandbox.
  // Missing parents are created with the mode and owner of the host's
  // directory of the same name, or 0755 root. Failures fail the test.
  // MakeLink's target is the link's text.
  void WriteFile(const std::string& path, const std::string& content,
                 mode_t mode = 0644);
  void MakeDir(const std::string& path, mode_t mode = 0755);
  void MakeLink(const std::string& path, const std::string& target);
  void MakeFifo(const std::string& path, mode_t mode = 0644);
  // Copies the built installer to package_dir/installapp, mode 0755
  // (package_dir empty: PackageDir()).
  void AddInstaller(const std::string& package_dir = "");
  // Copies the built appctl to path, mode 0755.
  void AddAppctl(const std::string& path = "/usr/local/bin/appctl");

  // Runs the sandbox. A sandbox that could not be set up fails the test.
  // One run per case: the upper layer belongs to that run.
  RunResult Run(const RunOptions& options = {});

  // After a run: the content of a file the run wrote, or nothing when the
  // path is not a regular file of the upper layer.
  std::optional<std::string> ReadUpper(const std::string& path) const;
  // The text of a link the run left, or nothing when the path is not a
  // link of the upper layer.
  std::optional<std::string> ReadUpperLink(const std::string& path) const;
  // lstat of a path of the upper layer.
  std::optional<struct stat> StatUpper(const std::string& path) const;
  // Whether the run removed path (a whiteout in the upper layer).
  bool IsWhiteout(const std::string& path) const;
  // Calls visit(path, st) for every path of the upper layer, a directory
  // before what lies below it, with the path's own status; a directory that
  // cannot be listed fails the test. Nothing happens when the run left no
  // upper layer.
  void VisitUpper(const std::function<void(const std::string&,
                                           const struct stat&)>& visit) const;
  // Every path of the upper layer, sorted.
  std::vector<std::string> UpperPaths() const;

 private:
  // The directory that holds path in the layer, its missing elements
  // created, and path's last element; an invalid Fd (the test failed) when
  // it cannot be reached.
  std::pair<apputil::Fd, std::string> LayerParent(const std::string& path);
  // The directory that holds path in the upper layer, and path's last
  // element ("." for the directory itself); an invalid Fd when the run left
  // no such directory.
  std::pair<apputil::Fd, std::string> UpperParent(
      const std::string& path) const;

  std::string app_;
  std::string dir_;
  bool ran_ = false;
};

// Splits text into lines at "\n"; a last line without "\n" counts too.
std::vector<std::string> SplitLines(const std::string& text);

// Whether the whole of line matches the ECMAScript pattern.
bool LineMatches(const std::string& line, const std::string& pattern);

}  // namespace systest
