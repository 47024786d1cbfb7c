// A package's tree, read for its manifest and compared with one.
#include "apputil/package_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "apputil/apputil.h"

namespace apputil {
namespace {

std::string kind_name(EntryKind kind) {
  switch (kind) {
    case EntryKind::dir:
      return "directory";
    case EntryKind::file:
      return "file";
    case EntryKind::link:
      return "link";
    case EntryKind::other:
      break;
  }
  return "special file";
}

std::string below(const std::string& dir, const std::string& name) {
  return dir == "." ? name : dir + "/" + name;
}

class Scanner {
 public:
  explicit Scanner(PackageScan& scan) : scan_(scan) {}

  // Adds what the directory open as fd (named rel) holds, recursively. The
  // listing is closed before the walk goes deeper: a deep tree holds one
  // descriptor for each level.
  void walk(int fd, const std::string& rel) {
    std::vector<std::string> names;
    if (!list(fd, rel, names)) {
      return;
    }
    for (const std::string& name : names) {
      add(fd, rel, name);
    }
  }

  void add(int dir_fd, const std::string& rel, const std::string& name) {
    const std::string path = below(rel, name);
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      fail(path, errno);
      return;
    }
    PackageEntry e;
    e.name = path;
    e.mode = st.st_mode & 07777;
    if (S_ISLNK(st.st_mode)) {
      e.kind = EntryKind::link;
      e.mode = 0;
      if (!read_link(dir_fd, name, e)) {
        return;
      }
    } else if (S_ISDIR(st.st_mode)) {
      e.kind = EntryKind::dir;
      Fd sub(retry_eintr([&] {
        return ::openat(dir_fd, name.c_str(),
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }));
      scan_.entries.push_back(e);
      if (!sub) {
        fail(path, errno);
        return;
      }
      walk(sub.get(), path);
      return;
    } else if (S_ISREG(st.st_mode)) {
      e.kind = EntryKind::file;
      if (!digest(dir_fd, name, e)) {
        return;
      }
    } else {
      e.kind = EntryKind::other;
    }
    scan_.entries.push_back(std::move(e));
  }

  void fail(const std::string& path, int err) {
    scan_.failures.push_back(EncodeName(path) + ": " + ErrorReason(err));
  }

 private:
  // The names in the directory open as fd, but for "." and "..", and for
  // the manifest and its signature at the top.
  bool list(int fd, const std::string& rel, std::vector<std::string>& names) {
    Dir dir(Fd(::dup(fd)));
    if (!dir) {
      fail(rel, errno);
      return false;
    }
    errno = 0;
    while (const dirent* e = ::readdir(dir.get())) {
      std::string name = e->d_name;
      if (name == "." || name == ".." ||
          (rel == "." && (name == kManifestName || name == kSignatureName))) {
        continue;
      }
      names.push_back(std::move(name));
    }
    if (errno != 0) {
      fail(rel, errno);
    }
    return true;
  }

  bool read_link(int dir_fd, const std::string& name, PackageEntry& e) {
    std::string buf(4096, '\0');
    for (;;) {
      ssize_t n = ::readlinkat(dir_fd, name.c_str(), buf.data(), buf.size());
      if (n < 0) {
        fail(e.name, errno);
        return false;
      }
      if (static_cast<size_t>(n) < buf.size()) {
        e.link.assign(buf.data(), static_cast<size_t>(n));
        return true;
      }
      buf.resize(buf.size() * 2);
    }
  }

  // The file's size and digest from what was opened: the entry is the file
  // that was read, whatever its name pointed to when it was examined.
  bool digest(int dir_fd, const std::string& name, PackageEntry& e) {
    Fd fd(retry_eintr([&] {
      return ::openat(dir_fd, name.c_str(),
                      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    }));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
      fail(e.name, errno);
      return false;
    }
    if (!S_ISREG(st.st_mode)) {
      fail(e.name, EINVAL);
      return false;
    }
    auto sha = Sha256OfFile(fd.get(), e.name);
    if (!sha) {
      fail(e.name, sha.error().err);
      return false;
    }
    e.mode = st.st_mode & 07777;
    e.size = st.st_size;
    e.sha256 = std::move(*sha);
    return true;
  }

  PackageScan& scan_;
};

void compare_entry(const PackageEntry& s, const PackageEntry& f,
                   std::vector<std::string>& out) {
  const std::string name = EncodeName(s.name);
  if (s.kind != f.kind) {
    out.push_back(name + ": a " + kind_name(f.kind) + ", sealed as a " +
                  kind_name(s.kind));
    return;
  }
  if (s.kind != EntryKind::link && s.mode != f.mode) {
    out.push_back(name + ": mode " + FormatMode(f.mode) + ", sealed " +
                  FormatMode(s.mode));
  }
  if (s.kind == EntryKind::file && s.size != f.size) {
    out.push_back(name + ": size " + std::to_string(f.size) + ", sealed " +
                  std::to_string(s.size));
  } else if (s.kind == EntryKind::file && s.sha256 != f.sha256) {
    out.push_back(name + ": content differs (SHA-256 " + f.sha256 +
                  ", sealed " + s.sha256 + ")");
  }
  if (s.kind == EntryKind::link && s.link != f.link) {
    out.push_back(name + ": link text " + EncodeName(f.link) + ", sealed " +
                  EncodeName(s.link));
  }
}

}  // namespace

Result<PackageScan> ScanPackageTree(const std::string& top) {
  Fd fd(retry_eintr([&] {
    return ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    return LastError("open", top);
  }
  PackageScan scan;
  PackageEntry root;
  root.name = ".";
  root.kind = EntryKind::dir;
  root.mode = st.st_mode & 07777;
  scan.entries.push_back(root);
  Scanner(scan).walk(fd.get(), ".");
  std::sort(scan.entries.begin(), scan.entries.end(), ManifestOrder);
  return scan;
}

std::vector<std::string> CompareToManifest(
    const std::vector<PackageEntry>& sealed,
    const std::vector<PackageEntry>& found) {
  std::vector<std::string> out;
  size_t i = 0;
  size_t j = 0;
  while (i < sealed.size() || j < found.size()) {
    if (j == found.size() ||
        (i < sealed.size() && ManifestOrder(sealed[i], found[j]))) {
      out.push_back("missing " + EncodeName(sealed[i++].name));
    } else if (i == sealed.size() || ManifestOrder(found[j], sealed[i])) {
      out.push_back("added " + EncodeName(found[j++].name));
    } else {
      compare_entry(sealed[i++], found[j++], out);
    }
  }
  return out;
}

}  // namespace apputil
