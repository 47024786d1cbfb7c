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
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>

#include "apputil/apputil.h"
#include "apputil/dir.h"
#include "apputil/previous.h"
#include "apputil/safe_walk.h"
#include "own_places.h"
#include "previous_keep_entry.h"
#include "previous_keep_unchanged.h"
#include "run_state.h"
#include "safe_copy.h"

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

// The disk or the quota of the area's file system is full.
bool out_of_space(const apputil::SysError& error) {
  return error.err == ENOSPC || error.err == EDQUOT;
}

// With the lock held: keeps old as the area's entry slot (keep_old_entry),
// noting a copy, which is flushed at the end.
Status keep_entry(PreviousKeep& keep, int dir, const char* name,
                  const std::string& path, const OldEntry& old,
                  const char* slot) {
  auto kept = keep_old_entry(keep.area.get(),
                             keep.copy_not_link ? Keep::copy : Keep::link_first,
                             dir, name, path, old, slot);
  if (!kept) {
    return kept.error();
  }
  if (*kept == Kept::copy_of_file && keep.flush_each) {
    Fd copy(retry_eintr([&] {
      return ::openat(keep.area.get(), slot, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    }));
    if (!copy || ::fsync(copy.get()) != 0) {
      Status failed = LastError("fsync", path);
      ::unlinkat(keep.area.get(), slot, 0);
      return failed;
    }
  }
  keep.copied = keep.copied || *kept == Kept::copy_of_file;
  keep.unflushed = keep.unflushed || *kept != Kept::link;
  return {};
}

// Keeps the file or link at path (reached through its directory, held) as
// the area's entry slot.
Status keep_path(PreviousKeep& keep, const std::string& path,
                 const char* slot) {
  auto dir = apputil::OpenParentSafely(path);
  if (!dir) {
    return dir.error();
  }
  const std::string name(apputil::SplitParent(path).second);
  auto old = open_old(dir->get(), name.c_str(), path);
  if (!old) {
    return old.error();
  }
  return keep_entry(keep, dir->get(), name.c_str(), path, *old, slot);
}

// With the lock held: reads the record at path, which the run leaves as it
// is until its end (it writes its own beside it).
void read_old_record(PreviousKeep& keep, const std::string& path) {
  Fd fd(retry_eintr([&] {
    return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  }));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size == 0) {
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
  if (!keep.had_record) {
    // The run writes its own beside it: the record is still the old one.
    read_old_record(keep, state.uninstall_dir + state.app_name);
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
    if (::futimens(fd.get(), keep.record_times) != 0 ||
        (keep.flush_each && ::fsync(fd.get()) != 0)) {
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
    RETURN_IF_FAILED(
        keep_path(state.previous, absolute_path(manifest),
                  apputil::kPreviousManifest));
  }
  return {};
}

// Whether the directory open as fd is root's alone.
bool private_dir(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) &&
         st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// Opens name in dir as a directory that must be root's alone; made first
// when make says so.
apputil::Result<Fd> open_private(int dir, const char* name,
                                 const std::string& path, bool make) {
  if (make && ::mkdirat(dir, name, 0700) != 0 && errno != EEXIST) {
    return LastError("mkdir", path);
  }
  Fd fd(retry_eintr([&] {
    return ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }));
  if (!fd) {
    return LastError("open", path);
  }
  if (!private_dir(fd.get())) {
    return apputil::SysError{EPERM, "use", path};
  }
  return fd;
}

// With the lock held: opens the directory of every area, reached from "/"
// as every path of the run is, root's alone; made when make says so.
Status open_top(const RunConfig& config, PreviousKeep& keep, bool make) {
  const std::string state_dir = absolute_path(config.state_dir);
  auto dir = apputil::OpenDirSafely(state_dir);
  if (!dir) {
    return dir.error();
  }
  auto top = open_private(dir->get(), apputil::kPreviousDirName,
                          state_dir + "/" + apputil::kPreviousDirName, make);
  if (!top) {
    return top.error();
  }
  keep.top = std::move(*top);
  return {};
}

// With the lock held: opens the application's area, which must be root's
// alone.
Status open_area(RunState& state) {
  auto area = open_private(state.previous.top.get(), state.app_name.c_str(),
                           area_path(state), /*make=*/false);
  if (!area) {
    return area.error();
  }
  state.previous.area = std::move(*area);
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
  keep.flush_each = fs.f_type == FUSE_SUPER_MAGIC;
  // The older generation set aside is as good as free: it goes at the end.
  const int64_t free_bytes = static_cast<int64_t>(vfs.f_bavail) *
                                 static_cast<int64_t>(vfs.f_frsize) +
                             keep.older_bytes;
  keep.limit = free_bytes / 100 * state.previous_share;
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
  if (::fsync(keep.journal.get()) != 0 ||
      (keep.copied && !keep.flush_each && ::syncfs(keep.area.get()) != 0)) {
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

// Swaps the directories a and b of the directory top.
bool exchange(int top, const std::string& a, const std::string& b) {
  return ::renameat2(top, a.c_str(), top, b.c_str(), RENAME_EXCHANGE) == 0;
}

// With the lock held: the whole generation in the application's area goes
// aside, an empty area in its place, in one step: killed at any moment, the
// next run finds either the older generation in place or it aside and an
// area without a journal (see recover_aside). Fails where the file system
// cannot swap two directories: the older generation is then removed as the
// run begins.
bool set_older_aside(RunState& state) {
  PreviousKeep& keep = state.previous;
  const std::string aside = apputil::PreviousAsideName(state.app_name);
  const int top = keep.top.get();
  auto area = open_private(top, state.app_name.c_str(), area_path(state),
                           /*make=*/false);
  if (!area) {
    return false;
  }
  const auto bytes = apputil::PreviousBytesAt(area->get());
  if (!bytes || !apputil::RemoveTreeAt(top, aside) ||
      ::mkdirat(top, aside.c_str(), 0700) != 0) {
    return false;
  }
  if (!exchange(top, aside, state.app_name)) {
    ::unlinkat(top, aside.c_str(), AT_REMOVEDIR);
    return false;
  }
  keep.older_aside = true;
  keep.older_bytes = *bytes;
  return true;
}

// With the lock held: removes the older generation (or sets it aside) and
// begins this run's.
Status begin_generation(RunState& state) {
  PreviousKeep& keep = state.previous;
  RETURN_IF_FAILED(open_top(state, keep, /*make=*/true));
  const std::string area = area_path(state);
  if (!set_older_aside(state)) {
    // The index goes first: a removal cut short leaves no whole generation.
    ::unlinkat(keep.top.get(),
               (state.app_name + "/" + apputil::kPreviousIndex).c_str(), 0);
    RETURN_IF_FAILED(apputil::RemoveTreeAt(keep.top.get(), state.app_name));
    if (::mkdirat(keep.top.get(), state.app_name.c_str(), 0700) != 0) {
      return LastError("mkdir", area);
    }
  }
  RETURN_IF_FAILED(open_area(state));
  RETURN_IF_FAILED(set_limit(state));
  prepare_index(keep);
  RETURN_IF_FAILED(keep_own_files(state, keep.area.get()));
  keep.unflushed = true;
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

// With the lock held: the older generation set aside goes for good.
void drop_older(RunState& state) {
  PreviousKeep& keep = state.previous;
  if (keep.older_aside) {
    std::ignore = apputil::RemoveTreeAt(
        keep.top.get(), apputil::PreviousAsideName(state.app_name));
    keep.older_aside = false;
  }
}

// With the lock held: removes the application's area, the generation it
// holds and one set aside.
void remove_area(RunState& state) {
  PreviousKeep& keep = state.previous;
  keep.journal = Fd();
  keep.index = Fd();
  keep.area = Fd();
  if (keep.top || open_top(state, keep, /*make=*/false)) {
    std::ignore = apputil::RemoveTreeAt(keep.top.get(), state.app_name);
  }
  drop_older(state);
}

// With the lock held: keeps nothing from here on, and nothing of what was
// kept.
void give_up(RunState& state, const std::string& why) {
  say("[Warning] the previous version of " + state.app_name +
      " is not kept: " + why + "\n");
  state.previous.given_up = true;
  remove_area(state);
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

// With the lock held: keeps the old file or link, open as old, at name in
// dir before it is replaced or removed.
Status keep_old(RunState& state, int dir, const char* name,
                const std::string& where, const OldEntry& old) {
  PreviousKeep& keep = state.previous;
  if (S_ISDIR(old.st.st_mode)) {
    return {};  // no file can be renamed over it: nothing replaces it
  }
  const int64_t bytes =
      S_ISREG(old.st.st_mode) ? static_cast<int64_t>(old.st.st_blocks) * 512
                              : 0;
  if (keep.bytes + bytes > keep.limit) {
    give_up(state, beyond_limit(state));
    return {};
  }
  const std::string slot = std::to_string(keep.next_slot++);
  if (Status kept = keep_entry(keep, dir, name, where, old, slot.c_str());
      !kept) {
    if (out_of_space(kept.error())) {
      give_up(state, kept.error().text());
      return {};
    }
    return refuse(where, kept.error());
  }
  keep.bytes += bytes;
  if (Status noted =
          journal(state, {apputil::PreviousEntry::Kind::kept, slot, where});
      !noted) {
    ::unlinkat(keep.area.get(), slot.c_str(), 0);
    keep.bytes -= bytes;
    return refuse(where, noted.error());
  }
  ++keep.replaced;
  return {};
}

// With the lock held: whether the run, in the end, replaced nothing: it made
// no path where none stood, and every path the generation kept stands as it
// was kept (a back-listed file that the restore put back, say).
bool replaced_nothing(RunState& state) {
  PreviousKeep& keep = state.previous;
  if (keep.changes > keep.replaced) {
    return false;
  }
  const std::string path = area_path(state) + "/" + apputil::kPreviousJournal;
  Fd fd(retry_eintr([&] {
    return ::openat(keep.area.get(), apputil::kPreviousJournal,
                    O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  }));
  if (!fd) {
    return false;
  }
  bool unchanged = true;
  auto read = apputil::ReadPreviousJournal(
      fd.get(), path, [&](const apputil::PreviousEntry& e) {
        unchanged = unchanged && stands_as_kept(keep.area.get(), e);
      });
  return read && unchanged;
}

// With the lock held: the older generation set aside takes the place of
// this run's, which goes.
void put_older_back(RunState& state) {
  PreviousKeep& keep = state.previous;
  const std::string aside = apputil::PreviousAsideName(state.app_name);
  keep.journal = Fd();
  keep.index = Fd();
  keep.area = Fd();
  if (exchange(keep.top.get(), aside, state.app_name)) {
    std::ignore = apputil::RemoveTreeAt(keep.top.get(), aside);
    keep.older_aside = false;
    return;
  }
  remove_area(state);
}

// With the lock held, before anything is replaced: settles an older
// generation that a run which did not end left aside. It stays aside while
// the unfinished generation is carried on; it is put back when the area
// holds no journal (the run was killed before it kept anything); it goes
// when the area is whole or gone (forgotten).
void recover_aside(RunState& state) {
  PreviousKeep& keep = state.previous;
  const std::string aside = apputil::PreviousAsideName(state.app_name);
  struct stat st {};
  if (!open_top(state, keep, /*make=*/false) ||
      ::fstatat(keep.top.get(), aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return;
  }
  auto area = open_private(keep.top.get(), state.app_name.c_str(),
                           area_path(state), /*make=*/false);
  if (area && !apputil::PreviousBytesAt(area->get()) &&
      ::fstatat(area->get(), apputil::kPreviousJournal, &st,
                AT_SYMLINK_NOFOLLOW) == 0) {
    keep.older_aside = true;
    keep.older_bytes = 0;
    return;
  }
  if (area && !apputil::PreviousBytesAt(area->get()) &&
      exchange(keep.top.get(), aside, state.app_name)) {
    std::ignore = apputil::RemoveTreeAt(keep.top.get(), aside);
    return;
  }
  std::ignore = apputil::RemoveTreeAt(keep.top.get(), aside);
}

// What stands at name in dir, for keep_previous: nothing (a new path), or
// open.
std::optional<OldEntry> find_old(int dir, const char* name,
                                 const std::string& path) {
  auto old = open_old(dir, name, path);
  if (!old) {
    return std::nullopt;
  }
  return std::move(*old);
}

}  // namespace

void continue_previous(RunState& state) {
  std::lock_guard<std::mutex> hold(state.previous.lock);
  recover_aside(state);
  PreviousKeep& keep = state.previous;
  struct stat st {};
  if (!keep.top ||
      ::fstatat(keep.top.get(),
                (state.app_name + "/" + apputil::kPreviousJournal).c_str(),
                &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      apputil::PreviousBytes(state.state_dir, state.app_name)) {
    return;  // nothing unfinished: begun afresh at the first replacement
  }
  if (Status carried = carry_on(state); !carried) {
    give_up(state, carried.error().text());
    return;
  }
  keep.started = true;
  if (keep.bytes > keep.limit) {
    give_up(state, beyond_limit(state));
  }
}

Status keep_previous(RunState& state, int dir, const std::string& name,
                     const std::string& path, bool absent) {
  if (absent) {
    return {};
  }
  std::lock_guard<std::mutex> hold(state.previous.lock);
  PreviousKeep& keep = state.previous;
  if (keep.given_up) {
    return {};
  }
  const std::string where = absolute_path(path);
  auto old = find_old(dir, name.c_str(), where);
  if (!old) {
    return {};  // a new path: found by rollback from the manifests
  }
  if (keep.journaled.contains(where)) {
    ++keep.replaced;
    return {};
  }
  if (!ready(state)) {
    return {};
  }
  return keep_old(state, dir, name.c_str(), where, *old);
}

namespace {

// Calls keep with path's directory, reached from "/" as the mirror reaches
// it, and its last element; nothing stands there when the directory does
// not exist.
template <typename Keep>
Status through_parent(const std::string& path, Keep keep) {
  const std::string where = absolute_path(path);
  auto dir = apputil::OpenParentSafely(where);
  if (!dir) {
    if (dir.error().err == ENOENT) {
      return {};
    }
    return dir.error();
  }
  return keep(dir->get(), std::string(apputil::SplitParent(where).second),
              where);
}

}  // namespace

Status keep_previous(RunState& state, const std::string& path, bool absent) {
  if (absent) {
    return {};
  }
  return through_parent(path, [&](int dir, const std::string& name,
                                  const std::string& where) {
    return keep_previous(state, dir, name, where);
  });
}

Status keep_previous_dir(RunState& state, int dir, const std::string& name,
                         const std::string& path) {
  std::lock_guard<std::mutex> hold(state.previous.lock);
  PreviousKeep& keep = state.previous;
  const std::string where = absolute_path(path);
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISDIR(st.st_mode)) {
    return {};
  }
  if (keep.journaled.contains(where)) {
    ++keep.replaced;
    return {};
  }
  if (!ready(state)) {
    return {};
  }
  apputil::PreviousEntry entry{apputil::PreviousEntry::Kind::dir, "", where};
  entry.mode = st.st_mode & 07777;
  entry.uid = st.st_uid;
  entry.gid = st.st_gid;
  if (Status noted = journal(state, entry); !noted) {
    return refuse(path, noted.error());
  }
  ++keep.replaced;
  return {};
}

Status keep_previous_dir(RunState& state, const std::string& path) {
  return through_parent(path, [&](int dir, const std::string& name,
                                  const std::string& where) {
    return keep_previous_dir(state, dir, name, where);
  });
}

void previous_to_flush(RunState& state, FlushSet& flush) {
  std::lock_guard<std::mutex> hold(state.previous.lock);
  PreviousKeep& keep = state.previous;
  if (keep.started && !keep.given_up && keep.journal) {
    // Through the journal, a file as the copies are: an overlay tells its
    // directories' device apart from its files'.
    if (keep.unflushed) {
      flush.add(keep.journal, std::nullopt);
      keep.unflushed = false;
    } else {
      flush.add_file(keep.journal);
    }
  }
}

Status flush_previous(RunState& state) {
  std::lock_guard<std::mutex> hold(state.previous.lock);
  PreviousKeep& keep = state.previous;
  if (!keep.started || keep.given_up || !keep.journal) {
    return {};
  }
  // A copy's bytes, the old record and the journal.
  FlushSet flush;
  if (keep.unflushed) {
    flush.add(keep.journal, std::nullopt);
    keep.unflushed = false;
  } else {
    flush.add_file(keep.journal);
  }
  if (Status flushed = flush.flush(); !flushed) {
    return apputil::SysError{flushed.error().err, "flush",
                             area_path(state)};
  }
  return {};
}

void note_previous_change(RunState& state) {
  std::lock_guard<std::mutex> hold(state.previous.lock);
  state.previous.changed = true;
  ++state.previous.changes;
}

bool carrying_on_previous(RunState& state) {
  std::lock_guard<std::mutex> hold(state.previous.lock);
  return state.previous.started && !state.previous.given_up;
}

void finish_previous(RunState& state, ManifestWritten manifest) {
  const bool no_manifest = manifest == ManifestWritten::no;
  std::lock_guard<std::mutex> hold(state.previous.lock);
  PreviousKeep& keep = state.previous;
  if (!keep.started || keep.given_up) {
    if (keep.changed && !keep.given_up) {
      // What an older generation kept is no longer what the last run
      // replaced.
      remove_area(state);
    }
    return;
  }
  if (keep.older_aside && replaced_nothing(state)) {
    put_older_back(state);
    return;
  }
  std::string why = "the run's manifest was not written";
  if (!no_manifest) {
    Status written = write_index(state);
    if (written) {
      drop_older(state);
      return;
    }
    why = written.error().text();
  }
  // What was kept stays: the next run carries the generation on.
  say("[Warning] the previous version of " + state.app_name +
      " is not whole yet: " + why + "; the next run makes it whole\n");
}
