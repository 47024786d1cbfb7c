// A package's tree, read for its manifest and compared with one.
#include "apputil/package_tree.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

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

// A regular file the walk found, to be read for its digest: its entry, and
// what the reading found: the digest, or the error that stopped it.
struct FileJob {
  size_t entry = 0;
  std::string sha256;
  int err = 0;
};

// A name a directory listed, with the type the listing gave (DT_UNKNOWN
// when the file system tells none).
struct Listed {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};

class Scanner {
 public:
  explicit Scanner(PackageScan& scan) : scan_(scan) {}

  std::vector<FileJob>& files() { return files_; }

  // Adds what the directory open as fd (named rel) holds, recursively. The
  // listing is closed before the walk goes deeper: a deep tree holds one
  // descriptor for each level.
  void walk(int fd, const std::string& rel) {
    std::vector<Listed> names;
    if (!list(fd, rel, names)) {
      return;
    }
    for (const Listed& listed : names) {
      add(fd, rel, listed);
    }
  }

  // The walk itself examines no file: what a file is, its mode and its
  // size come from what the reading opens, on the reading's thread. Only
  // an entry whose type the listing did not give is examined here.
  void add(int dir_fd, const std::string& rel, const Listed& listed) {
    const std::string& name = listed.name;
    PackageEntry e;
    e.name = below(rel, name);
    unsigned char type = listed.type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        fail(e.name, errno);
        return;
      }
      type = IFTODT(st.st_mode);
      e.mode = st.st_mode & 07777;
    }
    if (type == DT_LNK) {
      e.kind = EntryKind::link;
      e.mode = 0;
      if (!read_link(dir_fd, name, e)) {
        return;
      }
    } else if (type == DT_DIR) {
      add_dir(dir_fd, name, std::move(e));
      return;
    } else if (type == DT_REG) {
      // Read later, perhaps on another thread, from the top.
      e.kind = EntryKind::file;
      FileJob job;
      job.entry = scan_.entries.size();
      files_.push_back(std::move(job));
    } else {
      e.kind = EntryKind::other;
      struct stat st {};
      if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        e.mode = st.st_mode & 07777;
      }
    }
    scan_.entries.push_back(std::move(e));
  }

  void fail(const std::string& path, int err) {
    scan_.failures.push_back(EncodeName(path) + ": " + ErrorReason(err));
  }

 private:
  // The names in the directory open as fd, but for "." and "..", and for
  // the manifest and its signature at the top.
  bool list(int fd, const std::string& rel, std::vector<Listed>& names) {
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
      names.push_back(Listed{std::move(name), e->d_type});
    }
    if (errno != 0) {
      fail(rel, errno);
    }
    return true;
  }

  // The directory's entry, its mode from what was opened, and what it holds.
  void add_dir(int dir_fd, const std::string& name, PackageEntry e) {
    e.kind = EntryKind::dir;
    Fd sub(retry_eintr([&] {
      return ::openat(dir_fd, name.c_str(),
                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }));
    struct stat st {};
    if (!sub || ::fstat(sub.get(), &st) != 0) {
      fail(e.name, errno);
      return;
    }
    e.mode = st.st_mode & 07777;
    const std::string path = e.name;
    scan_.entries.push_back(std::move(e));
    walk(sub.get(), path);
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

  PackageScan& scan_;
  std::vector<FileJob> files_;
};

// Opens the file at rel below the directory top_fd, following no link on
// the way nor at the end, and never leaving top.
Fd open_below(int top_fd, const std::string& rel) {
  open_how how{};
  how.flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(retry_eintr([&] {
    return ::syscall(SYS_openat2, top_fd, rel.c_str(), &how, sizeof how);
  }));
  if (fd >= 0 ||
      (errno != ENOSYS && errno != EPERM && errno != ENAMETOOLONG)) {
    return Fd(fd);
  }
  // A kernel without openat2, or a name longer than a path may be: one
  // element at a time.
  Fd dir(::dup(top_fd));
  size_t at = 0;
  for (size_t slash; dir && (slash = rel.find('/', at)) != std::string::npos;
       at = slash + 1) {
    const std::string element = rel.substr(at, slash - at);
    dir = Fd(retry_eintr([&] {
      return ::openat(dir.get(), element.c_str(),
                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }));
  }
  if (!dir) {
    return dir;
  }
  return Fd(retry_eintr([&] {
    return ::openat(dir.get(), rel.c_str() + at,
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  }));
}

// The digest, mode and size of the job's file, from what was opened: the
// entry is the file that was read, whatever stood at its name before.
void hash_file(int top_fd, PackageEntry& e, FileJob& job) {
  Fd fd = open_below(top_fd, e.name);
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    job.err = errno;
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    job.err = EINVAL;
    return;
  }
  auto sha = Sha256OfFile(fd.get(), e.name);
  if (!sha) {
    job.err = sha.error().err;
    return;
  }
  e.mode = st.st_mode & 07777;
  e.size = st.st_size;
  job.sha256 = std::move(*sha);
}

// Reads every job's file, on up to threads threads taking the next job in
// turn; each job writes only its own entry and result.
void hash_files(int top_fd, std::vector<PackageEntry>& entries,
                std::vector<FileJob>& jobs, unsigned threads) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < jobs.size();) {
      hash_file(top_fd, entries[jobs[i].entry], jobs[i]);
    }
  };
  std::vector<std::thread> helpers;
  const size_t wanted = std::min<size_t>(threads, jobs.size() / 8 + 1);
  for (size_t n = 1; n < wanted; ++n) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no more threads to be had: those there do the rest
    }
  }
  work();
  for (std::thread& t : helpers) {
    t.join();
  }
}

// The digests into the entries; the entries whose file could not be read
// go to the failures instead.
void settle_files(PackageScan& scan, std::vector<FileJob>& jobs) {
  std::vector<bool> failed(scan.entries.size(), false);
  for (FileJob& job : jobs) {
    PackageEntry& e = scan.entries[job.entry];
    if (job.err != 0) {
      failed[job.entry] = true;
      scan.failures.push_back(EncodeName(e.name) + ": " +
                              ErrorReason(job.err));
    } else {
      e.sha256 = std::move(job.sha256);
    }
  }
  size_t kept = 0;
  for (size_t i = 0; i < scan.entries.size(); ++i) {
    if (!failed[i]) {
      if (kept != i) {
        scan.entries[kept] = std::move(scan.entries[i]);
      }
      ++kept;
    }
  }
  scan.entries.resize(kept);
}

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

Result<PackageScan> ScanPackageTree(const std::string& top, unsigned threads) {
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
  Scanner scanner(scan);
  scanner.walk(fd.get(), ".");
  hash_files(fd.get(), scan.entries, scanner.files(), std::max(threads, 1u));
  settle_files(scan, scanner.files());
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
