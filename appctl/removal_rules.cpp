#include "appctl/removal_rules.h"

#include "apputil/apputil.h"

namespace appctl {

const char* RefusedLine(std::string_view line) {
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
      paths_[apputil::CleanPath(line)].insert(app);
    }
  }
}

std::set<std::string> OtherRecords::Naming(const std::string& path) const {
  auto it = paths_.find(path);
  return it == paths_.end() ? std::set<std::string>{} : it->second;
}

std::set<std::string> OtherRecords::Below(const std::string& dir) const {
  const std::string prefix = dir == "/" ? "/" : dir + "/";
  std::set<std::string> apps;
  for (auto it = paths_.lower_bound(prefix);
       it != paths_.end() && it->first.starts_with(prefix); ++it) {
    apps.insert(it->second.begin(), it->second.end());
  }
  return apps;
}

}  // namespace appctl
