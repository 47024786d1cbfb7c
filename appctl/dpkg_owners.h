// Which of some paths the Debian package manager owns, read from dpkg's file
// lists, so that removing an application never takes a file or directory
// that a Debian package installed.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apputil/resolved_paths.h"
#include "apputil/result.h"

namespace appctl {

// Where dpkg keeps one "PACKAGE.list" or "PACKAGE:ARCH.list" per installed
// package, one absolute path per line.
inline constexpr char kDpkgInfoDir[] = "/var/lib/dpkg/info";

// The package a list file's name stands for: "coreutils.list" gives
// "coreutils", "libc6:amd64.list" gives "libc6"; "" for a name that is no
// list file.
std::string ListPackage(std::string_view file_name);

// The owners of a set of paths.
class DpkgOwners {
 public:
  // Reads every list file of info_dir, sorted by name, for the entries that
  // name one of paths (absolute, cleaned) or a directory above one, all
  // compared in their resolved form (apputil/resolved_paths.h). A missing
  // info_dir owns nothing. Fails when info_dir or a list cannot be read: an
  // owner might then be missed. Costs time and memory in proportion to the
  // paths' length and the lists' size, whatever the paths' depth.
  static apputil::Result<DpkgOwners> Read(
      const std::string& info_dir, const std::vector<std::string_view>& paths);

  // The first package whose list names the file path (absolute, cleaned)
  // names, when path is one of those read for or a directory above one;
  // nothing when none does.
  std::optional<std::string> Owner(const std::string& path) const;

 private:
  // Resolved path -> package.
  std::map<std::string, std::string> owners_;
  mutable apputil::ResolvedPaths resolved_;
};

}  // namespace appctl
