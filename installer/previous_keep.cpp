// Keeping the previous version in the state directory's area.
#include "previous_keep.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>
#include <string_view>

#include "apputil/apputil.h"
#include "apputil/dir.h"
#include "apputil/previous.h"
#include "manifest_log.h"
#include "run_state.h"

using apputil::Fd;
using apputil::LastError;
using apputil::retry_eintr;
using apputil::Status;

// Returns from the calling function with the failure of expr.
#define RETURN_IF_FAILED(expr)                    \
  do {                                            \
    if (Status failed_ = (expr); !failed_) {      \
      return failed_;                             \
    }                                             \
  } while (false)

namespace {

constexpr auto kOverlayMagic = OVERLAYFS_SUPER_MAGIC;

std::string area_path(const RunConfig& state) {
  return apputil::PreviousArea(state.state_dir, state.app_name);
}

// Relative remove-list entries are taken against the working directory.
std::string absolute_path(const std::string& path) {
  if (path.starts_with('/')) {
    return path;
  }
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0),
                                                  &std::free);
  return apputil::JoinPath(cwd ? cwd.get() : "/", path);
}

// Copies the regular file at path into the area as name: a reflink where the
// file system offers one, else its bytes; owner, mode and times kept.
Status copy_file_into(int area, const std::string& path, const char* name,
                      const struct stat& st) {
  Fd src(retry_eintr([&] {
    return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  }));
  if (!src) {
    return LastError("open", path);
  }
  Fd dst(retry_eintr([&] {
    return ::openat(area, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  }));
  if (!dst) {
    return LastError("create", name);
  }
  RETURN_IF_FAILED(apputil::CopyFileBytes(src.get(), dst.get(), path));
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::fchown(dst.get(), st.st_uid, st.st_gid) != 0 ||
      ::fchmod(dst.get(), st.st_mode & 07777) != 0 ||
      ::futimens(dst.get(), times) != 0) {
    return LastError("keep the status of", path);
  }
  return dst.close(name);
}

// Copies the link at path into the area as name.
Status copy_link_into(int area, const std::string& path, const char* name,
                      const struct stat& st) {
  auto text = apputil::ReadLink(path);
  if (!text) {
    return text.error();
  }
  if (::symlinkat(text->c_str(), area, name) != 0) {
    return LastError("symlink", name);
  }
  std::ignore = ::fchownat(area, name, st.st_uid, st.st_gid,
                           AT_SYMLINK_NOFOLLOW);
  return {};
}

// The file or link at path as the area's entry name: one link(2) where the
// area lies on the same file system, a copy otherwise. ENOENT: nothing
// stands there; EISDIR: a directory does.
Status keep_entry(PreviousKeep& keep, const std::string& path,
                  const char* name, struct stat& st) {
  const int area = keep.area.get();
  if (!keep.copy_not_link) {
    if (::linkat(AT_FDCWD, path.c_str(), area, name, 0) == 0) {
      if (::fstatat(area, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return LastError("stat", path);
      }
      return {};
    }
    if (errno != EXDEV && errno != EMLINK && errno != EPERM) {
      return LastError("link", path);
    }
  }
  if (::lstat(path.c_str(), &st) != 0) {
    return LastError("stat", path);
  }
  if (S_ISREG(st.st_mode)) {
    keep.copied = true;
    return copy_file_into(area, path, name, st);
  }
  if (S_ISLNK(st.st_mode)) {
    return copy_link_into(area, path, name, st);
  }
  // A directory: no file can be renamed over it, so nothing replaces it.
  return apputil::SysError{S_ISDIR(st.st_mode) ? EISDIR : EINVAL, "keep",
                           path};
}

// With the lock held: reads the record at path, when it is the file open
// as record_fd (or record_fd is -1: the run has not written it yet).
void read_old_record(PreviousKeep& keep, const std::string& path,
                     int record_fd) {
  Fd fd(retry_eintr([&] {
    return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  }));
  struct stat st {};
  struct stat written {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size == 0) {
    return;
  }
  if (record_fd >= 0 &&
      (::fstat(record_fd, &written) != 0 || st.st_dev != written.st_dev ||
       st.st_ino != written.st_ino)) {
    return;
  }
  keep.had_record = true;
  keep.record_times[0] = st.st_atim;
  keep.record_times[1] = st.st_mtim;
  char buf[1 << 16];
  for (off_t at = 0;;) {
    ssize_t n =
        retry_eintr([&] { return ::pread(fd.get(), buf, sizeof buf, at); });
    if (n <= 0) {
      return;
    }
    keep.old_record.append(buf, static_cast<size_t>(n));
    at += n;
  }
}

// Writes the old record, the marker's times and the old manifest beside
// the kept files.
Status keep_own_files(RunState& state, int area) {
  PreviousKeep& keep = state.previous;
  if (state.record.first) {
    // The run has not written the record yet: it is still the old one.
    read_old_record(keep, state.uninstall_dir + state.app_name, -1);
  }
  if (keep.had_record) {
    Fd fd(retry_eintr([&] {
      return ::openat(area, apputil::kPreviousRecord,
                      O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    }));
    if (!fd) {
      return LastError("create", apputil::kPreviousRecord);
    }
    RETURN_IF_FAILED(apputil::WriteAll(fd.get(), keep.old_record,
                                      apputil::kPreviousRecord));
    if (::futimens(fd.get(), keep.record_times) != 0) {
      return LastError("touch", apputil::kPreviousRecord);
    }
  }
  struct stat st {};
  const std::string marker = state.version_dir + state.app_name;
  if (::lstat(marker.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    Fd fd(retry_eintr([&] {
      return ::openat(area, apputil::kPreviousMarker,
                      O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    }));
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (!fd || ::futimens(fd.get(), times) != 0) {
      return LastError("keep", marker);
    }
  }
  const std::string manifest = manifest_path(state);
  if (::lstat(manifest.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    struct stat kept {};
    RETURN_IF_FAILED(
        keep_entry(state.previous, manifest, apputil::kPreviousManifest,
                   kept));
  }
  return {};
}

// With the lock held: the directory of every area is root's alone; made
// when make says so.
Status check_top(const RunConfig& state, bool make) {
  const std::string top = state.state_dir + "/" + apputil::kPreviousDirName;
  if (make && ::mkdir(top.c_str(), 0700) != 0 && errno != EEXIST) {
    return LastError("mkdir", top);
  }
  struct stat st {};
  if (::lstat(top.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return apputil::SysError{EPERM, "use", top};
  }
  return {};
}

// With the lock held: opens the application's area, which must be root's
// alone.
Status open_area(RunState& state) {
  PreviousKeep& keep = state.previous;
  const std::string area = area_path(state);
  keep.area = Fd(retry_eintr([&] {
    return ::open(area.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }));
  if (!keep.area) {
    return LastError("open", area);
  }
  struct stat st {};
  if (::fstat(keep.area.get(), &st) != 0 || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0) {
    return apputil::SysError{EPERM, "use", area};
  }
  return {};
}

// With the lock held: the most the kept files may hold, a share of the
// free space of the area's file system, and how that file system keeps
// them best.
Status set_limit(RunState& state) {
  PreviousKeep& keep = state.previous;
  struct statvfs vfs {};
  struct statfs fs {};
  if (::fstatvfs(keep.area.get(), &vfs) != 0 ||
      ::fstatfs(keep.area.get(), &fs) != 0) {
    return LastError("statvfs", area_path(state));
  }
  keep.copy_not_link = fs.f_type == kOverlayMagic;
  keep.limit = static_cast<int64_t>(vfs.f_bavail) *
               static_cast<int64_t>(vfs.f_frsize) / 100 * state.previous_share;
  return {};
}

std::string beyond_limit(const RunState& state) {
  return "it would take more than " + std::to_string(state.previous.limit) +
         " bytes (" + std::to_string(state.previous_share) +
         "% of the free space of " + state.state_dir + ")";
}

// The number an area's entry name stands for, when it is a kept entry's.
std::optional<size_t> slot_number(std::string_view name) {
  size_t n = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
  if (ec != std::errc() || end != name.data() + name.size() ||
      name.size() > 19) {
    return std::nullopt;
  }
  return n;
}

// With the lock held: the next free entry number of the open area, past
// every entry there (one kept but never journaled too), and the bytes the
// kept files hold.
Status count_slots(RunState& state) {
  PreviousKeep& keep = state.previous;
  apputil::Dir d(Fd(::fcntl(keep.area.get(), F_DUPFD_CLOEXEC, 0)));
  if (!d) {
    return LastError("open", area_path(state));
  }
  for (const dirent* de; (de = ::readdir(d.get())) != nullptr;) {
    auto n = slot_number(de->d_name);
    struct stat st {};
    if (!n || ::fstatat(d.fd(), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;
    }
    keep.next_slot = std::max(keep.next_slot, *n + 1);
    if (S_ISREG(st.st_mode)) {
      keep.bytes += static_cast<int64_t>(st.st_blocks) * 512;
    }
  }
  return {};
}

// The index's temporary name in the area.
constexpr char kIndexTemp[] = ".index";

// With the lock held: the index under its temporary name, written when the
// generation is opened with a line of the final length, so that writing it
// at the end takes no more space: a disk that fills up meanwhile does not
// keep the generation from being made whole. Failing here, the index is
// made at the end.
void prepare_index(PreviousKeep& keep) {
  keep.index = Fd(retry_eintr([&] {
    return ::openat(keep.area.get(), kIndexTemp,
                    O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  }));
  const std::string line = apputil::FormatPreviousIndex(0);
  if (keep.index && retry_eintr([&] {
        return ::pwrite(keep.index.get(), line.data(), line.size(), 0);
      }) != static_cast<ssize_t>(line.size())) {
    keep.index = Fd();
  }
}

// With the lock held: the index written over its temporary file, the
// journal and the index on the disk, then the index renamed into place.
Status write_index(RunState& state) {
  PreviousKeep& keep = state.previous;
  const std::string area = area_path(state);
  const std::string temp = area + "/" + kIndexTemp;
  if (!keep.index) {
    keep.index = Fd(retry_eintr([&] {
      return ::openat(keep.area.get(), kIndexTemp,
                      O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                      0600);
    }));
    if (!keep.index) {
      return LastError("create", temp);
    }
  }
  const std::string line = apputil::FormatPreviousIndex(keep.bytes);
  if (retry_eintr([&] {
        return ::pwrite(keep.index.get(), line.data(), line.size(), 0);
      }) != static_cast<ssize_t>(line.size())) {
    return LastError("write", temp);
  }
  // Copies are flushed with the journal; links need nothing of their own.
  if ((keep.copied ? ::syncfs(keep.area.get())
                   : ::fsync(keep.journal.get())) != 0) {
    return LastError("fsync", area + "/" + apputil::kPreviousJournal);
  }
  if (::fsync(keep.index.get()) != 0) {
    return LastError("fsync", temp);
  }
  if (::renameat(keep.area.get(), kIndexTemp, keep.area.get(),
                 apputil::kPreviousIndex) != 0) {
    return LastError("rename", temp);
  }
  if (::fsync(keep.area.get()) != 0) {
    return LastError("fsync", area);
  }
  return {};
}

// With the lock held: opens the unfinished generation in the area, to go on
// where the run that left it stopped.
Status carry_on(RunState& state) {
  PreviousKeep& keep = state.previous;
  RETURN_IF_FAILED(check_top(state, /*make=*/false));
  RETURN_IF_FAILED(open_area(state));
  const std::string path = area_path(state) + "/" + apputil::kPreviousJournal;
  keep.journal = Fd(retry_eintr([&] {
    return ::openat(keep.area.get(), apputil::kPreviousJournal,
                    O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  }));
  if (!keep.journal) {
    return LastError("open", path);
  }
  auto whole = apputil::ReadPreviousJournal(
      keep.journal.get(), path, [&](const apputil::PreviousEntry& e) {
        keep.journaled.insert(e.path);
      });
  if (!whole) {
    return whole.error();
  }
  struct stat st {};
  if (::fstat(keep.journal.get(), &st) != 0) {
    return LastError("stat", path);
  }
  // A line cut short is cut off, so that the next one begins a line.
  if (st.st_size > *whole && ::ftruncate(keep.journal.get(), *whole) != 0) {
    return LastError("truncate", path);
  }
  keep.journal_size = *whole;
  RETURN_IF_FAILED(count_slots(state));
  prepare_index(keep);
  return set_limit(state);
}

// With the lock held: removes the older generation and begins this run's.
Status begin_generation(RunState& state) {
  PreviousKeep& keep = state.previous;
  RETURN_IF_FAILED(check_top(state, /*make=*/true));
  const std::string area = area_path(state);
  // The index goes first: a removal cut short leaves no whole generation.
  ::unlink((area + "/" + apputil::kPreviousIndex).c_str());
  RETURN_IF_FAILED(apputil::RemoveTree(area));
  if (::mkdir(area.c_str(), 0700) != 0) {
    return LastError("mkdir", area);
  }
  RETURN_IF_FAILED(open_area(state));
  RETURN_IF_FAILED(set_limit(state));
  prepare_index(keep);
  RETURN_IF_FAILED(keep_own_files(state, keep.area.get()));
  keep.journal = Fd(retry_eintr([&] {
    return ::openat(keep.area.get(), apputil::kPreviousJournal,
                    O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  }));
  if (!keep.journal) {
    return LastError("create", area + "/" + apputil::kPreviousJournal);
  }
  keep.started = true;
  return {};
}

// With the lock held: keeps nothing from here on, and nothing of what was
// kept.
void give_up(RunState& state, const std::string& why) {
  PreviousKeep& keep = state.previous;
  say("[Warning] the previous version of " + state.app_name +
      " is not kept: " + why + "\n");
  keep.given_up = true;
  keep.journal = Fd();
  keep.area = Fd();
  std::ignore = apputil::RemoveTree(area_path(state));
}

// With the lock held: the generation is open, begun now if need be.
bool ready(RunState& state) {
  PreviousKeep& keep = state.previous;
  if (keep.given_up) {
    return false;
  }
  if (!keep.started) {
    if (Status begun = begin_generation(state); !begun) {
      give_up(state, begun.error().text());
      return false;
    }
  }
  return true;
}

// With the lock held: appends entry's line to the journal. A line that does
// not land whole is cut off again, so that the next one begins a line.
Status journal(RunState& state, const apputil::PreviousEntry& entry) {
  PreviousKeep& keep = state.previous;
  const std::string line = apputil::FormatPreviousEntry(entry);
  if (Status w = apputil::WriteAll(keep.journal.get(), line,
                                   apputil::kPreviousJournal);
      !w) {
    std::ignore = ::ftruncate(keep.journal.get(), keep.journal_size);
    return w;
  }
  keep.journal_size += static_cast<int64_t>(line.size());
  return {};
}

// The generation holds what the run replaced so far but cannot keep path:
// path stays as it is, so that the previous version stays whole.
Status refuse(const std::string& path, const apputil::SysError& error) {
  say("[Error] can't keep the previous version of " + path + ": " +
      error.text() + "\n");
  return error;
}

}  // namespace

void note_old_record(RunState& state, const std::string& path,
                     int record_fd) {
  std::lock_guard<std::mutex> hold(state.previous.lock);
  if (!state.previous.started) {
    read_old_record(state.previous, path, record_fd);
  }
}

void continue_previous(RunState& state) {
  std::lock_guard<std::mutex> hold(state.previous.lock);
  const std::string journal =
      area_path(state) + "/" + apputil::kPreviousJournal;
  struct stat st {};
  if (::lstat(journal.c_str(), &st) != 0 ||
      apputil::PreviousBytes(state.state_dir, state.app_name)) {
    return;  // nothing unfinished: begun afresh at the first replacement
  }
  if (Status carried = carry_on(state); !carried) {
    give_up(state, carried.error().text());
    return;
  }
  state.previous.started = true;
  if (state.previous.bytes > state.previous.limit) {
    give_up(state, beyond_limit(state));
  }
}

Status keep_previous(RunState& state, const std::string& path, bool absent) {
  if (absent) {
    return {};
  }
  std::lock_guard<std::mutex> hold(state.previous.lock);
  PreviousKeep& keep = state.previous;
  if (keep.given_up) {
    return {};
  }
  struct stat st {};
  if (!keep.started && ::lstat(path.c_str(), &st) != 0) {
    return {};  // a new path: found by rollback from the manifests
  }
  const std::string where = absolute_path(path);
  if (keep.journaled.contains(where) || !ready(state)) {
    return {};
  }
  const std::string slot = std::to_string(keep.next_slot++);
  if (Status kept = keep_entry(keep, path, slot.c_str(), st);
      !kept) {
    if (kept.error().err == ENOENT || kept.error().err == EISDIR) {
      return {};
    }
    return refuse(path, kept.error());
  }
  const int64_t bytes =
      S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_blocks) * 512 : 0;
  keep.bytes += bytes;
  if (keep.bytes > keep.limit) {
    give_up(state, beyond_limit(state));
    return {};
  }
  if (Status noted =
          journal(state, {apputil::PreviousEntry::Kind::kept, slot, where});
      !noted) {
    ::unlinkat(keep.area.get(), slot.c_str(), 0);
    keep.bytes -= bytes;
    return refuse(path, noted.error());
  }
  return {};
}

Status keep_previous_dir(RunState& state, const std::string& path) {
  std::lock_guard<std::mutex> hold(state.previous.lock);
  const std::string where = absolute_path(path);
  struct stat st {};
  if (state.previous.journaled.contains(where) ||
      ::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      !ready(state)) {
    return {};
  }
  apputil::PreviousEntry entry{apputil::PreviousEntry::Kind::dir, "", where};
  entry.mode = st.st_mode & 07777;
  entry.uid = st.st_uid;
  entry.gid = st.st_gid;
  if (Status noted = journal(state, entry); !noted) {
    return refuse(path, noted.error());
  }
  return {};
}

void note_previous_change(RunState& state) {
  std::lock_guard<std::mutex> hold(state.previous.lock);
  state.previous.changed = true;
}

bool carrying_on_previous(RunState& state) {
  std::lock_guard<std::mutex> hold(state.previous.lock);
  return state.previous.started && !state.previous.given_up;
}

void finish_previous(RunState& state) {
  const bool no_manifest = manifest_failed(state);
  std::lock_guard<std::mutex> hold(state.previous.lock);
  PreviousKeep& keep = state.previous;
  if (!keep.started || keep.given_up) {
    if (keep.changed && !keep.given_up) {
      // What an older generation kept is no longer what the last run
      // replaced.
      std::ignore = apputil::RemoveTree(area_path(state));
    }
    return;
  }
  std::string why = "the run's manifest was not written";
  if (!no_manifest) {
    Status written = write_index(state);
    if (written) {
      return;
    }
    why = written.error().text();
  }
  // What was kept stays: the next run carries the generation on.
  say("[Warning] the previous version of " + state.app_name +
      " is not whole yet: " + why + "; the next run makes it whole\n");
}
