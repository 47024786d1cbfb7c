// One old file or link, kept in the previous version's area before the run
// replaces or removes it: opened once, without following it, through the
// directory that holds it, and kept as that file with its own status, never
// by its name again.
#pragma once

#include <sys/stat.h>

#include <string>

#include "apputil/fd.h"
#include "apputil/result.h"

// What stands at a path, open.
struct OldEntry {
  apputil::Fd fd;  // O_PATH, the name not followed
  struct stat st {};
};

// Opens name in dir (path: its whole name, for failures). Fails with the
// open's error; ENOENT: nothing stands there.
apputil::Result<OldEntry> open_old(int dir, const char* name,
                                   const std::string& path);

// How the area keeps an entry: one more link where it can (the area lies on
// the file system of the old file), or a copy.
enum class Keep { link_first, copy };
enum class Kept { link, copy_of_file, copy_of_link };

// Keeps old, opened at name in dir, as the entry slot of the area: a hard
// link to it, or a copy (a reflink where the file system offers one, else
// its bytes) with its owner, mode and times. Fails with EAGAIN when name no
// longer is the file opened, EINVAL for what is neither a regular file nor a
// link, else with the failing call's error; no entry is left then.
apputil::Result<Kept> keep_old_entry(int area, Keep how, int dir,
                                     const char* name, const std::string& path,
                                     const OldEntry& old, const char* slot);
