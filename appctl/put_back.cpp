// Putting kept files, links and directories back, each through the handle of
// the directory that holds its place.
#include "appctl/put_back.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "apputil/apputil.h"

namespace appctl {
namespace {

using apputil::Fd;
using apputil::LastError;
using apputil::retry_eintr;
using apputil::Status;

// Puts entries in place for a rollback, relative to open directory handles. Files and links are
// first built under a temporary sibling name, which is cleared of leftovers, then filled by a hard
// link, a copy or a caller's writer, and finally renamed over the real name. A guard object tracks
// whether the temporary name was made here, so that an early return removes it again. Directories
// skip that route: they are made at their final name and then adjusted through a handle.
constexpr char kPlacingSuffix[] = ".appctl-new";

// The temporary name while it is being made: removed when the placing fails.
class Placing {
 public:
  Placing(int dir, std::string name)
      : dir_(dir), name_(std::move(name)), tmp_(PlacingName(name_)) {}
  ~Placing() {
    if (made_) {
      ::unlinkat(dir_, tmp_.c_str(), 0);
    }
  }
  Placing(const Placing&) = delete;
  Placing& operator=(const Placing&) = delete;

  const char* tmp() const { return tmp_.c_str(); }
  void Made() { made_ = true; }

  // Creates the temporary name as an empty regular file, root's alone until
  // it is finished.
  apputil::Result<Fd> CreateFile(const std::string& shown) {
    // O_EXCL makes an occupied name, even a dangling link, an error, so nothing already there is
    // opened or truncated.
    Fd fd(retry_eintr([&] {
      return ::openat(dir_, tmp_.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0600);
    }));
    if (!fd) {
      return LastError("create", shown);
    }
    // Set only after the open succeeded: otherwise the destructor would unlink an entry that this
    // object did not create.
    made_ = true;
    return fd;
  }

  // Renames the temporary name over the place; st: what stands there now.
  Status Commit(const std::string& shown, struct stat& st) {
    // Both names lie in one directory, so whoever opens the place meets the old entry or the
    // finished one, not a half-written file.
    if (::renameat(dir_, tmp_.c_str(), dir_, name_.c_str()) != 0) {
      return LastError("rename", shown);
    }
    made_ = false;
    // A failure here is reported although the rename has already happened, so an error does not
    // prove that the place is unchanged.
    if (::fstatat(dir_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return LastError("stat", shown);
    }
    return {};
  }

 private:
  // Borrowed, not closed here: the caller keeps it open until this object is gone, since the
  // destructor may still unlink through it.
  int dir_;
  std::string name_;
  std::string tmp_;
  bool made_ = false;
};

// Gives the file open as fd its owner, mode and times (the owner first: a
// change of owner drops set-user-ID), puts it on the disk and closes it.
Status finish_file(Fd fd, const Looks& looks, const std::string& shown) {
  if (::fchown(fd.get(), looks.uid, looks.gid) != 0 ||
      ::fchmod(fd.get(), looks.mode & 07777) != 0 ||
      ::futimens(fd.get(), looks.times) != 0) {
    return LastError("set the status of", shown);
  }
  // Flushed before the caller renames, so that a crash cannot leave the final name on data that
  // never reached the disk.
  if (::fsync(fd.get()) != 0) {
    return LastError("fsync", shown);
  }
  return fd.close(shown);
}

Looks looks_of(const struct stat& st) {
  Looks looks;
  // Drops the file type bits: a regular file's 0104755 becomes 04755, set-user-ID included.
  looks.mode = st.st_mode & 07777;
  looks.uid = st.st_uid;
  looks.gid = st.st_gid;
  looks.times[0] = st.st_atim;
  looks.times[1] = st.st_mtim;
  return looks;
}

// Copies the area's entry slot, status kept, to the temporary name.
Status copy_kept(int area, const std::string& slot, Placing& placing, int dir,
                 const std::string& shown) {
  struct stat kept {};
  if (::fstatat(area, slot.c_str(), &kept, AT_SYMLINK_NOFOLLOW) != 0) {
    return LastError("stat", shown);
  }
  if (S_ISLNK(kept.st_mode)) {
    auto text = apputil::LinkTextAt(area, slot, kept);
    if (!text) {
      return LastError("readlink", shown);
    }
    if (::symlinkat(text->c_str(), dir, placing.tmp()) != 0) {
      return LastError("symlink", shown);
    }
    // Marked before the change of owner, so that a link whose chown fails is removed too.
    placing.Made();
    if (::fchownat(dir, placing.tmp(), kept.st_uid, kept.st_gid,
                   AT_SYMLINK_NOFOLLOW) != 0) {
      return LastError("chown", shown);
    }
    return {};
  }
  if (!S_ISREG(kept.st_mode)) {
    return apputil::SysError{EINVAL, "copy", shown};
  }
  // O_NONBLOCK keeps the open from waiting for a writer should the slot have become a FIFO since
  // the fstatat.
  Fd src(retry_eintr([&] {
    return ::openat(area, slot.c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  }));
  if (!src) {
    return LastError("open", shown);
  }
  auto dst = placing.CreateFile(shown);
  if (!dst) {
    return dst.error();
  }
  if (Status copied = apputil::CopyFileBytes(src.get(), dst->get(), shown);
      !copied) {
    return copied;
  }
  return finish_file(std::move(*dst), looks_of(kept), shown);
}

}  // namespace

std::string PlacingName(const std::string& name) {
  return name + kPlacingSuffix;
}

bool IsPlacingName(std::string_view name) {
  return name.ends_with(kPlacingSuffix);
}

// Reports nothing: whatever stays at the name makes the later linkat, symlinkat or O_EXCL open
// fail with EEXIST.
void RemoveLeftover(int dir, const std::string& name) {
  const std::string tmp = PlacingName(name);
  struct stat st {};
  if (::fstatat(dir, tmp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) && st.st_uid == 0) {
    ::unlinkat(dir, tmp.c_str(), 0);
  }
}

Status PlaceKept(int area, const std::string& slot, int dir,
                 const std::string& name, const std::string& shown,
                 struct stat& st) {
  RemoveLeftover(dir, name);
  Placing placing(dir, name);
  // With flags 0 a slot that is a link is itself linked, not its target. Another file system
  // (EXDEV), a full link count (EMLINK) or a refused hard link (EPERM) leads to the copy; other
  // errors end the placing.
  if (::linkat(area, slot.c_str(), dir, placing.tmp(), 0) == 0) {
    placing.Made();
  } else if (errno != EXDEV && errno != EMLINK && errno != EPERM) {
    return LastError("link", shown);
  } else if (Status copied = copy_kept(area, slot, placing, dir, shown);
             !copied) {
    return copied;
  }
  return placing.Commit(shown, st);
}

Status PlaceBytes(int dir, const std::string& name, std::string_view bytes,
                  const Looks& looks, const std::string& shown) {
  return PlaceWritten(
      dir, name, [&](int fd) { return apputil::WriteAll(fd, bytes, shown); },
      looks, shown);
}

Status PlaceWritten(int dir, const std::string& name,
                    const std::function<Status(int)>& write, const Looks& looks,
                    const std::string& shown) {
  RemoveLeftover(dir, name);
  Placing placing(dir, name);
  auto fd = placing.CreateFile(shown);
  if (!fd) {
    return fd.error();
  }
  // On failure the entry at name is still untouched, as only Commit replaces it.
  if (Status w = write(fd->get()); !w) {
    return w;
  }
  if (Status done = finish_file(std::move(*fd), looks, shown); !done) {
    return done;
  }
  struct stat st {};
  return placing.Commit(shown, st);
}

Status PlaceDir(int dir, const std::string& name, const Looks& looks,
                const std::string& shown) {
  // Closed to everyone but its owner until the wanted owner and mode are set below.
  if (::mkdirat(dir, name.c_str(), 0700) != 0) {
    // Taken before fstatat can overwrite errno; this first error is also what the caller gets when
    // the existing entry is not acceptable.
    apputil::SysError failed = LastError("mkdir", shown);
    struct stat st {};
    if (failed.err != EEXIST ||
        ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(st.st_mode) || st.st_uid != 0) {
      return failed;
    }
  }
  Fd made(retry_eintr([&] {
    return ::openat(dir, name.c_str(),
                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }));
  if (!made) {
    return LastError("open", shown);
  }
  // Set through the handle, so that renaming the entry meanwhile cannot redirect the change. The
  // owner goes first because chown may clear mode bits; looks.times is not applied to directories.
  if (::fchown(made.get(), looks.uid, looks.gid) != 0 ||
      ::fchmod(made.get(), looks.mode & 07777) != 0) {
    return LastError("set the status of", shown);
  }
  return {};
}

}  // namespace appctl
