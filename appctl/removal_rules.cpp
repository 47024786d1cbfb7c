/*
 * Screens record lines and tells which paths are standard directories or claimed by other
 * applications. Paths are compared both as spelled and as resolved, so a linked spelling matches
 * too. Naming and Below know only the records already passed to Add.
 */
#include "appctl/removal_rules.h"

#include "apputil/apputil.h"

namespace appctl {

const char* RefusedLine(std::string_view line) {
  // Tested first, so that the scans below run on a bounded length.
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

StandardDirs::StandardDirs(apputil::ResolvedPaths& resolved)
    : resolved_(resolved) {
  for (std::string_view dir : apputil::StandardDirList()) {
    dirs_.insert(resolved_.Of(apputil::CleanPath(dir)));
  }
}

bool StandardDirs::Holds(const std::string& path) const {
  return IsStandardDir(path) || dirs_.count(resolved_.Of(path)) != 0;
}

bool LiesBelow(std::string_view path, std::string_view dir) {
  // "/" already ends in its slash: the general test would want a second one and refuse "/usr".
  if (dir == "/") {
    return path.size() > 1 && path.front() == '/';
  }
  // The size test keeps the index in range; the slash test keeps "/usr/lib64" from counting as
  // below "/usr/lib".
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
    // The closing slash leaves out dir itself and siblings such as "/opt/ab" for "/opt/a".
    const std::string prefix = name == "/" ? "/" : name + "/";
    // Keys are sorted, so those sharing the prefix stand together from lower_bound on.
    for (auto it = paths_.lower_bound(prefix);
         it != paths_.end() && it->first.starts_with(prefix); ++it) {
      apps.insert(it->second.begin(), it->second.end());
    }
  }
  return apps;
}

}  // namespace appctl
