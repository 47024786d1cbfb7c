// cut_fs: a FUSE file system for the power-cut tests. It passes everything
// through to a backing directory, but what is written to a file stays "in
// the cache" until that file is flushed (fsync or fdatasync): on the cut the
// content of every file not flushed since it was changed goes back to what it
// was at its last flush (nothing, for a file made since), as a machine losing
// its power keeps of the file contents. Names and status (create, mkdir,
// rename, link, unlink, chmod, chown, utimens) reach the backing directory at
// once and survive, as a journaling file system keeps them.
//
//   cut_fs BACKING MOUNTPOINT COUNT_FILE [CUT_AT]
//
// Every change (each call that writes, makes, removes, renames or flushes)
// is counted; the count is written to COUNT_FILE when the file system is
// unmounted. With CUT_AT, the CUT_AT-th change is not made: the power goes
// there. CUT_AT may also be "K:PATTERN": the K-th change whose line (as the
// trace below writes it, without the number) matches the fnmatch(3) PATTERN,
// a point that the order of a run's threads does not move. The unflushed
// contents are dropped at once, COUNT_FILE says "cut",
// and every later call fails with EIO until the file system is unmounted
// (the reboot). It runs in the foreground, one request at a time;
// CUT_FS_DEBUG in its environment turns on libfuse's debug output.
// CUT_FS_TRACE=FILE writes a line per change to FILE, "N OP PATH" (a rename
// and a link add the second path; the cut change is the last line), so that
// a test can tell which step of a run each change belongs to.
//
// The kernel does not pass syncfs on to a FUSE server: a program that wants
// its files on the disk here must flush them one by one. The installer does
// so on a file system whose syncfs does not reach its storage, so that this
// file system tells what a file system with syncfs keeps of the same run.
#define FUSE_USE_VERSION 35

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

struct CutFs {
  int root = -1;
  std::string count_file;
  long cut_at = 0;          // 0: never
  std::string cut_pattern;  // with cut_at: the cut_at-th change it matches
  long matches = 0;
  long changes = 0;
  bool off = false;
  // By inode: a descriptor of each file changed since its last flush, and
  // its content then.
  struct Held {
    int fd = -1;
    std::string flushed;
  };
  std::map<ino_t, Held> held;
  FILE* trace = nullptr;
};

CutFs fs;

// The backing path of a FUSE path, relative to the backing root.
std::string rel(const char* path) {
  return path[1] == '\0' ? std::string(".") : std::string(path + 1);
}

int fail() { return -errno; }

void write_count(const std::string& text) {
  FILE* f = std::fopen(fs.count_file.c_str(), "w");
  if (f != nullptr) {
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
}

// The power goes: every file changed since its last flush gets back the
// content it had then.
void drop_unflushed() {
  for (auto& [ino, h] : fs.held) {
    if (ftruncate(h.fd, 0) == 0) {
      for (size_t done = 0; done < h.flushed.size();) {
        const ssize_t n =
            pwrite(h.fd, h.flushed.data() + done, h.flushed.size() - done,
                   static_cast<off_t>(done));
        if (n <= 0) {
          break;
        }
        done += static_cast<size_t>(n);
      }
    }
    close(h.fd);
  }
  fs.held.clear();
}

// Counts a change about to be made, op on path (and to); false when the
// power is off (then or before): the change is not made.
bool change(const char* op, const char* path, const char* to = nullptr) {
  if (fs.off) {
    return false;
  }
  ++fs.changes;
  std::string line = std::string(op) + " " + path;
  if (to != nullptr) {
    line += std::string(" ") + to;
  }
  if (fs.trace != nullptr) {
    std::fprintf(fs.trace, "%ld %s\n", fs.changes, line.c_str());
  }
  if (!fs.cut_pattern.empty() &&
      fnmatch(fs.cut_pattern.c_str(), line.c_str(), 0) == 0) {
    ++fs.matches;
  }
  const long reached = fs.cut_pattern.empty() ? fs.changes : fs.matches;
  if (fs.cut_at > 0 && reached >= fs.cut_at) {
    drop_unflushed();
    fs.off = true;
    if (fs.trace != nullptr) {
      std::fflush(fs.trace);
    }
    write_count("cut\n");
    return false;
  }
  return true;
}

#define CHANGE(...)             \
  do {                          \
    if (!change(__VA_ARGS__)) { \
      return -EIO;              \
    }                           \
  } while (false)

#define READ()     \
  do {             \
    if (fs.off) {  \
      return -EIO; \
    }              \
  } while (false)

// Before the file open as fd changes: its content as last flushed is noted
// (empty for a file just made), unless it already is.
int hold(int fd, bool made) {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    return fail();
  }
  if (fs.held.count(st.st_ino) != 0) {
    return 0;
  }
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  CutFs::Held h;
  h.fd = open(self.c_str(), O_RDWR | O_CLOEXEC);
  if (h.fd < 0) {
    return fail();
  }
  if (!made) {
    char buf[1 << 16];
    for (off_t at = 0;;) {
      const ssize_t n = pread(h.fd, buf, sizeof buf, at);
      if (n < 0) {
        const int err = errno;
        close(h.fd);
        return -err;
      }
      if (n == 0) {
        break;
      }
      h.flushed.append(buf, static_cast<size_t>(n));
      at += n;
    }
  }
  fs.held.emplace(st.st_ino, std::move(h));
  return 0;
}

// A flush of the file open as fd: its content is on the disk.
void flushed(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    return;
  }
  auto it = fs.held.find(st.st_ino);
  if (it != fs.held.end()) {
    close(it->second.fd);
    fs.held.erase(it);
  }
}

void* cut_init(fuse_conn_info* conn, fuse_config* cfg) {
  conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
  cfg->use_ino = 1;
  cfg->hard_remove = 1;
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  return nullptr;
}

void cut_destroy(void*) {
  if (fs.trace != nullptr) {
    std::fclose(fs.trace);
    fs.trace = nullptr;
  }
  if (!fs.off) {
    write_count(std::to_string(fs.changes) + "\n");
  }
}

int cut_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  READ();
  const int r = fi != nullptr ? fstat(static_cast<int>(fi->fh), st)
                              : fstatat(fs.root, rel(path).c_str(), st,
                                        AT_SYMLINK_NOFOLLOW);
  return r == 0 ? 0 : fail();
}

int cut_readlink(const char* path, char* buf, size_t size) {
  READ();
  const ssize_t n = readlinkat(fs.root, rel(path).c_str(), buf, size - 1);
  if (n < 0) {
    return fail();
  }
  buf[n] = '\0';
  return 0;
}

int cut_mknod(const char* path, mode_t mode, dev_t rdev) {
  CHANGE("mknod", path);
  return mknodat(fs.root, rel(path).c_str(), mode, rdev) == 0 ? 0 : fail();
}

int cut_mkdir(const char* path, mode_t mode) {
  CHANGE("mkdir", path);
  return mkdirat(fs.root, rel(path).c_str(), mode) == 0 ? 0 : fail();
}

int cut_unlink(const char* path) {
  CHANGE("unlink", path);
  return unlinkat(fs.root, rel(path).c_str(), 0) == 0 ? 0 : fail();
}

int cut_rmdir(const char* path) {
  CHANGE("rmdir", path);
  return unlinkat(fs.root, rel(path).c_str(), AT_REMOVEDIR) == 0 ? 0 : fail();
}

int cut_symlink(const char* text, const char* path) {
  CHANGE("symlink", path);
  return symlinkat(text, fs.root, rel(path).c_str()) == 0 ? 0 : fail();
}

int cut_rename(const char* from, const char* to, unsigned int flags) {
  CHANGE("rename", from, to);
  return renameat2(fs.root, rel(from).c_str(), fs.root, rel(to).c_str(),
                   flags) == 0
             ? 0
             : fail();
}

int cut_link(const char* from, const char* to) {
  CHANGE("link", from, to);
  return linkat(fs.root, rel(from).c_str(), fs.root, rel(to).c_str(), 0) == 0
             ? 0
             : fail();
}

int cut_chmod(const char* path, mode_t mode, fuse_file_info* fi) {
  CHANGE("chmod", path);
  const int r = fi != nullptr ? fchmod(static_cast<int>(fi->fh), mode)
                              : fchmodat(fs.root, rel(path).c_str(), mode, 0);
  return r == 0 ? 0 : fail();
}

int cut_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
  CHANGE("chown", path);
  const int r = fi != nullptr ? fchown(static_cast<int>(fi->fh), uid, gid)
                              : fchownat(fs.root, rel(path).c_str(), uid, gid,
                                         AT_SYMLINK_NOFOLLOW);
  return r == 0 ? 0 : fail();
}

int cut_utimens(const char* path, const struct timespec tv[2],
                fuse_file_info* fi) {
  CHANGE("utimens", path);
  const int r = fi != nullptr ? futimens(static_cast<int>(fi->fh), tv)
                              : utimensat(fs.root, rel(path).c_str(), tv,
                                          AT_SYMLINK_NOFOLLOW);
  return r == 0 ? 0 : fail();
}

// Opens path as the backing file, held when flags change its content.
int open_backing(const char* path, int flags, mode_t mode, bool made,
                 fuse_file_info* fi) {
  const bool trunc = (flags & O_TRUNC) != 0;
  const int fd =
      openat(fs.root, rel(path).c_str(), (flags & ~O_TRUNC) | O_CLOEXEC, mode);
  if (fd < 0) {
    return fail();
  }
  if (made || trunc) {
    if (const int held = hold(fd, made); held != 0) {
      close(fd);
      return held;
    }
  }
  if (trunc && ftruncate(fd, 0) != 0) {
    const int err = errno;
    close(fd);
    return -err;
  }
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

int cut_open(const char* path, fuse_file_info* fi) {
  if ((fi->flags & O_TRUNC) != 0) {
    CHANGE("truncate", path);
  } else {
    READ();
  }
  return open_backing(path, fi->flags, 0, false, fi);
}

int cut_create(const char* path, mode_t mode, fuse_file_info* fi) {
  CHANGE("create", path);
  struct stat st {};
  const bool made =
      fstatat(fs.root, rel(path).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0;
  return open_backing(path, fi->flags | O_CREAT, mode, made, fi);
}

int cut_read(const char*, char* buf, size_t size, off_t at,
             fuse_file_info* fi) {
  READ();
  const ssize_t n = pread(static_cast<int>(fi->fh), buf, size, at);
  return n < 0 ? fail() : static_cast<int>(n);
}

int cut_write(const char* path, const char* buf, size_t size, off_t at,
              fuse_file_info* fi) {
  CHANGE("write", path);
  const int fd = static_cast<int>(fi->fh);
  if (const int held = hold(fd, false); held != 0) {
    return held;
  }
  const ssize_t n = pwrite(fd, buf, size, at);
  return n < 0 ? fail() : static_cast<int>(n);
}

int cut_truncate(const char* path, off_t size, fuse_file_info* fi) {
  CHANGE("truncate", path);
  int fd = fi != nullptr ? static_cast<int>(fi->fh) : -1;
  const bool own = fd < 0;
  if (own) {
    fd = openat(fs.root, rel(path).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
      return fail();
    }
  }
  int r = hold(fd, false);
  if (r == 0 && ftruncate(fd, size) != 0) {
    r = fail();
  }
  if (own) {
    close(fd);
  }
  return r;
}

ssize_t cut_copy_file_range(const char*, fuse_file_info* in, off_t in_at,
                            const char* path, fuse_file_info* out, off_t out_at,
                            size_t size, int flags) {
  CHANGE("write", path);
  const int fd = static_cast<int>(out->fh);
  if (const int held = hold(fd, false); held != 0) {
    return held;
  }
  loff_t from = in_at;
  loff_t to = out_at;
  const ssize_t n = copy_file_range(static_cast<int>(in->fh), &from, fd, &to,
                                    size, static_cast<unsigned>(flags));
  return n < 0 ? fail() : n;
}

int cut_statfs(const char*, struct statvfs* st) {
  READ();
  return fstatvfs(fs.root, st) == 0 ? 0 : fail();
}

int cut_release(const char*, fuse_file_info* fi) {
  close(static_cast<int>(fi->fh));
  return 0;
}

int cut_fsync(const char* path, int datasync, fuse_file_info* fi) {
  CHANGE("fsync", path);
  const int fd = static_cast<int>(fi->fh);
  if ((datasync != 0 ? fdatasync(fd) : fsync(fd)) != 0) {
    return fail();
  }
  flushed(fd);
  return 0;
}

int cut_opendir(const char* path, fuse_file_info* fi) {
  READ();
  const int fd =
      openat(fs.root, rel(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return fail();
  }
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

int cut_readdir(const char*, void* buf, fuse_fill_dir_t fill, off_t,
                fuse_file_info* fi, fuse_readdir_flags) {
  READ();
  const int fd = dup(static_cast<int>(fi->fh));
  DIR* d = fd < 0 ? nullptr : fdopendir(fd);
  if (d == nullptr) {
    if (fd >= 0) {
      close(fd);
    }
    return fail();
  }
  rewinddir(d);
  while (const dirent* de = readdir(d)) {
    struct stat st {};
    st.st_ino = de->d_ino;
    st.st_mode = static_cast<mode_t>(DTTOIF(de->d_type));
    if (fill(buf, de->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0)) !=
        0) {
      break;
    }
  }
  closedir(d);
  return 0;
}

int cut_releasedir(const char*, fuse_file_info* fi) {
  close(static_cast<int>(fi->fh));
  return 0;
}

int cut_fsyncdir(const char* path, int, fuse_file_info*) {
  CHANGE("fsyncdir", path);
  return 0;  // names are on the disk at once
}

int cut_access(const char* path, int mask) {
  READ();
  return faccessat(fs.root, rel(path).c_str(), mask, AT_EACCESS) == 0 ? 0
                                                                      : fail();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr,
                 "usage: cut_fs BACKING MOUNTPOINT COUNT_FILE [CUT_AT]\n");
    return 2;
  }
  fs.root = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fs.root < 0) {
    std::perror(argv[1]);
    return 1;
  }
  fs.count_file = argv[3];
  if (argc == 5) {
    const char* at = argv[4];
    fs.cut_at = std::atol(at);
    if (const char* colon = std::strchr(at, ':')) {
      fs.cut_pattern = colon + 1;
    }
  }
  if (const char* trace = std::getenv("CUT_FS_TRACE")) {
    fs.trace = std::fopen(trace, "we");
    if (fs.trace == nullptr) {
      std::perror(trace);
      return 1;
    }
  }
  fuse_operations ops{};
  ops.init = cut_init;
  ops.destroy = cut_destroy;
  ops.getattr = cut_getattr;
  ops.readlink = cut_readlink;
  ops.mknod = cut_mknod;
  ops.mkdir = cut_mkdir;
  ops.unlink = cut_unlink;
  ops.rmdir = cut_rmdir;
  ops.symlink = cut_symlink;
  ops.rename = cut_rename;
  ops.link = cut_link;
  ops.chmod = cut_chmod;
  ops.chown = cut_chown;
  ops.truncate = cut_truncate;
  ops.utimens = cut_utimens;
  ops.open = cut_open;
  ops.create = cut_create;
  ops.read = cut_read;
  ops.write = cut_write;
  ops.copy_file_range = cut_copy_file_range;
  ops.statfs = cut_statfs;
  ops.release = cut_release;
  ops.fsync = cut_fsync;
  ops.opendir = cut_opendir;
  ops.readdir = cut_readdir;
  ops.releasedir = cut_releasedir;
  ops.fsyncdir = cut_fsyncdir;
  ops.access = cut_access;
  char prog[] = "cut_fs";
  char fg[] = "-f";
  char single[] = "-s";
  char opt[] = "-o";
  char opts[] = "default_permissions,fsname=cut_fs";
  char debug[] = "-d";
  char* fargs[] = {prog, fg, single, opt, opts, argv[2], nullptr, nullptr};
  int n = 6;
  if (std::getenv("CUT_FS_DEBUG") != nullptr) {
    fargs[n++] = debug;
  }
  return fuse_main(n, fargs, &ops, nullptr);
}
