// Putting a kept file, link or directory back at its place as root, where
// the place is given as a directory handle reached without links
// (apputil/safe_walk.h) and a name in it: everything is done with the *at
// calls on that handle, never by a path, so that a link planted on the way
// cannot turn the work towards another place.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <functional>
#include <string>
#include <string_view>

#include "apputil/fd.h"
#include "apputil/result.h"

namespace appctl {

// The name, beside name, under which a file is made before it is renamed
// into place: recognizable, so that one left by an interrupted rollback is
// found and removed by the next.
std::string PlacingName(const std::string& name);

// Whether name is one that PlacingName gives: a file on its way into place,
// never one of its own (an install record, say).
bool IsPlacingName(std::string_view name);

// Removes what an interrupted rollback left at PlacingName(name) in dir: only
// a regular file or a link, and only root's; anything else is left where it
// is (and then blocks the placing, which fails on it).
void RemoveLeftover(int dir, const std::string& name);

// What a file put in place is to look like.
struct Looks {
  mode_t mode = 0644;  // permission bits with set-user-ID and the like
  uid_t uid = 0;
  gid_t gid = 0;
  struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
};

// Puts the area's entry slot (a regular file or a link) at dir's name: a
// hard link where both lie on one file system, a copy otherwise (a reflink
// where the file system offers one, else the bytes, with the kept owner,
// mode and times, flushed to the disk), under PlacingName(name) and then
// renamed over name. shown: the path as told in failures. On success st
// holds the status of what now stands at name.
apputil::Status PlaceKept(int area, const std::string& slot, int dir,
                          const std::string& name, const std::string& shown,
                          struct stat& st);

// Writes bytes to dir's name the same way, as a regular file that looks as
// looks says.
apputil::Status PlaceBytes(int dir, const std::string& name,
                           std::string_view bytes, const Looks& looks,
                           const std::string& shown);

// The same with the bytes that write writes to the file open as its fd, a
// piece at a time, so that a large file is never held whole.
apputil::Status PlaceWritten(int dir, const std::string& name,
                             const std::function<apputil::Status(int)>& write,
                             const Looks& looks, const std::string& shown);

// Makes the directory name in dir with the mode and owner looks gives; a
// directory already there (made by an interrupted rollback) is given them
// when it is root's.
apputil::Status PlaceDir(int dir, const std::string& name, const Looks& looks,
                         const std::string& shown);

}  // namespace appctl
