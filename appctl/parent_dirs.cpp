#include "appctl/parent_dirs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <string>
#include <string_view>

namespace appctl {

namespace {

// Debian's merged /usr: the system's own links /bin -> usr/bin, /sbin,
// /lib... A path through one of them is walked through /usr instead, as the
// system itself resolves it; any other link stays a link.
bool is_merged_usr_link(int root, const std::string& element) {
  static constexpr std::string_view kAliases[] = {
      "bin", "sbin", "lib", "lib32", "lib64", "libx32", "libo32"};
  if (std::find(std::begin(kAliases), std::end(kAliases), element) ==
      std::end(kAliases)) {
    return false;
  }
  char text[64];
  const ssize_t n = ::readlinkat(root, element.c_str(), text, sizeof text);
  struct stat st {};
  return n > 0 &&
         std::string_view(text, static_cast<size_t>(n)) == "usr/" + element &&
         ::fstatat(root, element.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         st.st_uid == 0;
}

}  // namespace

using apputil::Fd;
using apputil::Result;
using apputil::retry_eintr;

Result<Fd> OpenParentNoLinks(std::string_view path) {
  constexpr int kFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  Fd dir(retry_eintr([] { return ::open("/", kFlags); }));
  if (!dir) {
    return apputil::LastError("open", "/");
  }
  const size_t last = path.rfind('/');
  std::string reached;
  for (size_t start = 1; start < last;) {
    const size_t end = std::min(path.find('/', start), last);
    const std::string element(path.substr(start, end - start));
    const bool at_root = reached.empty();
    reached += "/" + element;
    start = end + 1;
    if (at_root && is_merged_usr_link(dir.get(), element)) {
      Fd usr(retry_eintr([&] { return ::openat(dir.get(), "usr", kFlags); }));
      if (!usr) {
        return apputil::LastError("open", "/usr");
      }
      dir = std::move(usr);
    }
    Fd next(retry_eintr(
        [&] { return ::openat(dir.get(), element.c_str(), kFlags); }));
    if (!next) {
      // O_NOFOLLOW with O_PATH opens a link itself, which then is no
      // directory: tell a link from any other non-directory.
      const int err = errno;
      struct stat st {};
      if (err == ENOTDIR &&
          ::fstatat(dir.get(), element.c_str(), &st, AT_SYMLINK_NOFOLLOW) ==
              0 &&
          S_ISLNK(st.st_mode)) {
        return apputil::SysError{ELOOP, "open", reached};
      }
      return apputil::SysError{err, "open", reached};
    }
    dir = std::move(next);
  }
  return dir;
}

std::optional<std::string> LinkTextAt(int dir, const std::string& name,
                                      const struct stat& st) {
  if (!S_ISLNK(st.st_mode)) {
    return std::nullopt;
  }
  std::string text(static_cast<size_t>(st.st_size) + 1, '\0');
  const ssize_t n = ::readlinkat(dir, name.c_str(), text.data(), text.size());
  if (n < 0 || static_cast<size_t>(n) >= text.size()) {
    return std::nullopt;
  }
  text.resize(static_cast<size_t>(n));
  return text;
}

}  // namespace appctl
