// A package's tree, read for its manifest and compared with one.
#include "apputil/package_tree.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "apputil/apputil.h"
#include "apputil/trust.h"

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

// Opens rel below the directory top_fd with flags, following no link on
// the way nor at the end, and never leaving top.
Fd open_below(int top_fd, const std::string& rel, int flags) {
  flags |= O_RDONLY | O_NOFOLLOW | O_CLOEXEC;
  open_how how{};
  how.flags = static_cast<uint64_t>(flags);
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
  return Fd(retry_eintr(
      [&] { return ::openat(dir.get(), rel.c_str() + at, flags); }));
}

// What is left to examine, named from the top: a directory to open and
// list, or regular files of a directory to read, the directory reached
// anew and held while they are.
struct Task {
  std::string name;
  bool dir = false;
  // For files: their names in the directory name, and the directory as its
  // listing found it, which the one reached anew must be.
  std::vector<std::string> files;
  dev_t device = 0;
  ino_t inode = 0;
};

Task dir_task(std::string name) {
  Task task;
  task.name = std::move(name);
  task.dir = true;
  return task;
}

// The most files of a directory that one task reads: enough that their
// directory is reached once for many, few enough that the files of one
// directory still spread over the threads.
constexpr size_t kFilesPerTask = 16;

// The scan of a tree on several threads. Every task reaches its entry (a
// file's: its directory, then the file in it) from the top (open_below)
// and takes what the entry is, its mode and its size from what it opened,
// so that each entry is the file that was examined and read, whatever stood
// at its name before. A directory's task adds
// its entry, and the tasks of what it holds; the walk holds no descriptor
// but the top's and the ones its tasks are using.
// The most tasks a thread takes at once.
constexpr size_t kMostTaken = 64;

class Scanner {
 public:
  Scanner(int top_fd, PackageScan& scan) : top_fd_(top_fd), scan_(scan) {}

  // Runs every task, from the top's listing on, on up to threads threads
  // (the calling one among them).
  void run(unsigned threads) {
    threads_ = threads;
    todo_.push_back(dir_task("."));
    std::vector<std::thread> helpers;
    for (unsigned n = 1; n < threads; ++n) {
      try {
        helpers.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;  // no more threads to be had: those there do the rest
      }
    }
    work();
    for (std::thread& t : helpers) {
      t.join();
    }
  }

 private:
  // What one task found.
  struct Found {
    std::vector<PackageEntry> entries;
    std::vector<std::string> failures;
    std::vector<std::string> open_to_others;
    std::vector<Task> tasks;
    void fail(const std::string& name, int err) {
      failures.push_back(EncodeName(name) + ": " + ErrorReason(err));
    }
    void note_trust(const std::string& name, const struct stat& st,
                    uid_t user) {
      if (const char* why =
              UntrustedPackagePart(st, user, PackagePart::package)) {
        open_to_others.push_back(EncodeName(name) + " " + why);
      }
    }
  };

  // Takes tasks until none is left and no task that could make more is
  // running.
  void work() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      changed_.wait(hold, [&] { return !todo_.empty() || running_ == 0; });
      if (todo_.empty()) {
        changed_.notify_all();
        return;
      }
      // A share of what waits, so that the lock is taken seldom and every
      // thread still finds work.
      const size_t take = std::clamp<size_t>(
          todo_.size() / (2 * threads_), 1, kMostTaken);
      std::vector<Task> tasks(std::make_move_iterator(todo_.end() - take),
                              std::make_move_iterator(todo_.end()));
      todo_.resize(todo_.size() - take);
      ++running_;
      hold.unlock();
      Found found;
      for (const Task& task : tasks) {
        if (task.dir) {
          list_dir(task.name, found);
        } else {
          read_files(task, found);
        }
      }
      hold.lock();
      --running_;
      for (PackageEntry& e : found.entries) {
        scan_.entries.push_back(std::move(e));
      }
      for (std::string& f : found.failures) {
        scan_.failures.push_back(std::move(f));
      }
      for (std::string& o : found.open_to_others) {
        scan_.open_to_others.push_back(std::move(o));
      }
      for (Task& t : found.tasks) {
        todo_.push_back(std::move(t));
      }
      // Those waiting wake for new tasks, or for the end.
      if (!found.tasks.empty() || (running_ == 0 && todo_.empty())) {
        changed_.notify_all();
      }
    }
  }

  void list_dir(const std::string& name, Found& found) {
    Fd fd = name == "." ? Fd(::dup(top_fd_))
                        : open_below(top_fd_, name, O_DIRECTORY);
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
      found.fail(name, errno);
      return;
    }
    found.note_trust(name, st, user_);
    if (name != ".") {
      PackageEntry e;
      e.name = name;
      e.kind = EntryKind::dir;
      e.mode = st.st_mode & 07777;
      found.entries.push_back(std::move(e));
    }
    Dir dir(std::move(fd));
    std::vector<std::pair<ino_t, std::string>> regular;
    errno = 0;
    while (const dirent* d = ::readdir(dir.get())) {
      const std::string_view child = d->d_name;
      if (child == "." || child == ".." ||
          (name == "." && (child == kManifestName || child == kSignatureName))) {
        continue;
      }
      add(dir.fd(), name, d, regular, found);
      errno = 0;
    }
    if (errno != 0) {
      found.fail(name, errno);
    }
    // In the order of their inodes, which a file system lays out near one
    // another, with their data: a cold disk reads them with fewer seeks.
    std::sort(regular.begin(), regular.end());
    for (size_t at = 0; at < regular.size(); at += kFilesPerTask) {
      Task files;
      files.name = name;
      files.device = st.st_dev;
      files.inode = st.st_ino;
      for (size_t i = at; i < std::min(regular.size(), at + kFilesPerTask);
           ++i) {
        files.files.push_back(std::move(regular[i].second));
      }
      found.tasks.push_back(std::move(files));
    }
  }

  // The entry that the listing of the directory dir_fd, dir_name, gave as
  // d: a task for a directory, a file to read for a file, the entry itself
  // for what needs no reading. Only an entry whose type the listing did not
  // give is examined here.
  static void add(int dir_fd, const std::string& dir_name, const dirent* d,
                  std::vector<std::pair<ino_t, std::string>>& regular,
                  Found& found) {
    std::string name = below(dir_name, d->d_name);
    unsigned char type = d->d_type;
    struct stat st {};
    if (type == DT_UNKNOWN || (type != DT_DIR && type != DT_REG &&
                               type != DT_LNK)) {
      if (::fstatat(dir_fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        found.fail(name, errno);
        return;
      }
      type = IFTODT(st.st_mode);
    }
    if (type == DT_DIR) {
      found.tasks.push_back(dir_task(std::move(name)));
      return;
    }
    if (type == DT_REG) {
      regular.emplace_back(d->d_ino, d->d_name);
      return;
    }
    PackageEntry e;
    e.name = std::move(name);
    if (type == DT_LNK) {
      e.kind = EntryKind::link;
      if (!read_link(dir_fd, d->d_name, e)) {
        found.fail(e.name, errno);
        return;
      }
    } else {
      e.kind = EntryKind::other;
      e.mode = st.st_mode & 07777;
    }
    found.entries.push_back(std::move(e));
  }

  static bool read_link(int dir_fd, const char* name, PackageEntry& e) {
    std::string buf(4096, '\0');
    for (;;) {
      ssize_t n = ::readlinkat(dir_fd, name, buf.data(), buf.size());
      if (n < 0) {
        return false;
      }
      if (static_cast<size_t>(n) < buf.size()) {
        e.link.assign(buf.data(), static_cast<size_t>(n));
        return true;
      }
      buf.resize(buf.size() * 2);
    }
  }

  // The files of a task, each read through their directory reached anew;
  // one that is not the directory listed fails them all.
  void read_files(const Task& task, Found& found) {
    Fd dir = task.name == "." ? Fd(::dup(top_fd_))
                              : open_below(top_fd_, task.name, O_DIRECTORY);
    struct stat st {};
    int err = 0;
    if (!dir || ::fstat(dir.get(), &st) != 0) {
      err = errno;
    } else if (st.st_dev != task.device || st.st_ino != task.inode) {
      err = ESTALE;  // another directory stands at its name now
    }
    for (const std::string& file : task.files) {
      if (err != 0) {
        found.fail(below(task.name, file), err);
      } else {
        read_file(dir.get(), task.name, file, found);
      }
    }
  }

  // The file's digest, mode and size, from what was opened; a FIFO put in
  // its place is not waited on, nor a link followed.
  void read_file(int dir_fd, const std::string& dir_name,
                 const std::string& file, Found& found) {
    const std::string name = below(dir_name, file);
    Fd fd(retry_eintr([&] {
      return ::openat(dir_fd, file.c_str(),
                      O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    }));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
      found.fail(name, errno);
      return;
    }
    if (!S_ISREG(st.st_mode)) {
      found.fail(name, EINVAL);
      return;
    }
    auto sha = Sha256OfFile(fd.get(), name, st.st_size);
    if (!sha) {
      found.fail(name, sha.error().err);
      return;
    }
    found.note_trust(name, st, user_);
    PackageEntry e;
    e.name = name;
    e.kind = EntryKind::file;
    e.mode = st.st_mode & 07777;
    e.size = st.st_size;
    e.sha256 = std::move(*sha);
    found.entries.push_back(std::move(e));
  }

  const int top_fd_;
  const uid_t user_ = ::geteuid();
  PackageScan& scan_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Task> todo_;
  int running_ = 0;
  size_t threads_ = 1;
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

Result<PackageScan> ScanPackageTree(const std::string& top, unsigned threads) {
  Fd fd(retry_eintr([&] {
    return ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    const int err = errno;
    if (::lstat(top.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return SysError(err, "open", top,
                      "a symbolic link, which a sealed package's top is not "
                      "read through: name the directory it leads to");
    }
    return SysError(err, "open", top);
  }
  PackageScan scan;
  PackageEntry root;
  root.name = ".";
  root.kind = EntryKind::dir;
  root.mode = st.st_mode & 07777;
  scan.entries.push_back(root);
  Scanner(fd.get(), scan).run(std::max(threads, 1u));
  std::sort(scan.entries.begin(), scan.entries.end(), ManifestOrder);
  std::sort(scan.failures.begin(), scan.failures.end());
  std::sort(scan.open_to_others.begin(), scan.open_to_others.end());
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
