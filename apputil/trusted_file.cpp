/*
 * Opens, reads and stats files only after their type, owner and mode pass the checks here.
 * ReadTrusted chains OpenTrusted and ReadBounded, while StatTrusted applies the same test to a
 * name without opening it. An empty reason means acceptance; any other becomes an EPERM error
 * through Refusal.
 */
#include "apputil/trusted_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace apputil {
namespace {

// For user 1000, files of users 0 and 1000 go on to the mode test, while one of user 1001 gives
// "owned by user 1001".
std::string untrusted_owner_or_mode(const struct stat& st, uid_t user) {
  if (st.st_uid != 0 && st.st_uid != user) {
    return "owned by user " + std::to_string(st.st_uid);
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return "writable by group or others";
  }
  return "";
}

}  // namespace

std::string UntrustedFile(const struct stat& st, uid_t user) {
  if (S_ISLNK(st.st_mode)) {
    return "a symbolic link";
  }
  if (!S_ISREG(st.st_mode)) {
    return "not a regular file";
  }
  return untrusted_owner_or_mode(st, user);
}

std::string UntrustedDir(const struct stat& st, uid_t user) {
  if (S_ISLNK(st.st_mode)) {
    return "a symbolic link";
  }
  if (!S_ISDIR(st.st_mode)) {
    return "not a directory";
  }
  return untrusted_owner_or_mode(st, user);
}

SysError Refusal(const std::string& path, std::string why) {
  return SysError{EPERM, "refuse", path, std::move(why)};
}

Result<Fd> OpenTrusted(int dir_fd, const std::string& path, int flags,
                       mode_t mode) {
  // O_NONBLOCK: opening a FIFO for reading returns at once instead of
  // waiting for a writer; O_NOCTTY: a terminal never becomes ours.
  Fd fd(retry_eintr([&] {
    return ::openat(dir_fd, path.c_str(),
                    flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                    mode);
  }));
  if (!fd) {
    // O_NOFOLLOW makes the open of a link fail with ELOOP; it is reported in UntrustedFile's
    // words, so that a link reads the same here as from StatTrusted.
    if (errno == ELOOP) {
      return Refusal(path, "a symbolic link");
    }
    return LastError("open", path);
  }
  struct stat st {};
  // The status comes from the open descriptor, not the path, so what is checked is what will be
  // read even if the name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) {
    return LastError("stat", path);
  }
  if (std::string why = UntrustedFile(st, ::geteuid()); !why.empty()) {
    return Refusal(path, why);
  }
  return fd;
}

Result<std::string> ReadBounded(int fd, const std::string& path,
                                size_t limit) {
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n =
        retry_eintr([&] { return ::read(fd, buf, sizeof buf); });
    if (n < 0) {
      return LastError("read", path);
    }
    if (n == 0) {
      return data;
    }
    // Counts the bytes actually read, so a file that grows during the reading is still bounded.
    // With a limit of 4096, a file of 4096 bytes is returned whole and one of 4097 is refused
    // before the excess is appended.
    if (data.size() + static_cast<size_t>(n) > limit) {
      return Refusal(path, "larger than " + std::to_string(limit) + " bytes");
    }
    data.append(buf, static_cast<size_t>(n));
  }
}

Result<std::string> ReadTrusted(const std::string& path, size_t limit) {
  auto fd = OpenTrusted(AT_FDCWD, path, O_RDONLY);
  if (!fd) {
    return fd.error();
  }
  return ReadBounded(fd->get(), path, limit);
}

Result<struct stat> StatTrusted(const std::string& path) {
  struct stat st {};
  // lstat reports a link itself, which UntrustedFile then refuses; stat would have shown the file
  // behind it.
  if (::lstat(path.c_str(), &st) != 0) {
    return LastError("stat", path);
  }
  if (std::string why = UntrustedFile(st, ::geteuid()); !why.empty()) {
    return Refusal(path, why);
  }
  return st;
}

}  // namespace apputil
