/*
 * These functions work on the text of a path alone and never ask the file system, so a link in
 * front of a ".." is not taken into account. CleanPath does the reduction, and JoinPath and
 * DirPart pass what they build through it, while LastElement and Climbs read the path as given.
 * Cleaning folds ".." away where it can, so a caller that must refuse such paths asks Climbs
 * first.
 */
#include <algorithm>
#include <string>
#include <string_view>

#include "apputil/apputil.h"

namespace apputil {

std::string CleanPath(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  // Everything before dotdot in out is fixed: ".." elements at the start of a
  // relative path, or the root.
  size_t dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' &&
               (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      // Drops the last element with its slash: "a/b" becomes "a", and "/a" becomes "/" because w
      // stops at dotdot. With nothing left to drop, a rooted path ignores the "..", while a
      // relative one keeps it.
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') {
          --w;
        }
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) {
          out.push_back('/');
        }
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) {
        out.push_back('/');
      }
      while (r < n && path[r] != '/') {
        out.push_back(path[r]);
        ++r;
      }
    }
  }
  if (out.empty()) {
    return ".";
  }
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) {
    return "";
  }
  if (a.empty()) {
    return CleanPath(b);
  }
  if (b.empty()) {
    return CleanPath(a);
  }
  std::string joined(a);
  joined.push_back('/');
  joined.append(b);
  return CleanPath(joined);
}

std::string DirPart(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    return ".";
  }
  // The slash stays in the part, so "/ls" gives "/" and not ".".
  return CleanPath(path.substr(0, slash + 1));
}

bool Climbs(std::string_view path) {
  size_t start = 0;
  for (;;) {
    const size_t end = std::min(path.find('/', start), path.size());
    // Whole elements are compared, so "a..b" does not count.
    if (path.substr(start, end - start) == "..") {
      return true;
    }
    if (end == path.size()) {
      return false;
    }
    start = end + 1;
  }
}

std::string LastElement(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  while (!path.empty() && path.back() == '/') {
    path.remove_suffix(1);
  }
  if (path.empty()) {
    return "/";
  }
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) {
    path.remove_prefix(slash + 1);
  }
  return std::string(path);
}

}  // namespace apputil
