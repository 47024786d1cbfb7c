/*
 * Wraps POSIX file calls so that callers learn of failure from the result: an empty optional,
 * false, an invalid Fd or a list of "path: reason" strings. Walk and Remove list a directory with
 * ListNames, then recurse through descriptors opened by OpenDirAt, passing a growing path along
 * for reports. A failure on one entry is added to a shared list and its siblings are still
 * handled.
 */
#include "system/host_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <tuple>

namespace systest {
namespace {

using apputil::Fd;
using apputil::retry_eintr;

std::string Reason(int err) { return std::strerror(err); }

// The names in the directory dir_fd, "." and ".." left out; nothing when it
// cannot be listed. The listing goes through a copy of the descriptor, so
// dir_fd stays open and usable.
std::optional<std::vector<std::string>> ListNames(int dir_fd) {
  Fd list(fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  // When fdopendir fails it does not take the descriptor, so list still owns the copy and closes
  // it on return.
  DIR* d = list ? fdopendir(list.get()) : nullptr;
  if (d == nullptr) {
    return std::nullopt;
  }
  list.release();  // closedir closes it
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      names.emplace_back(e->d_name);
    }
  }
  closedir(d);
  return names;
}

// Here rel is "" for the starting directory and "/a/b" further down, so appending "/" + name
// yields "/a", then "/a/b". Each level keeps its descriptor open until its subtree is done.
void Walk(int dir_fd, const std::string& rel,
          const std::function<void(const std::string&, const struct stat&)>&
              visit,
          std::vector<std::string>& failures) {
  auto names = ListNames(dir_fd);
  if (!names) {
    failures.push_back((rel.empty() ? "/" : rel) + ": " + Reason(errno));
    return;
  }
  for (const std::string& name : *names) {
    const std::string path = rel + "/" + name;
    struct stat st {};
    if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      failures.push_back(path + ": " + Reason(errno));
      continue;
    }
    // Comes before the open below, so a directory that cannot be entered is still visited. A link
    // to a directory has link status and is not entered.
    visit(path, st);
    if (S_ISDIR(st.st_mode)) {
      Fd sub = OpenDirAt(dir_fd, name);
      if (!sub) {
        failures.push_back(path + ": " + Reason(errno));
        continue;
      }
      Walk(sub.get(), path, visit, failures);
    }
  }
}

void Remove(int dir_fd, const std::string& name, const std::string& rel,
            dev_t dev, std::vector<std::string>& failures) {
  struct stat st {};
  if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) {
      failures.push_back(rel + ": " + Reason(errno));
    }
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    if (unlinkat(dir_fd, name.c_str(), 0) != 0) {
      failures.push_back(rel + ": " + Reason(errno));
    }
    return;
  }
  // A file system mounted below the tree is someone else's: it is left
  // alone, and so is the directory it is mounted on.
  if (st.st_dev != dev) {
    failures.push_back(rel + ": another file system");
    return;
  }
  Fd sub = OpenDirAt(dir_fd, name);
  auto names = sub ? ListNames(sub.get()) : std::nullopt;
  if (!names) {
    failures.push_back(rel + ": " + Reason(errno));
    return;
  }
  // The names were all collected before the first removal, so deleting entries cannot disturb the
  // listing.
  for (const std::string& child : *names) {
    Remove(sub.get(), child, rel + "/" + child, dev, failures);
  }
  // Works only on an empty directory: if a/b/c cannot be removed, a/b and a are reported too, each
  // as not empty.
  if (unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0) {
    failures.push_back(rel + ": " + Reason(errno));
  }
}

}  // namespace

std::optional<std::string> ReadToEnd(int fd) {
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = retry_eintr([&] { return read(fd, buf, sizeof buf); });
    if (n < 0) {
      return std::nullopt;
    }
    if (n == 0) {
      return data;
    }
    data.append(buf, static_cast<size_t>(n));
  }
}

bool WriteAll(int fd, std::string_view data) {
  size_t done = 0;
  // A write may take only part: of 10 bytes, if 4 go out, the next call offers the 6 from offset
  // 4. Empty data succeeds without a write.
  while (done < data.size()) {
    ssize_t n = retry_eintr(
        [&] { return write(fd, data.data() + done, data.size() - done); });
    if (n < 0) {
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

std::optional<std::string> ReadFile(const std::string& path) {
  Fd fd(retry_eintr([&] { return open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd) {
    return std::nullopt;
  }
  return ReadToEnd(fd.get());
}

std::optional<std::string> ReadRegularAt(int dir_fd, const std::string& name) {
  Fd fd(retry_eintr([&] {
    return openat(dir_fd, name.c_str(),
                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  }));
  struct stat st {};
  // The type is checked on the open descriptor, so the file examined is the one read, even if the
  // name is replaced meanwhile.
  if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  return ReadToEnd(fd.get());
}

std::optional<std::string> ReadLinkAt(int dir_fd, const std::string& name) {
  char text[4096];
  ssize_t n = readlinkat(dir_fd, name.c_str(), text, sizeof text);
  if (n < 0) {
    return std::nullopt;
  }
  // readlinkat adds no terminating zero; the length must come from n.
  return std::string(text, static_cast<size_t>(n));
}

Fd OpenDirAt(int dir_fd, const std::string& name) {
  return Fd(retry_eintr([&] {
    return openat(dir_fd, name.c_str(),
                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }));
}

Fd OpenDirs(const std::string& root, const std::string& rel, Create create) {
  // Links in root are followed; only the elements below it are opened without following.
  Fd dir(retry_eintr(
      [&] { return open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  size_t start = 0;
  while (dir && start < rel.size()) {
    // With no slash left, find returns npos, the largest size_t, and min turns it into the end.
    // For "a/b" the names are "a" (start becomes 2) and "b" (start becomes 4, ending the loop).
    size_t slash = std::min(rel.find('/', start), rel.size());
    std::string name = rel.substr(start, slash - start);
    start = slash + 1;
    if (name.empty()) {
      continue;
    }
    if (create == Create::missing) {
      std::ignore = mkdirat(dir.get(), name.c_str(), 0755);  // may exist
    }
    // Decides whether the element is usable, whatever mkdirat returned: a plain file or a link
    // there yields an invalid Fd and ends the loop.
    dir = OpenDirAt(dir.get(), name);
  }
  return dir;
}

std::pair<std::string, std::string> SplitPath(const std::string& path) {
  // The path must begin with "/". For "/a/b/c" slash is 4 and three characters from 1 give "a/b";
  // for "/c" slash - 1 would wrap around and return "c" as the directory, hence the zero.
  size_t slash = path.rfind('/');
  return {path.substr(1, slash == 0 ? 0 : slash - 1), path.substr(slash + 1)};
}

std::vector<std::string> WalkTree(
    int dir_fd,
    const std::function<void(const std::string&, const struct stat&)>& visit) {
  std::vector<std::string> failures;
  Walk(dir_fd, "", visit, failures);
  return failures;
}

std::vector<std::string> RemoveTreeAt(int dir_fd, const std::string& name) {
  std::vector<std::string> failures;
  struct stat st {};
  if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // The entry's own device is the reference, so only directories below it can count as another
    // file system.
    Remove(dir_fd, name, name, st.st_dev, failures);
  } else if (errno != ENOENT) {
    failures.push_back(name + ": " + Reason(errno));
  }
  return failures;
}

}  // namespace systest
