// Whether a path stands as the previous version kept it.
#include "previous_keep_unchanged.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include "apputil/apputil.h"
#include "apputil/safe_walk.h"

using apputil::Fd;
using apputil::retry_eintr;

namespace {

// Reads the regular files a and b to their end: whether they hold the same
// bytes.
bool same_bytes(int a, int b) {
  char x[1 << 15];
  char y[sizeof x];
  for (off_t at = 0;;) {
    ssize_t n = retry_eintr([&] { return ::pread(a, x, sizeof x, at); });
    ssize_t m = retry_eintr([&] { return ::pread(b, y, sizeof y, at); });
    if (n < 0 || n != m) {
      return false;
    }
    if (n == 0) {
      return true;
    }
    if (std::memcmp(x, y, static_cast<size_t>(n)) != 0) {
      return false;
    }
    at += n;
  }
}

// The text of the link name in dir, whose status is st.
std::optional<std::string> link_text(int dir, const char* name,
                                     const struct stat& st) {
  std::string text(static_cast<size_t>(st.st_size) + 1, '\0');
  ssize_t n = ::readlinkat(dir, name, text.data(), text.size());
  if (n < 0 || static_cast<size_t>(n) >= text.size()) {
    return std::nullopt;
  }
  text.resize(static_cast<size_t>(n));
  return text;
}

// Whether what stands at name in dir (status now) is the kept entry slot of
// the area (status was): the same file, or one of the same kind, mode,
// owner and content.
bool same_as_kept(int area, const char* slot, const struct stat& was, int dir,
                  const char* name, const struct stat& now) {
  if ((was.st_mode & (S_IFMT | 07777)) != (now.st_mode & (S_IFMT | 07777)) ||
      was.st_uid != now.st_uid || was.st_gid != now.st_gid) {
    return false;
  }
  if (same_file(was, now)) {
    return true;
  }
  if (S_ISLNK(was.st_mode)) {
    auto a = link_text(area, slot, was);
    return a && a == link_text(dir, name, now);
  }
  if (!S_ISREG(was.st_mode) || was.st_size != now.st_size) {
    return false;
  }
  constexpr int kRead = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  Fd a(retry_eintr([&] { return ::openat(area, slot, kRead); }));
  Fd b(retry_eintr([&] { return ::openat(dir, name, kRead); }));
  struct stat opened {};
  return a && b && ::fstat(b.get(), &opened) == 0 && same_file(opened, now) &&
         same_bytes(a.get(), b.get());
}

}  // namespace

bool stands_as_kept(int area, const apputil::PreviousEntry& entry) {
  auto dir = apputil::OpenParentSafely(entry.path);
  if (!dir) {
    return false;
  }
  const std::string name(apputil::SplitParent(entry.path).second);
  struct stat now {};
  if (::fstatat(dir->get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
    return false;
  }
  if (entry.kind == apputil::PreviousEntry::Kind::dir) {
    return S_ISDIR(now.st_mode) && (now.st_mode & 07777) == entry.mode &&
           now.st_uid == entry.uid && now.st_gid == entry.gid;
  }
  struct stat was {};
  return ::fstatat(area, entry.slot.c_str(), &was, AT_SYMLINK_NOFOLLOW) == 0 &&
         same_as_kept(area, entry.slot.c_str(), was, dir->get(), name.c_str(),
                      now);
}

