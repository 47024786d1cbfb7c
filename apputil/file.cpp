#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "apputil/apputil.h"

namespace apputil {

namespace {

// Counts the non-directory, non-link entries below the open directory dir.
// The directory's own listing is finished and closed before descending, so
// the walk holds one descriptor per level of depth and no directory streams
// beyond the one being read.
int64_t CountBelow(Fd dir) {
  Fd listing(::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0));
  if (!listing) {
    return 0;
  }
  Dir stream(std::move(listing));
  if (!stream) {
    return 0;
  }

  int64_t count = 0;
  bool probed = false;
  std::vector<std::string> subdirs;
  for (;;) {
    errno = 0;
    struct dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) {
      break;  // the end, or an unreadable rest that is passed over
    }
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") {
      continue;
    }
    unsigned char type = entry->d_type;
    if (type == DT_DIR) {
      subdirs.emplace_back(name);
      continue;
    }
    if (type == DT_LNK) {
      continue;
    }
    // Only an entry that can be examined counts: a directory that can be
    // listed but not searched shows names it cannot describe. Searching is
    // allowed for all of a directory's entries or for none, so examining
    // the first one tells; the listing's type serves for the others.
    if (type == DT_UNKNOWN || !probed) {
      struct stat st {};
      if (::fstatat(dir.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        continue;
      }
      probed = true;
      if (S_ISDIR(st.st_mode)) {
        subdirs.emplace_back(name);
      } else if (!S_ISLNK(st.st_mode)) {
        ++count;
      }
      continue;
    }
    ++count;
  }
  stream = Dir();  // closed before descending

  for (const std::string& name : subdirs) {
    Fd sub(retry_eintr([&] {
      return ::openat(dir.get(), name.c_str(),
                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }));
    if (sub) {
      count += CountBelow(std::move(sub));
    }
  }
  return count;
}

}  // namespace

Result<struct stat> Stat(const std::string& path, Follow follow) {
  struct stat st {};
  if (follow == Follow::links) {
    if (::stat(path.c_str(), &st) != 0) {
      return LastError("stat", path);
    }
  } else if (::lstat(path.c_str(), &st) != 0) {
    return LastError("lstat", path);
  }
  return st;
}

bool Exists(const std::string& path) {
  Result<struct stat> st = Stat(path, Follow::links);
  return st.has_value() || st.error().err == EEXIST;
}

int64_t Filesize(const std::string& path) {
  Result<struct stat> st = Stat(path, Follow::links);
  if (!st) {
    return -1;
  }
  return st->st_size;
}

mode_t GetFileMode(const std::string& path) {
  Result<struct stat> st = Stat(path, Follow::links);
  if (!st) {
    return 0755;
  }
  return st->st_mode & 07777;
}

bool IsLink(const struct stat& entry) { return S_ISLNK(entry.st_mode); }

Status Touch(const std::string& path) {
  Fd fd(retry_eintr([&] {
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  }));
  if (!fd) {
    return LastError("open", path);
  }
  // The file is empty and no data was written, so a late close failure has
  // nothing to lose.
  std::ignore = fd.close(path);
  return {};
}

std::string Getnewfile(const std::string& path) {
  return Getnewfile(path, std::time(nullptr));
}

std::string Getnewfile(const std::string& path, std::time_t when) {
  // Joined to the directory part, not appended to path, so that the result is
  // always a sibling in the same directory, relative paths included.
  return JoinPath(DirPart(path),
                  LastElement(path) + "-" + TimestampDigits(LocalTime(when)));
}

int64_t Gettotal(const std::string& root) {
  Result<struct stat> st = Stat(root, Follow::no);
  if (!st || S_ISLNK(st->st_mode)) {
    return 0;
  }
  if (!S_ISDIR(st->st_mode)) {
    return 1;
  }
  Fd dir(retry_eintr([&] {
    return ::open(root.c_str(),
                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }));
  if (!dir) {
    return 0;
  }
  return CountBelow(std::move(dir));
}

Status CopyFileBytes(int src, int dst, const std::string& shown) {
  if (::ioctl(dst, FICLONE, src) == 0) {
    return {};
  }
  for (;;) {
    const ssize_t n = retry_eintr([&] {
      return ::copy_file_range(src, nullptr, dst, nullptr, size_t{1} << 30, 0);
    });
    if (n == 0) {
      return {};
    }
    if (n < 0) {
      break;
    }
  }
  if (errno != EXDEV && errno != EINVAL && errno != ENOSYS &&
      errno != EOPNOTSUPP) {
    return LastError("copy", shown);
  }
  std::vector<char> buf(size_t{1} << 16);
  for (;;) {
    const ssize_t n =
        retry_eintr([&] { return ::read(src, buf.data(), buf.size()); });
    if (n < 0) {
      return LastError("read", shown);
    }
    if (n == 0) {
      return {};
    }
    if (Status w = WriteAll(
            dst, std::string_view(buf.data(), static_cast<size_t>(n)), shown);
        !w) {
      return w;
    }
  }
}

Result<Fd> OpenRegular(const std::string& path) {
  Fd fd(retry_eintr([&] {
    return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  }));
  if (!fd) {
    return LastError("open", path);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return LastError("stat", path);
  }
  if (!S_ISREG(st.st_mode)) {
    return SysError{EINVAL, "open", path};
  }
  return fd;
}

Result<std::string> ReadLink(const std::string& path) {
  std::string text(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), text.data(), text.size());
    if (n < 0) {
      return LastError("readlink", path);
    }
    if (static_cast<size_t>(n) < text.size()) {
      text.resize(static_cast<size_t>(n));
      return text;
    }
    text.resize(text.size() * 2);
  }
}

std::optional<std::string> LinkTextAt(int dir, const std::string& name,
                                      const struct stat& st) {
  if (!S_ISLNK(st.st_mode)) {
    return std::nullopt;
  }
  std::string text(static_cast<size_t>(st.st_size) + 1, '\0');
  const ssize_t n = ::readlinkat(dir, name.c_str(), text.data(), text.size());
  if (n < 0 || static_cast<size_t>(n) >= text.size()) {
    return std::nullopt;
  }
  text.resize(static_cast<size_t>(n));
  return text;
}

bool EndsWithTempStamp(std::string_view s) {
  if (s.size() < kTempStampLength || s[s.size() - kTempStampLength] != '-') {
    return false;
  }
  for (size_t i = s.size() - kTempStampLength + 1; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') {
      return false;
    }
  }
  return true;
}

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n =
        retry_eintr([&] { return ::write(fd, data.data(), data.size()); });
    if (n < 0) {
      return LastError("write", path);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<size_t> PreadFull(int fd, char* buf, size_t size, off_t offset,
                         const std::string& path) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = retry_eintr([&] {
      return ::pread(fd, buf + got, size - got,
                     offset + static_cast<off_t>(got));
    });
    if (n < 0) {
      return LastError("read", path);
    }
    if (n == 0) {
      break;
    }
    got += static_cast<size_t>(n);
  }
  return got;
}

std::vector<std::string> SplitBlanks(std::string_view s) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < s.size()) {
    i = s.find_first_not_of(" \t", i);
    if (i == std::string_view::npos) {
      break;
    }
    size_t end = std::min(s.find_first_of(" \t", i), s.size());
    words.emplace_back(s.substr(i, end - i));
    i = end;
  }
  return words;
}

}  // namespace apputil
