// Installing one package file: exact comparison, temporary copy, rename.
#include "safe_copy.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "apputil/safe_walk.h"
#include "output.h"
#include "seal_check.h"
#include "temps.h"

using apputil::Fd;
using apputil::LastError;
using apputil::Result;
using apputil::retry_eintr;
using apputil::Status;
using apputil::SysError;

namespace {

constexpr size_t kChunk = size_t{1} << 18;

// Scratch space for comparing and copying, one for each thread that stages
// copies.
std::vector<char>& scratch() {
  thread_local std::vector<char> buffer(2 * kChunk);
  return buffer;
}

enum class Compare { same, differ };

// Compares the bytes of [offset, offset+len) of both files; sha, when given,
// takes src's bytes as they pass.
Result<Compare> compare_range(std::vector<char>& buf, int src_fd, int dst_fd,
                              off_t offset, off_t len, const StagedCopy& c,
                              apputil::Sha256* sha = nullptr) {
  while (len > 0) {
    size_t want = static_cast<size_t>(std::min<off_t>(len, kChunk));
    auto a = apputil::PreadFull(src_fd, buf.data(), want, offset, c.src);
    if (!a) {
      return a.error();
    }
    auto b =
        apputil::PreadFull(dst_fd, buf.data() + kChunk, want, offset, c.dst);
    if (!b || *a != want || *b != want ||
        std::memcmp(buf.data(), buf.data() + kChunk, want) != 0) {
      return Compare::differ;
    }
    if (sha != nullptr) {
      sha->Update(std::string_view(buf.data(), want));
    }
    offset += static_cast<off_t>(want);
    len -= static_cast<off_t>(want);
  }
  return Compare::same;
}

// The SHA-256 of src's first size bytes; nothing when src is shorter now
// or cannot be read.
std::optional<std::string> digest_of_source(std::vector<char>& buf,
                                            int src_fd, off_t size,
                                            const StagedCopy& c) {
  apputil::Sha256 sha;
  for (off_t at = 0; at < size;) {
    const size_t want =
        static_cast<size_t>(std::min<off_t>(size - at, 2 * kChunk));
    auto got = apputil::PreadFull(src_fd, buf.data(), want, at, c.src);
    if (!got || *got != want) {
      return std::nullopt;
    }
    sha.Update(std::string_view(buf.data(), want));
    at += static_cast<off_t>(want);
  }
  return sha.Hex();
}

// What dst holds when it is found current.
void note_found(StagedCopy& c, const struct stat& dst_st) {
  c.installed.mode = dst_st.st_mode & 07777;
  c.installed.identity = apputil::IdentityOf(dst_st);
  c.installed.ctime_ns = apputil::QuickIdentityOf(dst_st).ctime_ns;
}

// When dst is still the very file the manifest recorded with its digest,
// whether src holds the bytes of that digest, told without reading dst: the
// package's sealed digest, checked before the run changed anything, or
// src's bytes hashed. Nothing when the record cannot tell.
std::optional<Compare> compare_with_record(std::vector<char>& buf,
                                           int src_fd,
                                           const struct stat& src_st,
                                           const struct stat& dst_st,
                                           StagedCopy& c,
                                           const QuickChecks& quick,
                                           const std::string& sealed) {
  auto recorded = quick.Recorded(c.dst, dst_st);
  if (!recorded) {
    return std::nullopt;
  }
  std::optional<std::string> digest = sealed;
  if (sealed.empty()) {
    digest = digest_of_source(buf, src_fd, src_st.st_size, c);
  }
  if (!digest || *digest != recorded->sha256) {
    return Compare::differ;
  }
  note_found(c, dst_st);
  c.installed.sha256 = std::move(*digest);
  return Compare::same;
}

// Whether dst (links followed) is a regular file holding src's bytes. The
// samples at both ends are the cheap first test, as in the quick digest;
// equal samples of larger files are confirmed by a full comparison, since a
// file changed only in its middle must still be installed. A file found
// current this way has its digest taken from src's bytes as they pass,
// unless the package's seal gives it (sealed).
Result<Compare> compare_with_installed(std::vector<char>& buf, int src_fd,
                                       const struct stat& src_st, StagedCopy& c,
                                       DstHint hint, int dir,
                                       const QuickChecks& quick,
                                       const std::string& sealed) {
  if (hint.absent) {
    return Compare::differ;
  }
  const char* name = apputil::NameThrough(dir, c.dst);
  struct stat dst_st {};
  if (::fstatat(dir, name, &dst_st, 0) != 0 || !S_ISREG(dst_st.st_mode) ||
      dst_st.st_size != src_st.st_size) {
    return Compare::differ;
  }
  c.installed.source = apputil::QuickIdentityOf(src_st);
  if (auto same = quick.Check(c.dst, dst_st, src_st)) {
    note_found(c, dst_st);
    c.installed.sha256 = std::move(same->sha256);
    return Compare::same;
  }
  if (auto by_record =
          compare_with_record(buf, src_fd, src_st, dst_st, c, quick, sealed)) {
    return *by_record;
  }
  Fd dst_fd(retry_eintr(
      [&] { return ::openat(dir, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC); }));
  if (!dst_fd) {
    return Compare::differ;
  }
  const off_t size = src_st.st_size;
  note_found(c, dst_st);
  std::optional<apputil::Sha256> sha;
  if (sealed.empty()) {
    sha.emplace();
  }
  apputil::Sha256* hash = sha ? &*sha : nullptr;
  Result<Compare> same = Compare::differ;
  // A file that one read takes whole is compared whole: the samples would
  // only cost more reads.
  if (size <= static_cast<off_t>(kChunk)) {
    same = compare_range(buf, src_fd, dst_fd.get(), 0, size, c, hash);
  } else {
    const off_t sample = apputil::kDigestSample;
    for (off_t at : {off_t{0}, size - sample}) {
      auto r = compare_range(buf, src_fd, dst_fd.get(), at, sample, c);
      if (!r || *r == Compare::differ) {
        return r;
      }
    }
    // Equal samples: both files are read whole, from the start, for the
    // digest. Asking for both at once keeps the disk busy on both sides
    // instead of alternating between them.
    for (int fd : {src_fd, dst_fd.get()}) {
      std::ignore = ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
      std::ignore =
          ::posix_fadvise(fd, sample, size - 2 * sample, POSIX_FADV_WILLNEED);
    }
    same = compare_range(buf, src_fd, dst_fd.get(), 0, size, c, hash);
  }
  if (same && *same == Compare::same) {
    c.installed.sha256 = sha ? sha->Hex() : sealed;
  }
  return same;
}

// How a copy moves bytes: the kernel's copy, or read and write where the two
// file systems cannot do it (they differ, or one lacks the kernel's copy).
enum class Copier { kernel, read_write };

bool kernel_copy_unsupported(int err) {
  return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP ||
         err == EBADF || err == EPERM;
}

// Copies [offset, offset + len) of in to the same place in out. A source that
// ends before offset + len shrank after it was examined: the copy fails
// rather than install a truncated file. sha, when given, takes the bytes as
// they pass, so they go through this process: read and written.
Status copy_range(std::vector<char>& buf, int in, int out, off_t offset,
                  off_t len, Copier& how, const StagedCopy& c,
                  apputil::Sha256* sha) {
  if (sha != nullptr) {
    how = Copier::read_write;
  }
  while (len > 0 && how == Copier::kernel) {
    loff_t in_at = offset;
    loff_t out_at = offset;
    ssize_t n = retry_eintr([&] {
      return ::copy_file_range(in, &in_at, out, &out_at,
                               static_cast<size_t>(len), 0);
    });
    if (n == 0) {
      return SysError{EIO, "copy", c.src};  // the file shrank meanwhile
    }
    if (n > 0) {
      offset += n;
      len -= n;
    } else if (kernel_copy_unsupported(errno)) {
      how = Copier::read_write;
    } else {
      return LastError("copy", c.temp.path());
    }
  }
  if (len == 0) {
    return {};
  }
  while (len > 0) {
    const size_t want = static_cast<size_t>(std::min<off_t>(len, kChunk));
    auto got = apputil::PreadFull(in, buf.data(), want, offset, c.src);
    if (!got) {
      return got.error();
    }
    if (*got != want) {
      return SysError{EIO, "copy", c.src};  // the file shrank meanwhile
    }
    if (sha != nullptr) {
      sha->Update(std::string_view(buf.data(), want));
    }
    for (size_t done = 0; done < want;) {
      ssize_t w = retry_eintr([&] {
        return ::pwrite(out, buf.data() + done, want - done,
                        offset + static_cast<off_t>(done));
      });
      if (w < 0) {
        return LastError("write", c.temp.path());
      }
      done += static_cast<size_t>(w);
    }
    offset += static_cast<off_t>(want);
    len -= static_cast<off_t>(want);
  }
  return {};
}

// A hole of len bytes, read as zeros, passed to sha.
void hash_hole(apputil::Sha256* sha, off_t len) {
  static const std::array<char, 65536> kZeros{};
  while (sha != nullptr && len > 0) {
    const size_t n = static_cast<size_t>(
        std::min<off_t>(len, static_cast<off_t>(kZeros.size())));
    sha->Update(std::string_view(kZeros.data(), n));
    len -= static_cast<off_t>(n);
  }
}

// Copies only the data of in's first c.size bytes, each piece to the same
// place in out, so that the holes of a sparse package file stay holes and
// its copy takes no more space than it does. The size is set last: a hole
// at the end is kept too. sha, when given, takes the holes as zeros.
Status copy_sparse(std::vector<char>& buf, int in, int out,
                   const StagedCopy& c, apputil::Sha256* sha) {
  const off_t size = c.size;
  Copier how = Copier::kernel;
  off_t at = 0;
  while (at < size) {
    const off_t data = ::lseek(in, at, SEEK_DATA);
    if (data < 0 && errno == ENXIO) {
      break;  // only a hole is left
    }
    if (data < 0 && errno == EINVAL && at == 0) {
      return copy_range(buf, in, out, 0, size, how, c, sha);  // holes unknown
    }
    if (data < 0) {
      return LastError("seek", c.src);
    }
    if (data >= size) {
      break;
    }
    hash_hole(sha, data - at);
    const off_t hole = ::lseek(in, data, SEEK_HOLE);
    if (hole < 0) {
      return LastError("seek", c.src);
    }
    const off_t end = std::min(hole, size);
    if (Status copied =
            copy_range(buf, in, out, data, end - data, how, c, sha);
        !copied) {
      return copied;
    }
    at = end;
  }
  hash_hole(sha, size - at);
  // A file cut short at a hole looks like one that ends in a hole.
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    return LastError("stat", c.src);
  }
  if (st.st_size < size) {
    return SysError{EIO, "copy", c.src};  // the file shrank meanwhile
  }
  if (::ftruncate(out, size) != 0) {
    return LastError("truncate", c.temp.path());
  }
  return {};
}

// Copies the c.size bytes of in (as stat saw them) into out, passing them
// to sha when given. Only a file with fewer blocks than its size can hold
// holes; every other file is copied whole, without looking for them.
Status copy_contents(std::vector<char>& buf, int in, int out,
                     const struct stat& st, const StagedCopy& c,
                     apputil::Sha256* sha) {
  if (st.st_blocks * 512 < st.st_size) {
    return copy_sparse(buf, in, out, c, sha);
  }
  Copier how = Copier::kernel;
  return copy_range(buf, in, out, 0, c.size, how, c, sha);
}

// The rename moved the file's change time: the one the manifest keeps for
// the quick check is taken once it is in place. A file that is not the one
// renamed (swapped at once) keeps none, and is compared in full next time.
void note_change_time(StagedCopy& c, int dir) {
  struct stat st {};
  if (::fstatat(dir, apputil::NameThrough(dir, c.dst), &st,
                AT_SYMLINK_NOFOLLOW) == 0 &&
      c.installed.identity &&
      apputil::IdentityOf(st) == *c.installed.identity) {
    c.installed.ctime_ns = apputil::QuickIdentityOf(st).ctime_ns;
  }
}

void drop_temp(RunState& state, StagedCopy& c) {
  c.temp.Discard();
  settle_pending_temp(state, c.temp_slot);
}

// Fills the temporary copy from src_fd with exactly src's permission bits: the
// umask and writing (which may clear set-user-ID and set-group-ID) are undone
// by one chmod, made only when either can have changed the bits. A temporary
// copy that cannot be filled is removed at once: a partial copy never stays
// behind. The copy's digest is taken from the bytes as they pass, unless the
// package's seal gives it (sealed).
void write_temp(RunState& state, FlushSet& flush, int src_fd,
                const struct stat& src_st, StagedCopy& c, int dir,
                const std::string& sealed) {
  const mode_t mode = src_st.st_mode & 07777;
  c.temp_slot = add_pending_temp(state, c.temp.path());
  auto tmp_fd = c.temp.CreateFile(mode, dir);
  if (!tmp_fd) {
    settle_pending_temp(state, c.temp_slot);
    c.error = tmp_fd.error();
    return;
  }
  std::optional<apputil::Sha256> sha;
  if (sealed.empty()) {
    sha.emplace();
  }
  Status copied = copy_contents(scratch(), src_fd, tmp_fd->get(), src_st, c,
                                sha ? &*sha : nullptr);
  const bool bits_changed =
      (mode & state.umask) != 0 || (mode & (S_ISUID | S_ISGID)) != 0;
  if (copied && bits_changed && ::fchmod(tmp_fd->get(), mode) != 0) {
    copied = LastError("chmod", c.temp.path());
  }
  struct stat tmp_st {};
  if (copied && ::fstat(tmp_fd->get(), &tmp_st) != 0) {
    copied = LastError("stat", c.temp.path());
  }
  if (copied) {
    // The rename keeps the file: this is what dst will hold.
    c.installed.mode = mode;
    c.installed.identity = apputil::IdentityOf(tmp_st);
    c.installed.source = apputil::QuickIdentityOf(src_st);
    c.installed.sha256 = sha ? sha->Hex() : sealed;
    flush.add(*tmp_fd, tmp_st.st_dev);
    copied = tmp_fd->close(c.temp.path());
  }
  if (!copied) {
    drop_temp(state, c);
    c.state = StagedCopy::State::copy_failed;
    c.error = copied.error();
    return;
  }
  c.state = StagedCopy::State::written;
}

}  // namespace

Result<int> HeldDir::of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return AT_FDCWD;
  }
  return walk_.Open(slash == 0 ? std::string_view("/")
                               : std::string_view(path.data(), slash));
}

void HeldDir::clear() { walk_.Clear(); }

void FlushSet::add(const Fd& fd, std::optional<dev_t> device) {
  if (!device) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
      return;
    }
    device = st.st_dev;
  }
  std::lock_guard<std::mutex> hold(lock_);
  const bool each = std::find(each_devices_.begin(), each_devices_.end(),
                              *device) != each_devices_.end();
  if (!each &&
      std::find(devices_.begin(), devices_.end(), *device) != devices_.end()) {
    return;
  }
  Fd copy(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!copy) {
    return;
  }
  if (each || !SyncfsReachesDisk(copy.get())) {
    if (!each) {
      each_devices_.push_back(*device);
    }
    each_fds_.push_back(std::move(copy));
    return;
  }
  devices_.push_back(*device);
  fds_.push_back(std::move(copy));
}

void FlushSet::add_file(const Fd& fd) {
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    return;
  }
  Fd copy(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  if (copy) {
    std::lock_guard<std::mutex> hold(lock_);
    files_.push_back(std::move(copy));
    file_devices_.push_back(st.st_dev);
  }
}

Status FlushSet::flush() {
  std::lock_guard<std::mutex> hold(lock_);
  Status result;
  for (Fd& fd : fds_) {
    if (::syncfs(fd.get()) != 0 && result) {
      result = LastError("syncfs", "");
    }
  }
  for (size_t i = 0; i < files_.size(); ++i) {
    if (std::find(devices_.begin(), devices_.end(), file_devices_[i]) ==
            devices_.end() &&
        ::fdatasync(files_[i].get()) != 0 && result) {
      result = LastError("fsync", "");
    }
  }
  files_.clear();
  file_devices_.clear();
  for (Fd& fd : each_fds_) {
    if (::fsync(fd.get()) != 0 && result) {
      result = LastError("fsync", "");
    }
  }
  fds_.clear();
  devices_.clear();
  each_fds_.clear();
  each_devices_.clear();
  return result;
}

bool SyncfsReachesDisk(int fd) {
  struct statfs fs {};
  return ::fstatfs(fd, &fs) != 0 || fs.f_type != FUSE_SUPER_MAGIC;
}

StagedCopy stage_copy(RunState& state, FlushSet& flush, std::string dst,
                      std::string src, Fd src_fd, DstHint hint, HeldDir* dirs,
                      const struct stat* src_stat) {
  StagedCopy c;
  c.dst = std::move(dst);
  c.src = std::move(src);
  if (!src_fd) {
    src_fd = Fd(
        retry_eintr([&] { return ::open(c.src.c_str(), kOpenPackageFile); }));
  }
  struct stat src_st {};
  if (!src_fd) {
    c.error = LastError("open", c.src);
    return c;
  }
  if (src_stat != nullptr) {
    src_st = *src_stat;
  } else if (::fstat(src_fd.get(), &src_st) != 0) {
    c.error = LastError("stat", c.src);
    return c;
  }
  c.size = src_st.st_size;
  if (!S_ISREG(src_st.st_mode)) {
    c.error =
        SysError{EINVAL, "open", c.src};  // a pipe or device is never copied
    return c;
  }
  HeldDir own;
  auto dir = (dirs != nullptr ? dirs : &own)->of(c.dst);
  if (!dir) {
    c.error = dir.error();
    return c;
  }
  // A sealed package's files were all read and checked against their
  // digests before the run changed anything: those digests stand.
  const std::string& sealed = sealed_digest(state.sealed, c.dst);
  auto same = compare_with_installed(scratch(), src_fd.get(), src_st, c, hint,
                                     *dir, state.manifest.quick, sealed);
  if (!same) {
    c.error = same.error();
    return c;
  }
  if (*same == Compare::same) {
    c.state = StagedCopy::State::current;
    return c;
  }
  c.dst_absent = hint.absent;
  c.temp = apputil::TempFile(temp_sibling(c.dst), c.dst);
  write_temp(state, flush, src_fd.get(), src_st, c, *dir, sealed);
  return c;
}

std::optional<StagedCopy> quick_current(const QuickChecks& quick, int src_dir,
                                        int dst_dir, const std::string& name,
                                        std::string src, std::string dst) {
  struct stat src_st {};
  if (::fstatat(src_dir, name.c_str(), &src_st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(src_st.st_mode) || !quick.SameSource(dst, src_st)) {
    return std::nullopt;
  }
  struct stat dst_st {};
  if (::fstatat(dst_dir, name.c_str(), &dst_st, 0) != 0 ||
      !S_ISREG(dst_st.st_mode) || dst_st.st_size != src_st.st_size) {
    return std::nullopt;
  }
  auto same = quick.Check(dst, dst_st, src_st);
  if (!same) {
    return std::nullopt;
  }
  StagedCopy c;
  c.state = StagedCopy::State::current;
  c.dst = std::move(dst);
  c.src = std::move(src);
  c.size = src_st.st_size;
  note_found(c, dst_st);
  c.installed.source = apputil::QuickIdentityOf(src_st);
  c.installed.sha256 = std::move(same->sha256);
  return c;
}

void abandon_copy(RunState& state, StagedCopy& c, SysError error) {
  if (c.state != StagedCopy::State::written) {
    return;
  }
  drop_temp(state, c);
  c.state = StagedCopy::State::copy_failed;
  c.error = std::move(error);
}

Status finish_copy(RunState& state, StagedCopy& c, HeldDir* dirs) {
  switch (c.state) {
    case StagedCopy::State::current:
      return {};
    case StagedCopy::State::failed:
      return c.error;
    case StagedCopy::State::copy_failed:
      say("[Failed]: safe copy " + c.temp.path() + " to " + c.dst + "\n");
      return c.error;
    case StagedCopy::State::written:
      break;
  }
  say("[OK]: safe copy " + c.temp.path() + " to " + c.dst + "\n");
  // The batch flushed it. The rename goes through the directory reached
  // anew: the one the copy was made in may have been moved meanwhile, and
  // a rename across two directories fails instead of landing elsewhere.
  HeldDir own;
  auto dir = (dirs != nullptr ? dirs : &own)->of(c.dst);
  Status renamed =
      dir ? c.temp.Commit(apputil::Flush::no, *dir) : Status(dir.error());
  if (!dir) {
    c.temp.Discard();
  }
  settle_pending_temp(state, c.temp_slot);
  if (renamed) {
    note_change_time(c, *dir);
  }
  return renamed;
}

Status safe_copy(RunState& state, const std::string& dst,
                 const std::string& src) {
  FlushSet flush;
  StagedCopy c = stage_copy(state, flush, dst, src);
  if (Status flushed = flush.flush(); !flushed) {
    abandon_copy(state, c, flushed.error());
  }
  Status result = finish_copy(state, c);
  end_pending_batch(state);
  return result;
}
