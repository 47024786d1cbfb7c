// Whether root may trust a file or directory it finds, from its status
// alone: nobody but root and the running user may have changed it, or be
// able to change it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace apputil {

// Why a directory that a run keeps its own files in (staging, state, record
// and marker directories) cannot be trusted, or nullptr: st (lstat, links not
// followed) is a symbolic link, not a directory, not owned by user, or
// writable by group or others.
const char* UntrustedStateDir(const struct stat& st, uid_t user);

// Why a file that a run keeps (the install record, the version marker, an
// archive or journal it left) cannot be trusted, or nullptr: st (lstat) is a
// symbolic link, not a regular file, not owned by user, writable by group or
// others, or has other hard links (through which a change would reach
// another file).
const char* UntrustedStateFile(const struct stat& st, uid_t user);

// Why a part of a package, or a directory above it, cannot be trusted with
// what root runs and installs, or nullptr: st (stat of a file or directory,
// lstat of a link) is owned by neither root nor user, or is writable by
// group or others. A sticky directory (like /tmp) may be writable by all:
// only an entry's owner can then rename or remove it. A link's own mode
// means nothing; its owner counts.
enum class PackagePart { above, package };
const char* UntrustedPackagePart(const struct stat& st, uid_t user,
                                 PackagePart part);

}  // namespace apputil
