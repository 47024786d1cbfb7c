// The run's own places outside the package: their checks and their opening.
#include "own_places.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "apputil/manifest.h"
#include "apputil/trust.h"

using apputil::Fd;
using apputil::LastError;

namespace {

// lstat of path, or nothing when there is nothing there; *failed is set when
// something is there but cannot be examined.
bool look(const std::string& path, struct stat& st, int& failed) {
  failed = 0;
  if (::lstat(path.c_str(), &st) == 0) {
    return true;
  }
  if (errno != ENOENT) {
    failed = errno;
  }
  return false;
}

Outcome check_dir(const std::string& dir, const char* label) {
  struct stat st {};
  int failed = 0;
  if (!look(dir, st, failed)) {
    return failed == 0 ? Outcome{}
                       : Outcome::Stop(apputil::SysError{failed, "stat", dir});
  }
  if (const char* why = apputil::UntrustedStateDir(st, ::geteuid())) {
    return Outcome::Stop(std::string("unsafe ") + label + " " + dir + ": " +
                         why);
  }
  return {};
}

Outcome check_file(const std::string& path, const char* label) {
  struct stat st {};
  int failed = 0;
  if (!look(path, st, failed)) {
    return failed == 0 ? Outcome{}
                       : Outcome::Stop(apputil::SysError{failed, "stat", path});
  }
  if (const char* why = apputil::UntrustedStateFile(st, ::geteuid())) {
    return Outcome::Stop(std::string("unsafe ") + label + " " + path + ": " +
                         why);
  }
  return {};
}

}  // namespace

Outcome check_own_places(const RunConfig& state) {
  const std::string uninstall = apputil::CleanPath(state.uninstall_dir);
  const std::string version = apputil::CleanPath(state.version_dir);
  RETURN_IF_STOPPED(check_dir(state.state_dir, "state directory"));
  RETURN_IF_STOPPED(check_dir(uninstall, "record directory"));
  RETURN_IF_STOPPED(check_dir(version, "marker directory"));
  RETURN_IF_STOPPED(check_file(apputil::JoinPath(uninstall, state.app_name),
                               "install record"));
  RETURN_IF_STOPPED(
      check_file(apputil::JoinPath(version, state.app_name), "version marker"));
  return {};
}

Outcome open_own_file(const std::string& dir, const std::string& name,
                      const char* label, int flags, Fd& fd) {
  const std::string clean_dir = apputil::CleanPath(dir);
  const std::string path = apputil::JoinPath(clean_dir, name);
  // Through the directory that was checked: should it be swapped for
  // another after the check, the file is still opened in the checked one.
  Fd dir_fd(apputil::retry_eintr([&] {
    return ::open(clean_dir.c_str(),
                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }));
  struct stat st {};
  if (!dir_fd && errno == ELOOP) {
    return Outcome::Stop("unsafe directory " + clean_dir +
                         ": is a symbolic link");
  }
  // Reported as the file's own open would fail, most often for a missing
  // directory.
  if (!dir_fd || ::fstat(dir_fd.get(), &st) != 0) {
    return Outcome::Stop(LastError("open", path));
  }
  if (const char* why = apputil::UntrustedStateDir(st, ::geteuid())) {
    return Outcome::Stop(std::string("unsafe directory ") + clean_dir + ": " +
                         why);
  }
  // O_NONBLOCK: a pipe put in the file's place must not hold the run.
  fd = Fd(apputil::retry_eintr([&] {
    return ::openat(dir_fd.get(), name.c_str(),
                    flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  }));
  if (!fd) {
    apputil::SysError failed = LastError("open", path);
    // ENXIO: a pipe or socket without a reader, opened for writing.
    if (failed.err == ELOOP || failed.err == ENXIO) {
      return Outcome::Stop(std::string("unsafe ") + label + " " + path +
                           (failed.err == ELOOP ? ": is a symbolic link"
                                                : ": is not a regular file"));
    }
    return Outcome::Stop(failed);
  }
  if (::fstat(fd.get(), &st) != 0) {
    return Outcome::Stop(LastError("stat", path));
  }
  if (const char* why = apputil::UntrustedStateFile(st, ::geteuid())) {
    fd = Fd();
    return Outcome::Stop(std::string("unsafe ") + label + " " + path + ": " +
                         why);
  }
  std::ignore =
      ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  // Readable by a reader of any user, writable by none, whatever the umask.
  if ((st.st_mode & 07777) != 0644) {
    std::ignore = ::fchmod(fd.get(), 0644);
  }
  return {};
}

Outcome touch_version_marker(const RunConfig& state) {
  Fd fd;
  RETURN_IF_STOPPED(open_own_file(state.version_dir, state.app_name,
                                  "version marker", O_WRONLY | O_CREAT, fd));
  if (::ftruncate(fd.get(), 0) != 0) {
    return Outcome::Stop(LastError(
        "truncate", apputil::JoinPath(state.version_dir, state.app_name)));
  }
  return {};
}

std::string untrusted_leftover(const std::string& dir,
                               const std::string& path) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return "its directory cannot be examined";
  }
  if (const char* why = apputil::UntrustedStateDir(st, ::geteuid())) {
    return std::string("its directory ") + why;
  }
  if (::lstat(path.c_str(), &st) != 0) {
    return "cannot be examined";
  }
  const char* why = apputil::UntrustedStateFile(st, ::geteuid());
  return why == nullptr ? "" : why;
}

apputil::StatePlaces state_places(const RunConfig& state) {
  apputil::StatePlaces places;
  places.staging_dir = state.staging_dir;
  places.state_dir = state.state_dir;
  places.uninstall_dir = state.uninstall_dir;
  places.version_dir = state.version_dir;
  return places;
}

std::string manifest_path(const RunConfig& config) {
  return config.state_dir + "/" + apputil::ManifestName(config.app_name);
}

std::string manifest_temp_path(const RunConfig& config) {
  return config.state_dir + "/." + apputil::ManifestName(config.app_name);
}

std::string killed_manifest_path(const RunConfig& config) {
  return config.state_dir + "/.killed-" +
         apputil::ManifestName(config.app_name);
}

std::string making_dirs_path(const RunConfig& config) {
  return config.state_dir + "/.making-dirs-" + config.app_name;
}
