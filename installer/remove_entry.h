// One remove-list entry: reached through its directory, kept for the
// previous version, removed.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

#include "apputil/fd.h"
#include "apputil/result.h"

struct RunState;

// A remove-list entry, reached through its directory: see
// apputil/safe_walk.h.
struct Removal {
  apputil::Fd dir;
  std::string name;
  // What stands there; nothing when nothing does.
  std::optional<struct stat> st;
};

// path (absolute) reached. A link on the way that another user could have
// planted fails it; a path that cannot be reached otherwise (missing, a
// name too long, a NUL byte) has nothing to remove, as a path that lstat
// fails on.
apputil::Result<Removal> reach_removal(const std::string& path);

// Keeps what the entry names for the previous version before it goes; fails
// when it must stay, the previous version being unable to keep it.
apputil::Status keep_removed(RunState& state, const std::string& path,
                             const Removal& r);

// Removes a file, a symbolic link (the link itself) or an empty directory;
// a non-empty one stays.
void remove_path(const Removal& r);
