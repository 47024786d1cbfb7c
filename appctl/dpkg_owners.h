// Which of some paths the Debian package manager owns, read from dpkg's file
// lists, so that removing an application never takes a file or directory
// that a Debian package installed.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apputil/result.h"

namespace appctl {

// Where dpkg keeps one "PACKAGE.list" or "PACKAGE:ARCH.list" per installed
// package, one absolute path per line.
inline constexpr char kDpkgInfoDir[] = "/var/lib/dpkg/info";

// The package a list file's name stands for: "coreutils.list" gives
// "coreutils", "libc6:amd64.list" gives "libc6"; "" for a name that is no
// list file.
std::string ListPackage(std::string_view file_name);

// Paths compared with their directory resolved (links followed, as realpath
// does), so that "/bin/ls" and "/usr/bin/ls" are the same file where /bin is
// a link to /usr/bin. A directory that cannot be resolved is taken as
// written. Each directory is resolved once.
class ResolvedPaths {
 public:
  // The resolved form of path (absolute, cleaned).
  std::string Of(const std::string& path);

 private:
  std::map<std::string, std::string> dirs_;
};

// The owners of a set of paths.
class DpkgOwners {
 public:
  // Reads every list file of info_dir, sorted by name, for the entries that
  // name one of paths (absolute, cleaned), both compared in their resolved
  // form. A missing info_dir owns nothing. Fails when info_dir or a list
  // cannot be read: an owner might then be missed.
  static apputil::Result<DpkgOwners> Read(
      const std::string& info_dir, const std::vector<std::string>& paths);

  // The first package whose list names path; nothing when none does.
  std::optional<std::string> Owner(const std::string& path) const;

 private:
  std::map<std::string, std::string> owners_;
};

}  // namespace appctl
