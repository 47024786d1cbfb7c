#include "appctl/dpkg_owners.h"

#include <dirent.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "appctl/path_set.h"
#include "apputil/apputil.h"

namespace appctl {
namespace {

using apputil::Result;

constexpr std::string_view kListSuffix = ".list";

Result<std::vector<std::string>> list_files(const std::string& info_dir) {
  apputil::Dir listing(info_dir);
  if (!listing) {
    return apputil::LastError("open", info_dir);
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it is
  // cleared first.
  errno = 0;
  while (const dirent* e = ::readdir(listing.get())) {
    if (!ListPackage(e->d_name).empty()) {
      names.emplace_back(e->d_name);
    }
  }
  if (errno != 0) {
    return apputil::LastError("read", info_dir);
  }
  // The order decides who owns a path that several packages list, because Read keeps the first.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::string ListPackage(std::string_view file_name) {
  // With <=, a file named just ".list" is no list file, as its package name would be empty.
  if (file_name.size() <= kListSuffix.size() ||
      !file_name.ends_with(kListSuffix)) {
    return "";
  }
  file_name.remove_suffix(kListSuffix.size());
  return std::string(file_name.substr(0, file_name.find(':')));
}

Result<DpkgOwners> DpkgOwners::Read(
    const std::string& info_dir, const std::vector<std::string_view>& paths) {
  DpkgOwners found;
  auto lists = list_files(info_dir);
  if (!lists) {
    if (lists.error().err == ENOENT) {
      return found;
    }
    return lists.error();
  }
  // Resolving a directory costs system calls and the lists name many
  // thousands: only the entries whose last element is an element of one of
  // the paths are resolved. A path's resolved form is its directory's and
  // its last element: held are the paths as given, and the directories
  // resolved with the ones each stands for, a few thousand where the paths
  // are a hundred thousand.
  // Paths given sorted, each once (a manifest's), are used as they are.
  std::vector<std::string_view> sorted;
  const bool in_order =
      std::adjacent_find(paths.begin(), paths.end(),
                         [](std::string_view a, std::string_view b) {
                           return a >= b;
                         }) == paths.end();
  if (!in_order) {
    sorted.assign(paths.begin(), paths.end());
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  }
  const std::vector<std::string_view>& given = in_order ? paths : sorted;
  std::map<std::string, std::set<std::string>, std::less<>> dirs;
  PathSet names;
  std::string_view before;
  for (std::string_view path : given) {
    const std::string resolved = found.resolved_.Of(std::string(path));
    dirs[apputil::DirPart(resolved)].insert(apputil::DirPart(path));
    // The elements it shares with the path before it (siblings come
    // together) are in already.
    size_t start = 1;
    for (size_t same = 0; same < path.size() && same < before.size() &&
                          path[same] == before[same];
         ++same) {
      if (path[same] == '/') {
        start = same + 1;
      }
    }
    before = path;
    while (start < path.size()) {
      const size_t end = std::min(path.find('/', start), path.size());
      names.Add(path.substr(start, end - start));
      start = end + 1;
    }
  }
  names.Seal();
  // Whether key (resolved) is one of the paths, or a directory above one.
  auto wanted = [&](const std::string& key) {
    const std::string prefix = key == "/" ? key : key + "/";
    auto below = dirs.lower_bound(prefix);
    if (dirs.contains(key) ||
        (below != dirs.end() && below->first.starts_with(prefix))) {
      return true;
    }
    auto in = dirs.find(apputil::DirPart(key));
    if (in == dirs.end()) {
      return false;
    }
    const std::string last = apputil::LastElement(key);
    return std::any_of(
        in->second.begin(), in->second.end(), [&](const std::string& dir) {
          return std::binary_search(given.begin(), given.end(),
                                    apputil::JoinPath(dir, last));
        });
  };
  for (const std::string& list : *lists) {
    const std::string package = ListPackage(list);
    apputil::Status read = apputil::ReadWholeLines(
        info_dir + "/" + list, [&](const apputil::WholeLine& line) {
          if (line.too_long || line.text.empty() || line.text[0] != '/' ||
              !names.Contains(apputil::LastElement(line.text))) {
            return;
          }
          std::string key = found.resolved_.Of(apputil::CleanPath(line.text));
          if (wanted(key)) {
            found.owners_.emplace(std::move(key), package);
          }
        });
    if (!read) {
      return read.error();
    }
  }
  return found;
}

std::optional<std::string> DpkgOwners::Owner(const std::string& path) const {
  auto it = owners_.find(resolved_.Of(path));
  if (it == owners_.end()) {
    return std::nullopt;
  }
  return it->second;
}

}  // namespace appctl
