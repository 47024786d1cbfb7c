// The previous version's areas: opened root's alone, their limit and slots,
// the older generation set aside and put back.
#include "previous_area.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

#include "apputil/apputil.h"
#include "apputil/dir.h"
#include "apputil/previous.h"
#include "apputil/safe_walk.h"
#include "run_state.h"

using apputil::Fd;
using apputil::LastError;
using apputil::retry_eintr;
using apputil::Status;

namespace {

// The functions here share state.previous and work through the descriptors in it: open_top fills
// keep.top, open_area opens the application's directory below it as keep.area, and set_limit and
// count_slots need keep.area open. An older generation changes places with the current one by a
// swap of two names under keep.top. set_older_aside notes that swap in older_aside and
// older_bytes, so it has to run before set_limit, which counts those bytes as free. drop_older,
// put_older_back and remove_area end what it began, and recover_aside picks up what an earlier run
// left aside.
constexpr auto kOverlayMagic = OVERLAYFS_SUPER_MAGIC;

// Whether the directory open as fd is root's alone.
bool private_dir(int fd) {
  struct stat st {};
  // The mask 077 covers all group and other bits: mode 0700 passes, 0750 leaves 050 and fails.
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) &&
         st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// Opens name in dir as a directory that must be root's alone; made first
// when make says so.
apputil::Result<Fd> open_private(int dir, const char* name,
                                 const std::string& path, bool make) {
  // A directory that already exists is taken as it is; private_dir below decides whether it will
  // do.
  if (make && ::mkdirat(dir, name, 0700) != 0 && errno != EEXIST) {
    return LastError("mkdir", path);
  }
  Fd fd(retry_eintr([&] {
    // O_NOFOLLOW refuses a symbolic link under this name, and the check is then made on the open
    // descriptor, so the directory checked is the one used.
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

// The number an area's entry name stands for, when it is a kept entry's.
std::optional<size_t> slot_number(std::string_view name) {
  size_t n = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
  // The whole name must be digits: "12" gives 12, while "12a" and an empty name give nothing.
  // Nineteen digits at most keep the number below the limit of 64 bits, so that count_slots can
  // add one to it.
  if (ec != std::errc() || end != name.data() + name.size() ||
      name.size() > 19) {
    return std::nullopt;
  }
  return n;
}

// Swaps the directories a and b of the directory top.
bool exchange(int top, const std::string& a, const std::string& b) {
  // Both names must exist. Neither is missing at any moment, which a pair of plain renames could
  // not promise.
  return ::renameat2(top, a.c_str(), top, b.c_str(), RENAME_EXCHANGE) == 0;
}

}  // namespace

std::string area_path(const RunConfig& state) {
  return apputil::PreviousArea(state.state_dir, state.app_name);
}

std::string absolute_path(const std::string& path) {
  if (path.starts_with('/')) {
    return path;
  }
  // getcwd allocates the buffer itself here, hence the free; when it fails, "/" stands in.
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0),
                                                  &std::free);
  return apputil::JoinPath(cwd ? cwd.get() : "/", path);
}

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

Status open_area(RunState& state) {
  auto area = open_private(state.previous.top.get(), state.app_name.c_str(),
                           area_path(state), /*make=*/false);
  if (!area) {
    return area.error();
  }
  state.previous.area = std::move(*area);
  return {};
}

Status set_limit(RunState& state) {
  PreviousKeep& keep = state.previous;
  struct statvfs vfs {};
  struct statfs fs {};
  if (::fstatvfs(keep.area.get(), &vfs) != 0 ||
      ::fstatfs(keep.area.get(), &fs) != 0) {
    return LastError("statvfs", area_path(state));
  }
  // keep_entry reads both flags: copy_not_link makes it copy rather than try a link first,
  // flush_each makes it fsync each copy at once.
  keep.copy_not_link = fs.f_type == kOverlayMagic;
  keep.flush_each = fs.f_type == FUSE_SUPER_MAGIC;
  // The older generation set aside is as good as free: it goes at the end.
  const int64_t free_bytes =
      static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize) +
      keep.older_bytes;
  // Dividing first keeps the product small and rounds down: 1050 free bytes at a share of 20 give
  // 200, not 210.
  keep.limit = free_bytes / 100 * state.previous_share;
  return {};
}

std::string beyond_limit(const RunState& state) {
  return "it would take more than " + std::to_string(state.previous.limit) +
         " bytes (" + std::to_string(state.previous_share) +
         "% of the free space of " + state.state_dir + ")";
}

Status count_slots(RunState& state) {
  PreviousKeep& keep = state.previous;
  // The listing gets a duplicate descriptor, so that keep.area stays open after it.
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
    // Gaps are not filled: entries 0, 3 and 7 give 8 as the next slot.
    keep.next_slot = std::max(keep.next_slot, *n + 1);
    if (S_ISREG(st.st_mode)) {
      // st_blocks counts units of 512 bytes, so this is the space taken on disk, not the file's
      // length. Links take a slot but add no bytes.
      keep.bytes += static_cast<int64_t>(st.st_blocks) * 512;
    }
  }
  return {};
}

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
  // Anything left under the aside name goes first, since mkdirat fails on an existing name, but
  // only once the current area has proved to hold a readable byte count.
  if (!bytes || !apputil::RemoveTreeAt(top, aside) ||
      ::mkdirat(top, aside.c_str(), 0700) != 0) {
    return false;
  }
  if (!exchange(top, aside, state.app_name)) {
    ::unlinkat(top, aside.c_str(), AT_REMOVEDIR);
    return false;
  }
  // From here the application's name leads to the empty directory, while the descriptor opened
  // above still refers to the older generation; the caller has to open the area anew.
  keep.older_aside = true;
  keep.older_bytes = *bytes;
  return true;
}

void drop_older(RunState& state) {
  PreviousKeep& keep = state.previous;
  if (keep.older_aside) {
    std::ignore = apputil::RemoveTreeAt(
        keep.top.get(), apputil::PreviousAsideName(state.app_name));
    keep.older_aside = false;
  }
}

void remove_area(RunState& state) {
  PreviousKeep& keep = state.previous;
  keep.journal = Fd();
  keep.index = Fd();
  keep.area = Fd();
  // give_up_keeping can come here after open_top itself failed, so the top may still have to be
  // opened; it is not created just to remove something from it.
  if (keep.top || open_top(state, keep, /*make=*/false)) {
    std::ignore = apputil::RemoveTreeAt(keep.top.get(), state.app_name);
  }
  drop_older(state);
}

void put_older_back(RunState& state) {
  PreviousKeep& keep = state.previous;
  const std::string aside = apputil::PreviousAsideName(state.app_name);
  keep.journal = Fd();
  keep.index = Fd();
  keep.area = Fd();
  // After the swap the aside name holds this run's generation, which is what gets removed. When
  // the swap fails, remove_area takes away both.
  if (exchange(keep.top.get(), aside, state.app_name)) {
    std::ignore = apputil::RemoveTreeAt(keep.top.get(), aside);
    keep.older_aside = false;
    return;
  }
  remove_area(state);
}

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
  // No byte count but a journal means an unfinished generation. older_aside is set so that the end
  // of this run drops the older one or puts it back; with older_bytes at 0, set_limit does not
  // count its space as free.
  if (area && !apputil::PreviousBytesAt(area->get()) &&
      ::fstatat(area->get(), apputil::kPreviousJournal, &st,
                AT_SYMLINK_NOFOLLOW) == 0) {
    keep.older_aside = true;
    keep.older_bytes = 0;
    return;
  }
  // The journal case has returned by now, so an area without a byte count holds no journal either,
  // and the older generation can take its place.
  if (area && !apputil::PreviousBytesAt(area->get()) &&
      exchange(keep.top.get(), aside, state.app_name)) {
    std::ignore = apputil::RemoveTreeAt(keep.top.get(), aside);
    return;
  }
  std::ignore = apputil::RemoveTreeAt(keep.top.get(), aside);
}
