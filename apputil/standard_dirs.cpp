// The standard directories of the file-system hierarchy: the one list that
// removal keeps and that no package may be.
#include "apputil/standard_dirs.h"

#include <algorithm>
#include <iterator>

#include "apputil/places.h"

namespace apputil {
namespace {

// The directories that removal never takes, even when it leaves them empty:
// the hierarchy's own (which the system, other packages or the administrator
// expect to find), the directories an application's files go into as a
// matter of course, and the installer's state, staging and record
// directories. The one list of them; a trailing "/" is not part of a name.
constexpr std::string_view kStandardDirs[] = {
    "/",
    "/bin",
    "/boot",
    "/dev",
    "/etc",
    "/etc/cron.d",
    "/etc/default",
    "/etc/init.d",
    "/etc/logrotate.d",
    "/etc/profile.d",
    "/etc/systemd",
    "/etc/systemd/system",
    "/home",
    "/lib",
    "/lib32",
    "/lib64",
    "/media",
    "/mnt",
    "/opt",
    "/proc",
    "/root",
    "/run",
    "/sbin",
    "/srv",
    "/sys",
    "/tmp",
    "/usr",
    "/usr/bin",
    "/usr/games",
    "/usr/include",
    "/usr/lib",
    "/usr/lib/systemd",
    "/usr/lib/systemd/system",
    "/usr/lib32",
    "/usr/lib64",
    "/usr/libexec",
    "/usr/local",
    "/usr/local/bin",
    "/usr/local/etc",
    "/usr/local/games",
    "/usr/local/include",
    "/usr/local/lib",
    "/usr/local/libexec",
    "/usr/local/man",
    "/usr/local/sbin",
    "/usr/local/share",
    "/usr/local/share/doc",
    "/usr/local/share/man",
    "/usr/local/src",
    "/usr/sbin",
    "/usr/share",
    "/usr/share/applications",
    "/usr/share/doc",
    "/usr/share/info",
    "/usr/share/locale",
    "/usr/share/man",
    "/usr/share/man/man1",
    "/usr/share/man/man2",
    "/usr/share/man/man3",
    "/usr/share/man/man4",
    "/usr/share/man/man5",
    "/usr/share/man/man6",
    "/usr/share/man/man7",
    "/usr/share/man/man8",
    "/usr/src",
    "/var",
    "/var/backups",
    "/var/cache",
    "/var/lib",
    "/var/local",
    "/var/lock",
    "/var/log",
    "/var/mail",
    "/var/opt",
    "/var/run",
    "/var/spool",
    "/var/tmp",
    kStagingDir,
    kStateDir,
    kUninstallDir,
    kVersionDir,
};

std::string_view without_trailing_slash(std::string_view dir) {
  while (dir.size() > 1 && dir.back() == '/') {
    dir.remove_suffix(1);
  }
  return dir;
}

}  // namespace

bool IsStandardDir(std::string_view path) {
  return std::any_of(std::begin(kStandardDirs), std::end(kStandardDirs),
                     [&](std::string_view dir) {
                       return without_trailing_slash(dir) == path;
                     });
}

std::span<const std::string_view> StandardDirList() {
  return kStandardDirs;
}

}  // namespace apputil
