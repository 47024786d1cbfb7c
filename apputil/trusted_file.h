// Reading the installer's state files only where root, or the user reading
// them, could have written them: install records, version markers, the lock
// and progress documents. A file that another user owns, anyone else could
// change, or that is no regular file (a link, a FIFO, a device) is refused,
// so that no other user can steer what is read, nor make a reader hang or
// swallow an endless stream.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

#include "apputil/fd.h"
#include "apputil/result.h"

namespace apputil {

// The most an install record may hold: one path per line, for a package of
// a few hundred thousand files.
inline constexpr size_t kRecordLimit = size_t{64} << 20;
// The most the lock file may hold: a process id and an application's name.
inline constexpr size_t kLockLimit = 4096;
// The most a progress document may hold: one line of a few hundred bytes,
// with up to two paths in its error.
inline constexpr size_t kDocumentLimit = size_t{1} << 20;

// Why a file with status st (links not followed) cannot be trusted by user:
// "a symbolic link", "not a regular file", "owned by user N" (neither root
// nor user) or "writable by group or others"; empty when it can be.
std::string UntrustedFile(const struct stat& st, uid_t user);

// The same for a directory that holds such files: "a symbolic link", "not a
// directory", "owned by user N" or "writable by group or others".
std::string UntrustedDir(const struct stat& st, uid_t user);

// The refusal of path for why: op "refuse", err EPERM.
SysError Refusal(const std::string& path, std::string why);

// Opens path, relative to dir_fd (AT_FDCWD: the working directory) with
// flags (O_RDONLY or O_RDWR, O_CREAT with mode), never following a link at
// its last element and never waiting on a FIFO, and checks what it opened
// for the running user. Fails with the open's failure, or with the refusal.
Result<Fd> OpenTrusted(int dir_fd, const std::string& path, int flags,
                       mode_t mode = 0);

// The whole of fd, open on path, when it holds at most limit bytes; a
// larger file is refused ("larger than N bytes").
Result<std::string> ReadBounded(int fd, const std::string& path,
                                size_t limit);

// OpenTrusted read-only, then ReadBounded.
Result<std::string> ReadTrusted(const std::string& path, size_t limit);

// The status of path, links not followed, when it is a file the running user
// can trust; fails with the lstat's failure or the refusal.
Result<struct stat> StatTrusted(const std::string& path);

}  // namespace apputil
