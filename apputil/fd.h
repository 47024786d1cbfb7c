// An owned file descriptor, and the EINTR retry used for every blocking call.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "apputil/result.h"

namespace apputil {

// Calls fn until it fails with anything but EINTR. Not for close(): on Linux
// the descriptor is gone even when close reports EINTR.
template <typename Fn>
auto retry_eintr(Fn fn) {
  for (;;) {
    auto r = fn();
    if (r != -1 || errno != EINTR) {
      return r;
    }
  }
}

// Move-only owner of a file descriptor; the destructor closes it.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset(other.release());
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(-1); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }

  // Closes now and reports a failure of close (a late write error, say).
  Status close(const std::string& path = "") {
    int fd = release();
    if (fd >= 0 && ::close(fd) != 0) {
      return LastError("close", path);
    }
    return {};
  }

 private:
  void reset(int fd) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = fd;
  }
  int fd_ = -1;
};

}  // namespace apputil
