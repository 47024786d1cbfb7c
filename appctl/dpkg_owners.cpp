#include "appctl/dpkg_owners.h"

#include <dirent.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>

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
  errno = 0;
  while (const dirent* e = ::readdir(listing.get())) {
    if (!ListPackage(e->d_name).empty()) {
      names.emplace_back(e->d_name);
    }
  }
  if (errno != 0) {
    return apputil::LastError("read", info_dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::string ListPackage(std::string_view file_name) {
  if (file_name.size() <= kListSuffix.size() ||
      !file_name.ends_with(kListSuffix)) {
    return "";
  }
  file_name.remove_suffix(kListSuffix.size());
  return std::string(file_name.substr(0, file_name.find(':')));
}

std::string ResolvedPaths::Of(const std::string& path) {
  if (path == "/") {
    return path;
  }
  const std::string dir = apputil::DirPart(path);
  auto it = dirs_.find(dir);
  if (it == dirs_.end()) {
    std::unique_ptr<char, decltype(&::free)> real(
        ::realpath(dir.c_str(), nullptr), &::free);
    it = dirs_.emplace(dir, real ? std::string(real.get()) : dir).first;
  }
  return apputil::JoinPath(it->second, apputil::LastElement(path));
}

Result<DpkgOwners> DpkgOwners::Read(const std::string& info_dir,
                                    const std::vector<std::string>& paths) {
  DpkgOwners found;
  auto lists = list_files(info_dir);
  if (!lists) {
    if (lists.error().err == ENOENT) {
      return found;
    }
    return lists.error();
  }
  // Resolving a directory costs system calls and the lists name many
  // thousands: only the entries whose last element is one of the paths'
  // are resolved.
  ResolvedPaths resolved;
  std::map<std::string, std::vector<std::string>> wanted;
  std::set<std::string, std::less<>> names;
  for (const std::string& path : paths) {
    wanted[resolved.Of(path)].push_back(path);
    names.insert(apputil::LastElement(path));
  }
  for (const std::string& list : *lists) {
    const std::string package = ListPackage(list);
    apputil::Status read = apputil::ReadWholeLines(
        info_dir + "/" + list, [&](const apputil::WholeLine& line) {
          if (line.too_long || line.text.empty() || line.text[0] != '/' ||
              names.find(apputil::LastElement(line.text)) == names.end()) {
            return;
          }
          auto it = wanted.find(resolved.Of(apputil::CleanPath(line.text)));
          if (it == wanted.end()) {
            return;
          }
          for (const std::string& path : it->second) {
            found.owners_.emplace(path, package);
          }
        });
    if (!read) {
      return read.error();
    }
  }
  return found;
}

std::optional<std::string> DpkgOwners::Owner(const std::string& path) const {
  auto it = owners_.find(path);
  if (it == owners_.end()) {
    return std::nullopt;
  }
  return it->second;
}

}  // namespace appctl
