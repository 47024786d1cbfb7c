#include "apputil/resolved_paths.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>

#include "apputil/apputil.h"

namespace apputil {
namespace {

constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

// The name the system gives the open directory fd, links resolved: read
// from /proc, or, without /proc, by realpath of the name it was opened by.
std::string name_of(const Fd& fd, const std::string& opened_as) {
  const std::string proc = "/proc/self/fd/" + std::to_string(fd.get());
  std::string name(4096, '\0');
  const ssize_t n = ::readlink(proc.c_str(), name.data(), name.size());
  if (n > 0 && static_cast<size_t>(n) < name.size() && name[0] == '/') {
    // A copy of its own length: a name kept for each directory resolved
    // must not hold a path's room.
    return name.substr(0, static_cast<size_t>(n));
  }
  std::unique_ptr<char, decltype(&::free)> real(
      ::realpath(opened_as.c_str(), nullptr), &::free);
  return real ? std::string(real.get()) : opened_as;
}

// dir resolved: opened whole when it exists; otherwise walked from "/" one
// element at a time, each opened from the one before (links followed, as
// the system does), up to the first element that cannot be opened, the rest
// kept as written. Each element is looked at once, so the cost stays in
// proportion to dir's length.
std::string resolve_dir(const std::string& dir) {
  Fd whole(retry_eintr([&] { return ::open(dir.c_str(), kDirFlags); }));
  if (whole) {
    return name_of(whole, dir);
  }
  Fd at(retry_eintr([] { return ::open("/", kDirFlags); }));
  if (!at) {
    return dir;
  }
  size_t start = 1;
  size_t reached = 1;
  while (start < dir.size()) {
    size_t end = dir.find('/', start);
    if (end == std::string::npos) {
      end = dir.size();
    }
    const std::string element = dir.substr(start, end - start);
    Fd next(retry_eintr(
        [&] { return ::openat(at.get(), element.c_str(), kDirFlags); }));
    if (!next) {
      break;
    }
    at = std::move(next);
    reached = end;
    start = end + 1;
  }
  const std::string base = name_of(at, dir.substr(0, reached));
  return start >= dir.size() ? base : JoinPath(base, dir.substr(start));
}

}  // namespace

std::string ResolvedPaths::Of(const std::string& path) {
  if (path.empty() || path[0] != '/' || path == "/") {
    return path;
  }
  const std::string dir = DirPart(path);
  auto it = dirs_.find(dir);
  if (it == dirs_.end()) {
    it = dirs_.emplace(dir, resolve_dir(dir)).first;
  }
  return JoinPath(it->second, LastElement(path));
}

}  // namespace apputil
