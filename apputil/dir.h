// An owned directory listing handle.
#pragma once

#include <dirent.h>

#include <string>
#include <utility>

#include "apputil/fd.h"

namespace apputil {

// Move-only owner of an open directory; the destructor closes it.
class Dir {
 public:
  Dir() = default;
  // Opens path for listing; check with operator bool (errno says why not).
  explicit Dir(const std::string& path) : d_(::opendir(path.c_str())) {}
  // Lists the open directory fd, which the handle then owns (also when the
  // listing cannot be opened: fd is closed then).
  explicit Dir(Fd fd) : d_(::fdopendir(fd.get())) {
    if (d_ != nullptr) {
      fd.release();
    }
  }
  Dir(Dir&& other) noexcept : d_(std::exchange(other.d_, nullptr)) {}
  Dir& operator=(Dir&& other) noexcept {
    if (this != &other) {
      reset(std::exchange(other.d_, nullptr));
    }
    return *this;
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir() { reset(nullptr); }

  explicit operator bool() const { return d_ != nullptr; }
  DIR* get() const { return d_; }
  // The descriptor of the open directory, for the *at calls.
  int fd() const { return ::dirfd(d_); }

 private:
  void reset(DIR* d) {
    if (d_ != nullptr) {
      ::closedir(d_);
    }
    d_ = d;
  }
  DIR* d_ = nullptr;
};

}  // namespace apputil
