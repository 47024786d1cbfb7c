// The package maker's check, put together, and its command.
#include "check.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "apputil/apputil.h"
#include "apputil/standard_dirs.h"
#include "commands.h"

std::vector<Finding> check_package(const std::string& dir,
                                   const apputil::PackageScan& scan) {
  std::vector<Finding> out;
  std::vector<Finding> own = check_own_files(dir);
  out.insert(out.end(), own.begin(), own.end());
  std::vector<Finding> tree = check_tree(scan);
  out.insert(out.end(), tree.begin(), tree.end());
  std::set<std::string> installed;
  for (const apputil::PackageEntry& e : scan.entries) {
    const bool top_file = e.name.find('/') == std::string::npos &&
                          e.kind != apputil::EntryKind::link;
    if (e.kind != apputil::EntryKind::dir && !top_file) {
      installed.insert("/" + e.name);
    }
  }
  std::vector<Finding> lists =
      check_lists(dir, apputil::LastElement(dir), installed);
  out.insert(out.end(), lists.begin(), lists.end());
  return out;
}

std::string count_of(size_t n, const std::string& noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

void print_findings(const std::vector<Finding>& findings) {
  for (const Finding& f : findings) {
    say(f.where + ": " + f.why + "\n");
  }
}

std::optional<std::string> package_dir(const std::string& operand) {
  std::string dir = operand;
  if (!dir.starts_with('/')) {
    std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0),
                                                    &std::free);
    if (!cwd) {
      complain(apputil::LastError("getcwd", "").text());
      return std::nullopt;
    }
    dir = apputil::JoinPath(cwd.get(), dir);
  }
  dir = apputil::CleanPath(dir);
  errno = 0;
  if (!is_package(dir)) {
    complain(operand + " is no package: " +
             apputil::ErrorReason(errno == 0 ? ENOTDIR : errno));
    return std::nullopt;
  }
  // Refused before its tree is read: "/" would be read whole.
  if (apputil::IsStandardDir(dir)) {
    complain(operand + " is no package: " + dir +
             " is a directory of the system's hierarchy, which the installer "
             "takes for no package");
    return std::nullopt;
  }
  return dir;
}

std::optional<ScannedPackage> scan_package(const std::string& operand) {
  auto dir = package_dir(operand);
  if (!dir) {
    return std::nullopt;
  }
  auto scan = apputil::ScanPackageTree(*dir);
  if (!scan) {
    complain(scan.error().text());
    return std::nullopt;
  }
  return ScannedPackage{std::move(*dir), std::move(*scan)};
}

int check_command(const std::string& operand) {
  auto package = scan_package(operand);
  if (!package) {
    return kExitStopped;
  }
  std::vector<Finding> findings = check_package(package->dir, package->scan);
  print_findings(findings);
  if (!findings.empty()) {
    say(count_of(findings.size(), "finding") + " in " + package->dir + "\n");
    return kExitFindings;
  }
  say(package->dir + ": nothing found that the run would refuse\n");
  return kExitDone;
}
