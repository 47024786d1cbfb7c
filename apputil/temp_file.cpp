/*
 * Makes a file or link under a temporary name and either renames it over its target or removes it.
 * CreateFile, CreateLink or Claim sets owned_, which marks the temporary name as this object's to
 * remove; Commit clears it after the rename, and Discard, which the destructor also runs, does
 * nothing without it. The directory descriptor is passed to each call and not kept, so Discard
 * walks to the directory again.
 */
#include "apputil/temp_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <tuple>
#include <utility>

#include "apputil/safe_walk.h"

namespace apputil {

// The result points into path and lives no longer than it. Through a directory descriptor
// "/opt/a/x.tmp" gives "x.tmp".
const char* NameThrough(int dir, const std::string& path) {
  if (dir == AT_FDCWD) {
    return path.c_str();
  }
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path.c_str() : path.c_str() + slash + 1;
}

TempFile::TempFile(std::string tmp, std::string target)
    : tmp_(std::move(tmp)), target_(std::move(target)) {}

TempFile::~TempFile() { Discard(); }

TempFile::TempFile(TempFile&& other) noexcept
    : tmp_(std::move(other.tmp_)),
      target_(std::move(other.target_)),
      owned_(std::exchange(other.owned_, false)) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    Discard();
    tmp_ = std::move(other.tmp_);
    target_ = std::move(other.target_);
    owned_ = std::exchange(other.owned_, false);
  }
  return *this;
}

Result<Fd> TempFile::CreateFile(mode_t mode, int dir) {
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  const char* name = NameThrough(dir, tmp_);
  auto open = [&] {
    return Fd(retry_eintr([&] { return ::openat(dir, name, flags, mode); }));
  };
  Fd fd = open();
  if (!fd && errno == EEXIST && ::unlinkat(dir, name, 0) == 0) {
    fd = open();
  }
  if (!fd) {
    return LastError("open", tmp_);
  }
  // Set only after success, so that a failed create does not leave Discard removing a file this
  // object never made.
  owned_ = true;
  return fd;
}

Status TempFile::CreateLink(const std::string& text, int dir) {
  const char* name = NameThrough(dir, tmp_);
  int made = ::symlinkat(text.c_str(), dir, name);
  if (made != 0 && errno == EEXIST && ::unlinkat(dir, name, 0) == 0) {
    made = ::symlinkat(text.c_str(), dir, name);
  }
  if (made != 0) {
    return LastError("symlink", tmp_);
  }
  owned_ = true;
  return {};
}

void TempFile::Claim() {
  std::ignore = ::unlink(tmp_.c_str());
  owned_ = true;
}

Status TempFile::Commit(Flush flush, int dir) {
  if (flush == Flush::yes) {
    // O_NOFOLLOW makes this open fail on a symbolic link, so a name made by CreateLink has to be
    // committed with Flush::no.
    Fd fd(retry_eintr([&] {
      return ::openat(dir, NameThrough(dir, tmp_),
                      O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    }));
    if (!fd) {
      // The error is taken before Discard, whose own system calls can change errno.
      SysError error = LastError("open", tmp_);
      Discard();
      return error;
    }
    if (::fsync(fd.get()) != 0) {
      SysError error = LastError("fsync", tmp_);
      Discard();
      return error;
    }
  }
  if (::renameat(dir, NameThrough(dir, tmp_), dir, NameThrough(dir, target_)) !=
      0) {
    SysError error = LastError("rename", tmp_);
    Discard();
    return error;
  }
  // The temporary name is gone now; were it still owned, Discard could remove a later file of the
  // same name.
  owned_ = false;
  return {};
}

void TempFile::Discard() {
  if (!owned_) {
    return;
  }
  owned_ = false;
  if (tmp_.empty() || tmp_[0] != '/') {
    std::ignore = ::unlink(tmp_.c_str());  // gone already: nothing to do
    return;
  }
  // Reached as it was made: a directory swapped for a link since then
  // cannot turn the removal elsewhere.
  auto dir = OpenParentSafely(tmp_);
  if (dir) {
    std::ignore = ::unlinkat(dir->get(), NameThrough(dir->get(), tmp_), 0);
  }
}

}  // namespace apputil
