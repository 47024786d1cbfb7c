/*
 * Gives tests a private working directory and small file helpers built directly on system calls.
 * SetUp saves the old working directory before it moves into the new one, and TearDown goes back
 * before it removes the tree. Errors are reported as test failures, but a fatal assertion in a
 * helper returns only from that helper, so the calling test goes on.
 */
#include "test_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace testutil {

namespace {

// Removes the contents of the directory open as dir_fd, then nothing else.
void RemoveContents(int dir_fd) {
  // closedir also closes the descriptor given to fdopendir. Listing through a duplicate keeps
  // dir_fd open for the calls below and for the caller, who closes it.
  int list_fd = ::dup(dir_fd);
  if (list_fd < 0) {
    return;
  }
  DIR* d = ::fdopendir(list_fd);
  if (d == nullptr) {
    ::close(list_fd);
    return;
  }
  // The names are gathered first so that no entry is removed while readdir is still walking the
  // directory.
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") {
      names.push_back(name);
    }
  }
  ::closedir(d);
  for (const std::string& name : names) {
    struct stat st {};
    // Without AT_SYMLINK_NOFOLLOW a link to a directory would pass for a directory; here it is
    // unlinked like a file.
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;
    }
    // Mode 0700 comes first because an ordinary user could not list or empty a directory left with
    // mode 0000. The directory must be emptied before AT_REMOVEDIR can remove it.
    if (S_ISDIR(st.st_mode)) {
      ::fchmodat(dir_fd, name.c_str(), 0700, 0);
      int sub = ::openat(dir_fd, name.c_str(),
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) {
        RemoveContents(sub);
        ::close(sub);
      }
      ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
    } else {
      ::unlinkat(dir_fd, name.c_str(), 0);
    }
  }
}

}  // namespace

void TempDir::SetUp() {
  saved_cwd_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(saved_cwd_, 0) << std::strerror(errno);
  const char* base = std::getenv("TMPDIR");
  std::string templ = (base != nullptr && *base != '\0') ? base : "/tmp";
  templ += "/installapp-test-XXXXXX";
  // mkdtemp overwrites the six X's in place, so it needs the string's own writable buffer. dir_ is
  // set only after this succeeds, which lets TearDown take an empty dir_ to mean that there is no
  // tree to remove.
  ASSERT_NE(::mkdtemp(templ.data()), nullptr)
      << templ << ": " << std::strerror(errno);
  dir_ = templ;
  ASSERT_EQ(::chdir(dir_.c_str()), 0) << std::strerror(errno);
  saved_umask_ = ::umask(022);
}

void TempDir::TearDown() {
  if (saved_cwd_ >= 0) {
    EXPECT_EQ(::fchdir(saved_cwd_), 0) << std::strerror(errno);
    ::close(saved_cwd_);
    saved_cwd_ = -1;
    ::umask(saved_umask_);
  }
  if (!dir_.empty()) {
    RemoveTree(dir_);
  }
}

void WriteFile(const std::string& path, const std::string& content,
               mode_t mode) {
  // The mode counts only when the file is created, and the umask trims it: 0664 under umask 022
  // becomes 0644. A test that needs group write permission must call chmod afterwards.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  size_t done = 0;
  // write may take fewer bytes than asked, so each turn continues at done; an interrupted call is
  // simply repeated.
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      ADD_FAILURE() << "write " << path << ": " << std::strerror(errno);
      break;
    }
    done += static_cast<size_t>(n);
  }
  EXPECT_EQ(::close(fd), 0) << path;
}

std::string ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ADD_FAILURE() << "open " << path << ": " << std::strerror(errno);
    return "";
  }
  std::string content;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      ADD_FAILURE() << "read " << path << ": " << std::strerror(errno);
    }
    if (n <= 0) {
      break;
    }
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

void MakeDir(const std::string& path, mode_t mode) {
  ASSERT_EQ(::mkdir(path.c_str(), mode), 0)
      << path << ": " << std::strerror(errno);
}

void MakeLink(const std::string& target, const std::string& path) {
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0)
      << path << ": " << std::strerror(errno);
}

void RemoveTree(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    ::unlink(path.c_str());
    return;
  }
  ::chmod(path.c_str(), 0700);
  int fd =
      ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    RemoveContents(fd);
    ::close(fd);
  }
  ::rmdir(path.c_str());
}

bool DropPermissionOverride() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  // Version 3 of the capability interface splits each set over two 32-bit words, hence two
  // elements. capget fills them first so that the other capabilities are written back unchanged.
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) {
    return false;
  }
  for (unsigned cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
    // The quotient picks the word and the remainder the bit. CAP_DAC_OVERRIDE is 1 and
    // CAP_DAC_READ_SEARCH is 2, so both bits are cleared in data[0].
    data[cap / 32].effective &= ~(1u << (cap % 32));
  }
  return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace testutil
