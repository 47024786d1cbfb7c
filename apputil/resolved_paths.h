// One name for one file: paths compared by the file they name, whatever
// spelling a record, a list or a user gives them. A path's directory part is
// resolved through the system's links (with a merged /usr, /bin/ls is
// /usr/bin/ls), its last element is never followed: a link is a file of its
// own.
#pragma once

#include <string>
#include <unordered_map>

namespace apputil {

// Resolves paths, each directory once.
class ResolvedPaths {
 public:
  // The resolved form of path (absolute, cleaned): its directory as the
  // system reaches it, links followed, then its last element as written. A
  // directory part that does not exist (wholly or from some element on)
  // resolves as far as it exists and keeps the rest as written. Costs time
  // and memory in proportion to path's length.
  std::string Of(const std::string& path);

 private:
  // Directory -> its resolved form.
  std::unordered_map<std::string, std::string> dirs_;
};

}  // namespace apputil
