#include "appctl/removal_rules.h"

#include <algorithm>
#include <iterator>

#include "apputil/apputil.h"
#include "apputil/places.h"

namespace appctl {
namespace {

// The directories that removal never takes, even when it leaves them empty:
// the hierarchy's own (which the system, other packages or the administrator
// expect to find), the directories an application's files go into as a
// matter of course, and the installer's state, staging and record
// directories. The one list of them; a trailing "/" is not part of a name.
constexpr std::string_view kStandardDirs[] = {
    "/",
    "/bin",
    "/boot",
    "/dev",
    "/etc",
    "/etc/cron.d",
    "/etc/default",
    "/etc/init.d",
    "/etc/logrotate.d",
    "/etc/profile.d",
    "/etc/systemd",
    "/etc/systemd/system",
    "/home",
    "/lib",
    "/lib32",
    "/lib64",
    "/media",
    "/mnt",
    "/opt",
    "/proc",
    "/root",
    "/run",
    "/sbin",
    "/srv",
    "/sys",
    "/tmp",
    "/usr",
    "/usr/bin",
    "/usr/games",
    "/usr/include",
    "/usr/lib",
    "/usr/lib/systemd",
    "/usr/lib/systemd/system",
    "/usr/lib32",
    "/usr/lib64",
    "/usr/libexec",
    "/usr/local",
    "/usr/local/bin",
    "/usr/local/etc",
    "/usr/local/games",
    "/usr/local/include",
    "/usr/local/lib",
    "/usr/local/libexec",
    "/usr/local/man",
    "/usr/local/sbin",
    "/usr/local/share",
    "/usr/local/share/doc",
    "/usr/local/share/man",
    "/usr/local/src",
    "/usr/sbin",
    "/usr/share",
    "/usr/share/applications",
    "/usr/share/doc",
    "/usr/share/info",
    "/usr/share/locale",
    "/usr/share/man",
    "/usr/share/man/man1",
    "/usr/share/man/man2",
    "/usr/share/man/man3",
    "/usr/share/man/man4",
    "/usr/share/man/man5",
    "/usr/share/man/man6",
    "/usr/share/man/man7",
    "/usr/share/man/man8",
    "/usr/src",
    "/var",
    "/var/backups",
    "/var/cache",
    "/var/lib",
    "/var/local",
    "/var/lock",
    "/var/log",
    "/var/mail",
    "/var/opt",
    "/var/run",
    "/var/spool",
    "/var/tmp",
    apputil::kStagingDir,
    apputil::kStateDir,
    apputil::kUninstallDir,
    apputil::kVersionDir,
};

std::string_view without_trailing_slash(std::string_view dir) {
  while (dir.size() > 1 && dir.back() == '/') {
    dir.remove_suffix(1);
  }
  return dir;
}

}  // namespace

const char* RefusedLine(std::string_view line) {
  if (line.size() > kMaxPathLine) {
    return "longer than a path can be";
  }
  if (line.find('\0') != std::string_view::npos) {
    return "holds a NUL byte";
  }
  if (line.empty() || line.front() != '/') {
    return "not an absolute path";
  }
  if (apputil::Climbs(line)) {
    return "holds a .. element";
  }
  if (apputil::CleanPath(line) == "/") {
    return "the root directory";
  }
  return nullptr;
}

bool IsStandardDir(std::string_view path) {
  return std::any_of(std::begin(kStandardDirs), std::end(kStandardDirs),
                     [&](std::string_view dir) {
                       return without_trailing_slash(dir) == path;
                     });
}

StandardDirs::StandardDirs(apputil::ResolvedPaths& resolved)
    : resolved_(resolved) {
  for (std::string_view dir : kStandardDirs) {
    dirs_.insert(resolved_.Of(apputil::CleanPath(dir)));
  }
}

bool StandardDirs::Holds(const std::string& path) const {
  return IsStandardDir(path) || dirs_.count(resolved_.Of(path)) != 0;
}

bool LiesBelow(std::string_view path, std::string_view dir) {
  if (dir == "/") {
    return path.size() > 1 && path.front() == '/';
  }
  return path.size() > dir.size() && path.starts_with(dir) &&
         path[dir.size()] == '/';
}

void OtherRecords::Add(const std::string& app,
                       const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    if (RefusedLine(line) == nullptr) {
      const std::string path = apputil::CleanPath(line);
      paths_[resolved_.Of(path)].insert(app);
      paths_[path].insert(app);
    }
  }
}

std::set<std::string> OtherRecords::Naming(const std::string& path) const {
  std::set<std::string> apps;
  for (const std::string& name : {path, resolved_.Of(path)}) {
    if (auto it = paths_.find(name); it != paths_.end()) {
      apps.insert(it->second.begin(), it->second.end());
    }
  }
  return apps;
}

std::set<std::string> OtherRecords::Below(const std::string& dir) const {
  std::set<std::string> apps;
  // The directory as named and as the file it names: below a linked
  // directory lie the paths below where it leads.
  for (const std::string& name : {dir, resolved_.Of(dir)}) {
    const std::string prefix = name == "/" ? "/" : name + "/";
    for (auto it = paths_.lower_bound(prefix);
         it != paths_.end() && it->first.starts_with(prefix); ++it) {
      apps.insert(it->second.begin(), it->second.end());
    }
  }
  return apps;
}

}  // namespace appctl
