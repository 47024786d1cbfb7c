// What "appctl remove" may act on, decided from names alone: the record lines
// it never acts on, the standard directories of the file-system hierarchy
// it never removes, and the paths other applications' records hold.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "apputil/standard_dirs.h"

namespace appctl {

// Why an install record's line names nothing that may be removed: it is
// empty or not absolute, holds a NUL byte or a ".." element, or cleans to
// the root. nullptr when it may be acted on, in its cleaned form.
const char* RefusedLine(std::string_view line);

// Whether path (absolute, cleaned) is a standard directory of the
// file-system hierarchy or one of the installer's state directories, which
// removal never takes, empty or not.
using apputil::IsStandardDir;

// Whether path lies below dir; both absolute and cleaned.
bool LiesBelow(std::string_view path, std::string_view dir);

// The paths of the other applications' install records.
class OtherRecords {
 public:
  // Takes app's record lines; those that RefusedLine refuses name nothing.
  void Add(const std::string& app, const std::vector<std::string>& lines);

  // The applications whose records name path (absolute, cleaned); empty
  // when none does.
  std::set<std::string> Naming(const std::string& path) const;

  // The applications whose records name a path below dir.
  std::set<std::string> Below(const std::string& dir) const;

 private:
  // Cleaned path -> the applications naming it.
  std::map<std::string, std::set<std::string>> paths_;
};

}  // namespace appctl
