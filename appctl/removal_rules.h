// What "appctl remove" may act on, decided from names alone: the record lines
// it never acts on, the standard directories of the file-system hierarchy
// it never removes, and the paths other applications' records hold.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "apputil/resolved_paths.h"
#include "apputil/standard_dirs.h"

namespace appctl {

// The longest record line that can name a path: longer ones exceed what the
// system takes as a path (PATH_MAX with its NUL).
inline constexpr size_t kMaxPathLine = 4095;

// Why an install record's line names nothing that may be removed: it is
// longer than kMaxPathLine, empty or not absolute, holds a NUL byte or a
// ".." element, or cleans to the root. nullptr when it may be acted on, in
// its cleaned form. Costs time in proportion to the line's length.
const char* RefusedLine(std::string_view line);

// Whether path (absolute, cleaned) is a standard directory of the
// file-system hierarchy or one of the installer's state directories, which
// removal never takes, empty or not.
using apputil::IsStandardDir;

// The same by the file path names: also when path names one of them by
// another spelling (/lib/systemd where /lib links to usr/lib).
class StandardDirs {
 public:
  // Resolves the standard directories through resolved.
  explicit StandardDirs(apputil::ResolvedPaths& resolved);

  bool Holds(const std::string& path) const;

 private:
  apputil::ResolvedPaths& resolved_;
  std::set<std::string> dirs_;
};

// Whether path lies below dir; both absolute and cleaned.
bool LiesBelow(std::string_view path, std::string_view dir);

// The paths of the other applications' install records, each by its name
// and by the file it names (apputil/resolved_paths.h).
class OtherRecords {
 public:
  // Takes app's record lines; those that RefusedLine refuses name nothing.
  void Add(const std::string& app, const std::vector<std::string>& lines);

  // The applications whose records name path (absolute, cleaned) or the
  // file it names; empty when none does.
  std::set<std::string> Naming(const std::string& path) const;

  // The applications whose records name a path below dir, or below the
  // directory it names.
  std::set<std::string> Below(const std::string& dir) const;

 private:
  // Cleaned and resolved path -> the applications naming it.
  std::map<std::string, std::set<std::string>> paths_;
  mutable apputil::ResolvedPaths resolved_;
};

}  // namespace appctl
