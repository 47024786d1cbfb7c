// Reaching a path as root: from "/" one element at a time, each opened
// through its parent's descriptor and never re-resolved by name, so that what
// is checked is what is used. A symbolic link met on the way is followed only
// when following it cannot pass from what another user controls to what they
// do not: a link that is root's, in a directory that only root can change,
// is followed (the merged-/usr links, an administrator's own); a link that
// another user could have made or moved is followed only while every element
// its text leads through is that user's own. Directories that other users
// own are entered all the same (an application's data directory is its
// service account's), through the held descriptor only.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "apputil/fd.h"
#include "apputil/result.h"

namespace apputil {

// Whether a walk creates the directories it finds missing.
enum class Missing { fail, make };

// Which links a walk follows: those that no other user could have steered
// (above), or only the system's own merged-/usr links at the top (/bin ->
// usr/bin, /sbin, /lib...), for a removal that must not even follow an
// administrator's link where a record names the path below it.
enum class Links { safe, system_only };

// The reason of a walk's refusal of a link that user owner controls.
std::string UnsafeLinkReason(uid_t owner);

// Opens the directory dir (absolute) as an O_PATH handle for the *at calls,
// reached as above. With Missing::make, a missing element is created with
// mode (less the umask) through its parent's descriptor. Fails naming the
// element reached: ENOENT or ENOTDIR when one is missing or no directory,
// ELOOP with the reason UnsafeLinkReason for a link that is not followed (or
// too many links), the open's error otherwise.
Result<Fd> OpenDirSafely(std::string_view dir, Missing missing = Missing::fail,
                         mode_t mode = 0755);

// The directory that holds path (absolute, not "/"), opened as
// OpenDirSafely does; its last element is for the caller's *at calls, which
// never follow it.
Result<Fd> OpenParentSafely(std::string_view path,
                            Missing missing = Missing::fail,
                            mode_t mode = 0755);

// The same for links: with Links::system_only any link but the merged-/usr
// ones fails the walk with ELOOP (and no reason), naming it.
Result<Fd> OpenParentSafely(std::string_view path, Links links);

// A directory a walk reached for a beginning of the path it was given.
struct ReachedDir {
  std::string prefix;
  Fd fd;
  struct stat st {};
};

// The directories the last walk passed, held, so that the next walk of a
// path that begins the same way starts where the two part instead of at "/":
// a mirror reaches thousands of directories, most of them siblings. A
// directory swapped after it was reached changes nothing, as for any held
// directory. For one thread.
class HeldWalk {
 public:
  explicit HeldWalk(Links links = Links::safe) : links_(links) {}
  // The directory dir (absolute, cleaned), reached as OpenDirSafely does and
  // held until the next call; its descriptor. Fails as OpenDirSafely.
  Result<int> Open(std::string_view dir);
  // The same directory as a descriptor of the caller's own (an O_PATH
  // handle), which stays valid whatever the next walks let go.
  Result<Fd> Reach(std::string_view dir);
  // Lets every directory go.
  void Clear() { chain_.clear(); }

 private:
  Links links_;
  std::vector<ReachedDir> chain_;
};

// The directory of path (all before its last "/"; "/" for a top-level
// path), and its last element.
std::pair<std::string_view, std::string_view> SplitParent(
    std::string_view path);

}  // namespace apputil
