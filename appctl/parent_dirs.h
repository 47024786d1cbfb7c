// Reaching a path's directory from "/" without following a symbolic link on
// the way, so that a link planted in a parent directory can never turn a
// removal towards another place. Where this fails on a link, remove and
// rollback reach the path as the installer does (apputil/safe_walk.h) and
// change it only where the last run's manifest vouches for what stands
// there.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "apputil/fd.h"
#include "apputil/result.h"

namespace appctl {

// Opens the directory that holds path (absolute, cleaned, not "/") as an
// O_PATH handle for the *at calls, one element at a time from "/", never
// through a symbolic link but the system's merged-/usr links at the top
// (/bin -> usr/bin, /sbin, /lib...), which lead through /usr. Fails with ELOOP when an element is a symbolic
// link, ENOENT or ENOTDIR when one is missing or no directory, and with the
// error of the open otherwise; the failure names the element.
apputil::Result<apputil::Fd> OpenParentNoLinks(std::string_view path);

// The text of the link name in the directory dir, whose status (links not
// followed) is st; nothing when it is no link or cannot be read.
std::optional<std::string> LinkTextAt(int dir, const std::string& name,
                                      const struct stat& st);

}  // namespace appctl
