/*
 * Finds which Debian packages list some given paths or the directories above them. Read resolves
 * the wanted paths into keys, collects their elements as a cheap filter, then goes through the
 * list files in sorted order and stores the matching entries in owners_. Owner resolves its
 * argument through the same resolved_ member, so both sides of the lookup have the same form.
 */
#include "appctl/dpkg_owners.h"

#include <dirent.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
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

// Whether keys holds a path below dir: the first key after dir + "/" starts
// with it.
bool holds_below(const std::set<std::string>& keys, const std::string& dir) {
  // The slash keeps "/usr2" from counting as below "/usr"; "/" already ends in one.
  const std::string prefix = dir == "/" ? dir : dir + "/";
  auto it = keys.lower_bound(prefix);
  return it != keys.end() && it->starts_with(prefix);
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
  // thousands: only the entries whose last element is an element of one of
  // the paths are resolved.
  std::set<std::string> keys;
  std::set<std::string, std::less<>> names;
  for (const std::string& path : paths) {
    keys.insert(found.resolved_.Of(path));
    // "/usr/bin/ls" adds "usr", "bin" and "ls", so entries for the directories above a path pass
    // the filter too.
    for (size_t start = 1; start < path.size();) {
      const size_t end = std::min(path.find('/', start), path.size());
      names.emplace(path, start, end - start);
      start = end + 1;
    }
  }
  for (const std::string& list : *lists) {
    const std::string package = ListPackage(list);
    apputil::Status read = apputil::ReadWholeLines(
        info_dir + "/" + list, [&](const apputil::WholeLine& line) {
          if (line.too_long || line.text.empty() || line.text[0] != '/' ||
              names.find(apputil::LastElement(line.text)) == names.end()) {
            return;
          }
          std::string key = found.resolved_.Of(apputil::CleanPath(line.text));
          if (keys.count(key) != 0 || holds_below(keys, key)) {
            // emplace leaves an existing owner in place.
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
