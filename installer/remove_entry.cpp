/*
 * Handles one remove-list path in steps sharing a Removal: the parent directory is opened once,
 * and keeping, then unlinking, go through that held descriptor.
 */
#include "remove_entry.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <tuple>
#include <utility>

#include "apputil/safe_walk.h"
#include "previous_keep.h"
#include "run_state.h"

apputil::Result<Removal> reach_removal(const std::string& path) {
  Removal r;
  // As a C string the path would end at the NUL and name another file.
  if (path.find('\0') != std::string::npos) {
    return r;
  }
  auto dir = apputil::OpenParentSafely(path);
  if (!dir) {
    // An empty reason yields an empty st, which turns both later steps into no-ops.
    if (dir.error().reason.empty()) {
      return r;
    }
    return dir.error();
  }
  r.dir = std::move(*dir);
  r.name = std::string(apputil::SplitParent(path).second);
  struct stat st {};
  // Unfollowed, a link to a directory is kept as a link, not as a directory.
  if (::fstatat(r.dir.get(), r.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    r.st = st;
  }
  return r;
}

void remove_path(const Removal& r) {
  if (!r.st) {
    return;
  }
  const int dir = r.dir.get();
  // Unlinking a directory fails with EISDIR on Linux, EPERM under POSIX.
  if (::unlinkat(dir, r.name.c_str(), 0) != 0 &&
      (errno == EISDIR || errno == EPERM)) {
    // A non-empty one stays.
    std::ignore = ::unlinkat(dir, r.name.c_str(), AT_REMOVEDIR);
  }
}

apputil::Status keep_removed(RunState& state, const std::string& path,
                             const Removal& r) {
  if (!r.st) {
    return {};
  }
  const int dir = r.dir.get();
  apputil::Status kept = S_ISDIR(r.st->st_mode)
                             ? keep_previous_dir(state, dir, r.name, path)
                             : keep_previous(state, dir, r.name, path);
  if (kept) {
    note_previous_change(state);
  }
  return kept;
}
