#include "appctl/parent_dirs.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

namespace appctl {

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
    reached += "/" + element;
    start = end + 1;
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

}  // namespace appctl
