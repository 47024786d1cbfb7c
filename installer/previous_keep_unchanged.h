// Whether a path the previous version kept still stands as it was kept: a
// run whose kept paths all do (the configuration that the restore put
// back, say) replaced nothing in the end.
#pragma once

#include <sys/stat.h>

#include "apputil/previous.h"

// Whether a and b are the same file.
inline bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the path of entry, reached from "/" as every path of the run is,
// is what the area open as area kept for it: the same file, or one of the
// same kind, mode, owner and content (the same text for a link); for a
// directory entry, a directory with the noted mode and owner.
bool stands_as_kept(int area, const apputil::PreviousEntry& entry);
