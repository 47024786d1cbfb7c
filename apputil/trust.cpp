/*
 * Judges a status already taken, touching no file itself: each function runs its tests in order
 * and returns the first reason that applies as a literal, or nullptr. State files and directories
 * must belong to exactly the given user, while package parts may also be root's.
 */
#include "apputil/trust.h"

namespace apputil {
namespace {

constexpr mode_t kWritableByOthers = S_IWGRP | S_IWOTH;

}  // namespace

const char* UntrustedStateDir(const struct stat& st, uid_t user) {
  if (S_ISLNK(st.st_mode)) {
    return "is a symbolic link";
  }
  if (!S_ISDIR(st.st_mode)) {
    return "is not a directory";
  }
  if (st.st_uid != user) {
    return "is not owned by the running user";
  }
  if ((st.st_mode & kWritableByOthers) != 0) {
    return "is writable by group or others";
  }
  return nullptr;
}

const char* UntrustedStateFile(const struct stat& st, uid_t user) {
  if (S_ISLNK(st.st_mode)) {
    return "is a symbolic link";
  }
  if (!S_ISREG(st.st_mode)) {
    return "is not a regular file";
  }
  if (st.st_uid != user) {
    return "is not owned by the running user";
  }
  if ((st.st_mode & kWritableByOthers) != 0) {
    return "is writable by group or others";
  }
  if (st.st_nlink > 1) {
    return "has other hard links";
  }
  return nullptr;
}

const char* UntrustedPackagePart(const struct stat& st, uid_t user,
                                 PackagePart part) {
  if (st.st_uid != 0 && st.st_uid != user) {
    return "is owned by another user";
  }
  // Returns before the mode test because Linux reports links as mode 0777, which would refuse
  // every one of them.
  if (S_ISLNK(st.st_mode)) {
    return nullptr;
  }
  // A root-owned /tmp with mode 1777 passes as PackagePart::above but is refused as
  // PackagePart::package.
  bool sticky_dir = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
  if ((st.st_mode & kWritableByOthers) != 0 &&
      !(sticky_dir && part == PackagePart::above)) {
    return "is writable by group or others";
  }
  return nullptr;
}

}  // namespace apputil
