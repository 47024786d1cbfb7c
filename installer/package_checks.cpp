// The checks of the package and its place, before anything changes.
#include "package_checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <string_view>

#include "apputil/dir.h"
#include "apputil/standard_dirs.h"
#include "apputil/trust.h"
#include "output.h"

using apputil::PackagePart;

namespace {

// The top-level directories of the package, sorted; links are not
// directories here, as the mirror does not descend into them either, and
// neither is what bears the name of the package's own files.
std::vector<std::string> top_level_dirs(const std::string& base_path) {
  constexpr std::string_view kOwnNames[] = {
      "skip_list",  "kill_list",   "back_list", "remove_list",
      "install.sh", "makeinstall", "installapp"};
  std::vector<std::string> dirs;
  apputil::Dir dir(base_path);
  if (!dir) {
    return dirs;
  }
  while (const dirent* e = ::readdir(dir.get())) {
    std::string name = e->d_name;
    struct stat st {};
    if (name != "." && name != ".." &&
        std::find(std::begin(kOwnNames), std::end(kOwnNames), name) ==
            std::end(kOwnNames) &&
        ::fstatat(dir.fd(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode)) {
      dirs.push_back(std::move(name));
    }
  }
  std::sort(dirs.begin(), dirs.end());
  return dirs;
}

std::string list_of_names(const std::vector<std::string>& names) {
  constexpr size_t kShown = 5;
  std::string list;
  for (size_t i = 0; i < names.size() && i < kShown; ++i) {
    if (i > 0) {
      list += ", ";
    }
    list += names[i];
  }
  if (names.size() > kShown) {
    list += ", ...";
  }
  return list;
}

// Why the way to path cannot be trusted, with where set to the element that
// fails; empty when it can. The path is resolved one element at a time as the
// system resolves it: each directory passed through and each link followed
// is checked, so that no link and no directory on the way lets another
// user swap what lies at its end.
std::string untrusted_way(const std::string& path, PackagePart last,
                          std::string& where) {
  constexpr int kMaxLinks = 40;
  std::vector<std::string> todo;  // the elements still to walk, last first
  auto push_elements = [&](const std::string& p) {
    std::vector<std::string> elements;
    for (size_t at = 0; at < p.size();) {
      size_t slash = p.find('/', at);
      size_t end = slash == std::string::npos ? p.size() : slash;
      if (end > at) {
        elements.push_back(p.substr(at, end - at));
      }
      at = end + 1;
    }
    todo.insert(todo.end(), elements.rbegin(), elements.rend());
  };
  const uid_t user = ::geteuid();
  std::string at = "/";
  push_elements(path);
  int links = 0;
  for (;;) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      where = at;
      return "cannot be examined: " + apputil::ErrorReason(errno);
    }
    PackagePart part = todo.empty() ? last : PackagePart::above;
    if (const char* why = apputil::UntrustedPackagePart(st, user, part)) {
      where = at;
      return why;
    }
    if (S_ISLNK(st.st_mode)) {
      auto target = apputil::ReadLink(at);
      if (!target || target->empty() || ++links > kMaxLinks) {
        where = at;
        return "is a link that cannot be followed";
      }
      // A relative target is taken from the link's directory.
      at = apputil::DirPart(target->front() == '/' ? "/" : at);
      push_elements(*target);
      continue;
    }
    if (todo.empty()) {
      return "";
    }
    std::string name = std::move(todo.back());
    todo.pop_back();
    if (name == "..") {
      at = apputil::DirPart(at);
    } else if (name != ".") {
      at = apputil::JoinPath(at, name);
    }
  }
}

}  // namespace

Outcome check_running_as_root() {
  uid_t user = ::geteuid();
  if (user == 0) {
    return {};
  }
  return Outcome::Stop("not running as root (user id " + std::to_string(user) +
                       "): the installer changes system files and stops "
                       "processes; run it as root");
}

PackageShape judge_package_shape(const std::string& base_path,
                                 const std::vector<std::string>& top_dirs,
                                 const std::vector<bool>& at_root) {
  PackageShape shape;
  if (apputil::IsStandardDir(base_path)) {
    shape.stop = "not a package: " + base_path +
                 " is a directory of the system's hierarchy, not a package "
                 "(the installer installs the directory it lies in, or the "
                 "one it is given)";
    return shape;
  }
  std::vector<std::string> missing;
  for (size_t i = 0; i < top_dirs.size(); ++i) {
    if (!at_root[i]) {
      missing.push_back(top_dirs[i]);
    }
  }
  if (!top_dirs.empty() && missing.size() == top_dirs.size()) {
    shape.stop = "not a package: none of the top-level directories of " +
                 base_path + " (" + list_of_names(top_dirs) +
                 ") exists at \"/\" (is it a build tree?)";
    return shape;
  }
  for (const std::string& name : missing) {
    shape.warnings.push_back("[Warning] the package creates /" + name +
                             " directly under \"/\"\n");
  }
  return shape;
}

Outcome check_is_package(const RunConfig& state) {
  std::vector<std::string> top_dirs = top_level_dirs(state.base_path);
  std::vector<bool> at_root;
  for (const std::string& name : top_dirs) {
    struct stat st {};
    at_root.push_back(::lstat(("/" + name).c_str(), &st) == 0);
  }
  PackageShape shape = judge_package_shape(state.base_path, top_dirs, at_root);
  if (!shape.stop.empty()) {
    return Outcome::Stop(shape.stop);
  }
  for (const std::string& warning : shape.warnings) {
    say(warning);
  }
  return {};
}

Outcome check_package_is_private(const RunConfig& state) {
  std::vector<std::string> paths = {state.base_path};
  for (const char* name : {"skip_list", "kill_list", "back_list", "remove_list",
                           "install.sh", "makeinstall"}) {
    paths.push_back(apputil::JoinPath(state.base_path, name));
  }
  if (auto exe = apputil::ReadLink("/proc/self/exe")) {
    paths.push_back(*exe);
  }
  for (const std::string& path : paths) {
    struct stat st {};
    if (path != state.base_path && ::lstat(path.c_str(), &st) != 0) {
      continue;  // an optional part the package does not have
    }
    std::string where;
    std::string why = untrusted_way(path, PackagePart::package, where);
    if (why.empty()) {
      continue;
    }
    bool owner = why == "is owned by another user";
    return Outcome::Stop("unsafe package: " + where + " " + why + " (" +
                         (owner ? "its owner" : "anyone") +
                         " could change what root runs and installs)");
  }
  return {};
}
