// Keeping one old file or link in the previous version's area.
#include "previous_keep_entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "apputil/apputil.h"
#include "previous_keep_unchanged.h"

using apputil::Fd;
using apputil::LastError;
using apputil::retry_eintr;
using apputil::Status;

namespace {

apputil::SysError changed_meanwhile(const std::string& path) {
  return apputil::SysError{EAGAIN, "keep", path, "it changed meanwhile"};
}

// The old regular file open for reading: name in dir once more, taken only
// when it is still the file first opened.
apputil::Result<Fd> reopen_old(int dir, const char* name,
                               const std::string& path, const OldEntry& old) {
  Fd fd(retry_eintr([&] {
    return ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  }));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    return LastError("open", path);
  }
  if (!same_file(st, old.st)) {
    return changed_meanwhile(path);
  }
  return fd;
}

// Copies the old regular file into the area as slot: a reflink where the
// file system offers one, else its bytes; its owner, mode and times kept.
Status copy_file_into(int area, int dir, const char* name,
                      const std::string& path, const OldEntry& old,
                      const char* slot) {
  auto src = reopen_old(dir, name, path, old);
  if (!src) {
    return src.error();
  }
  Fd dst(retry_eintr([&] {
    return ::openat(area, slot, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  }));
  if (!dst) {
    return LastError("create", slot);
  }
  if (Status copied = apputil::CopyFileBytes(src->get(), dst.get(), path);
      !copied) {
    return copied;
  }
  const struct stat& st = old.st;
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  // The owner first: a change of owner drops set-user-ID.
  if (::fchown(dst.get(), st.st_uid, st.st_gid) != 0 ||
      ::fchmod(dst.get(), st.st_mode & 07777) != 0 ||
      ::futimens(dst.get(), times) != 0) {
    return LastError("keep the status of", path);
  }
  return dst.close(slot);
}

// Copies the old link into the area as slot.
Status copy_link_into(int area, const std::string& path, const OldEntry& old,
                      const char* slot) {
  std::string text(static_cast<size_t>(old.st.st_size) + 1, '\0');
  ssize_t n = ::readlinkat(old.fd.get(), "", text.data(), text.size());
  if (n < 0 || static_cast<size_t>(n) >= text.size()) {
    return n < 0 ? LastError("readlink", path) : changed_meanwhile(path);
  }
  text.resize(static_cast<size_t>(n));
  if (::symlinkat(text.c_str(), area, slot) != 0) {
    return LastError("symlink", slot);
  }
  std::ignore = ::fchownat(area, slot, old.st.st_uid, old.st.st_gid,
                           AT_SYMLINK_NOFOLLOW);
  return {};
}

// One more name for the old file or link in the area: through its handle,
// or, where the handle may not be linked (that takes the right to search any
// directory), by its name in the held directory, kept only when it is the
// same file.
int link_into(int area, int dir, const char* name, const OldEntry& old,
              const char* slot) {
  if (::linkat(old.fd.get(), "", area, slot, AT_EMPTY_PATH) == 0) {
    return 0;
  }
  if (errno != ENOENT) {
    return errno;
  }
  if (::linkat(dir, name, area, slot, 0) != 0) {
    return errno;
  }
  struct stat st {};
  if (::fstatat(area, slot, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !same_file(st, old.st)) {
    ::unlinkat(area, slot, 0);
    return EAGAIN;
  }
  return 0;
}

}  // namespace

apputil::Result<OldEntry> open_old(int dir, const char* name,
                                   const std::string& path) {
  OldEntry old;
  old.fd = Fd(retry_eintr([&] {
    return ::openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  }));
  if (!old.fd || ::fstat(old.fd.get(), &old.st) != 0) {
    return LastError("open", path);
  }
  return old;
}

apputil::Result<Kept> keep_old_entry(int area, Keep how, int dir,
                                     const char* name, const std::string& path,
                                     const OldEntry& old, const char* slot) {
  if (how == Keep::link_first) {
    const int err = link_into(area, dir, name, old, slot);
    if (err == 0) {
      return Kept::link;
    }
    if (err == EAGAIN) {
      return changed_meanwhile(path);
    }
    if (err != EXDEV && err != EMLINK && err != EPERM) {
      return apputil::SysError{err, "link", path};
    }
  }
  Status copied;
  Kept kept = Kept::copy_of_file;
  if (S_ISREG(old.st.st_mode)) {
    copied = copy_file_into(area, dir, name, path, old, slot);
  } else if (S_ISLNK(old.st.st_mode)) {
    kept = Kept::copy_of_link;
    copied = copy_link_into(area, path, old, slot);
  } else {
    return apputil::SysError{EINVAL, "keep", path};
  }
  if (!copied) {
    ::unlinkat(area, slot, 0);
    return copied.error();
  }
  return kept;
}
