#include "apputil/temp_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <tuple>
#include <utility>

namespace apputil {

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

Result<Fd> TempFile::CreateFile(mode_t mode) {
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  auto open = [&] {
    return Fd(retry_eintr([&] { return ::open(tmp_.c_str(), flags, mode); }));
  };
  Fd fd = open();
  if (!fd && errno == EEXIST && ::unlink(tmp_.c_str()) == 0) {
    fd = open();
  }
  if (!fd) {
    return LastError("open", tmp_);
  }
  owned_ = true;
  return fd;
}

Status TempFile::CreateLink(const std::string& text) {
  int made = ::symlink(text.c_str(), tmp_.c_str());
  if (made != 0 && errno == EEXIST && ::unlink(tmp_.c_str()) == 0) {
    made = ::symlink(text.c_str(), tmp_.c_str());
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

Status TempFile::Commit(Flush flush) {
  if (flush == Flush::yes) {
    Fd fd(retry_eintr([&] {
      return ::open(tmp_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    }));
    if (!fd) {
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
  if (::rename(tmp_.c_str(), target_.c_str()) != 0) {
    SysError error = LastError("rename", tmp_);
    Discard();
    return error;
  }
  owned_ = false;
  return {};
}

void TempFile::Discard() {
  if (owned_) {
    std::ignore = ::unlink(tmp_.c_str());
    owned_ = false;
  }
}

}  // namespace apputil
