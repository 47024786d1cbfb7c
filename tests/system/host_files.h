// File access for the system tests and for the programs that run them: the
// sandbox, the probe and the test cases all read, write, list and remove
// files with these. Nothing here prints or fails a test; every function says
// by its result whether it worked. The functions that take a directory
// descriptor reach paths one element at a time, so that trees deeper than
// PATH_MAX are read and removed as well as shallow ones.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apputil/fd.h"

namespace systest {

// Reads fd from its offset to the end; nothing when a read fails.
std::optional<std::string> ReadToEnd(int fd);

// Writes the whole of data to fd; false when a write fails.
bool WriteAll(int fd, std::string_view data);

// The content of the file at path, links followed: the installer, the probe
// or a program the tests copy from the host.
std::optional<std::string> ReadFile(const std::string& path);

// The content of the regular file name in dir_fd (AT_FDCWD: name is a path),
// opened without following a link and without waiting on a pipe; nothing
// when it is anything but a regular file or cannot be read.
std::optional<std::string> ReadRegularAt(int dir_fd, const std::string& name);

// The text of the symbolic link name in dir_fd (AT_FDCWD: name is a path);
// nothing when it is not a link.
std::optional<std::string> ReadLinkAt(int dir_fd, const std::string& name);

// Opens the directory name in dir_fd without following a link; an invalid
// Fd when that fails.
apputil::Fd OpenDirAt(int dir_fd, const std::string& name);

// Whether OpenDirs creates the elements that are missing.
enum class Create { missing, no };

// Opens the directory rel ("a/b/c", relative; "" is root itself) below root,
// one element at a time, creating missing elements with mode 0755 when
// asked. An invalid Fd when an element cannot be opened.
apputil::Fd OpenDirs(const std::string& root, const std::string& rel,
                     Create create);

// An absolute path's directory part without its leading "/", and its last
// element: "/a/b/c" gives "a/b" and "c", "/c" gives "" and "c".
std::pair<std::string, std::string> SplitPath(const std::string& path);

// Calls visit(path, st) for every entry below the directory dir_fd, an entry
// before what lies below it, each directory's entries in the order the
// directory lists them; path is "/name/..." relative to dir_fd and st the
// entry's own status (links are never followed). Returns what could not be
// listed or examined, one "path: reason" each; empty when the walk was whole.
std::vector<std::string> WalkTree(
    int dir_fd,
    const std::function<void(const std::string&, const struct stat&)>& visit);

// Removes the entry name of dir_fd and everything below it, links never
// followed and other file systems never entered. Returns what could not be
// removed, one "path: reason" each (path relative to dir_fd).
std::vector<std::string> RemoveTreeAt(int dir_fd, const std::string& name);

}  // namespace systest
