// files and owner: answers read from the install records and the
// manifests; the records' and the lock's readers that every command shares.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "appctl/app_manifest.h"
#include "appctl/appctl.h"
#include "appctl/put_back.h"
#include "appctl/removal_rules.h"
#include "apputil/apputil.h"
#include "apputil/places.h"
#include "apputil/previous.h"
#include "apputil/run_lock.h"
#include "apputil/trusted_file.h"

namespace appctl {

using apputil::Result;
using apputil::retry_eintr;

void Print(std::string_view text) {
  // A reader that went away loses the rest; there is nothing else to do.
  std::ignore = apputil::WriteAll(STDOUT_FILENO, text, "standard output");
}

void Complain(std::string_view text) {
  std::string line = "appctl: " + std::string(text) + "\n";
  std::ignore = apputil::WriteAll(STDERR_FILENO, line, "standard error");
}

namespace {

// path cleaned and made absolute against the working directory, the way
// the records write their paths.
std::string absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') {
    return apputil::CleanPath(path);
  }
  std::string cwd(PATH_MAX, '\0');
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    return apputil::CleanPath(path);
  }
  cwd.resize(cwd.find('\0'));
  return apputil::JoinPath(cwd, path);
}

}  // namespace

bool IsAppName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string::npos;
}

std::string NotInstalled(const std::string& app) {
  return app + " is not installed";
}

// The lock file is opened read-only and never created: looking must not
// change the state.
Result<RunLock> LookAtLock() {
  const std::string path =
      std::string(apputil::kStateDir) + "/" + apputil::kLockName;
  auto fd = apputil::OpenTrusted(AT_FDCWD, path, O_RDONLY);
  if (!fd) {
    if (fd.error().err == ENOENT) {
      return RunLock{};
    }
    return fd.error();
  }
  // A shared lock that is granted is given back when fd is closed.
  if (retry_eintr([&] { return ::flock(fd->get(), LOCK_SH | LOCK_NB); }) == 0) {
    return RunLock{};
  }
  if (errno != EWOULDBLOCK) {
    return apputil::LastError("lock", path);
  }
  // A run that has just taken the lock may not have written its name yet:
  // it is given a moment, as the installer gives it.
  RunLock lock{true, ""};
  for (int tries = 0; tries < 50 && lock.app.empty(); ++tries) {
    if (tries > 0) {
      const timespec pause{0, 10'000'000};
      ::nanosleep(&pause, nullptr);
    }
    char buf[apputil::kLockLimit];
    const ssize_t n = ::pread(fd->get(), buf, sizeof buf, 0);
    lock.app = apputil::ParseLockHolder(
                   std::string_view(buf, n > 0 ? static_cast<size_t>(n) : 0))
                   .app;
  }
  return lock;
}

Result<bool> LockHeld() {
  auto lock = LookAtLock();
  if (!lock) {
    return lock.error();
  }
  return lock->held;
}

RecordLines::RecordLines(std::string data) : data_(std::move(data)) {
  size_t start = 0;
  while (start < data_.size()) {
    size_t end = data_.find('\n', start);
    if (end == std::string::npos) {
      end = data_.size();
    }
    if (end > start) {
      spans_.emplace_back(start, end - start);
    }
    start = end + 1;
  }
}

Result<RecordLines> ReadRecordLines(const std::string& app) {
  const std::string path = apputil::kUninstallDir + app;
  // A name is one file of the record directory: "../x" would read a file
  // that is no install record.
  if (!IsAppName(app)) {
    return apputil::SysError{ENOENT, "open", path};
  }
  auto data = apputil::ReadTrusted(path, apputil::kRecordLimit);
  if (!data) {
    return data.error();
  }
  return RecordLines(std::move(*data));
}

Result<std::vector<std::string>> ReadRecord(const std::string& app) {
  auto lines = ReadRecordLines(app);
  if (!lines) {
    return lines.error();
  }
  std::vector<std::string> paths;
  paths.reserve(lines->size());
  for (size_t i = 0; i < lines->size(); ++i) {
    paths.emplace_back((*lines)[i]);
  }
  return paths;
}

namespace {

// The applications that the entries of dir name, as pick tells them (an
// empty answer: none), sorted; a missing dir names none.
Result<std::vector<std::string>> apps_in(
    const std::string& dir,
    const std::function<std::string(std::string_view)>& pick) {
  apputil::Dir listing(dir);
  if (!listing) {
    if (errno == ENOENT) {
      return std::vector<std::string>{};
    }
    return apputil::LastError("open", dir);
  }
  std::vector<std::string> apps;
  errno = 0;
  while (const dirent* e = ::readdir(listing.get())) {
    std::string app = pick(e->d_name);
    if (!app.empty()) {
      apps.push_back(std::move(app));
    }
    errno = 0;
  }
  if (errno != 0) {
    return apputil::LastError("read", dir);
  }
  std::sort(apps.begin(), apps.end());
  return apps;
}

}  // namespace

Result<std::vector<std::string>> RecordedApps() {
  return apps_in(apputil::kUninstallDir, [](std::string_view name) {
    // A record on its way into place, left by a rollback cut short, is no
    // application's.
    if (name == "." || name == ".." || IsPlacingName(name)) {
      return std::string();
    }
    return std::string(name);
  });
}

Result<std::vector<std::string>> ConfigOnlyApps() {
  const std::string prefix = apputil::ManifestName("");
  return apps_in(apputil::kStateDir, [&](std::string_view name) {
    if (!name.starts_with(prefix)) {
      return std::string();
    }
    std::string app(name.substr(prefix.size()));
    struct stat st {};
    const std::string record = apputil::kUninstallDir + app;
    if (IsAppName(app) && ::lstat(record.c_str(), &st) != 0 &&
        errno == ENOENT) {
      return app;
    }
    return std::string();
  });
}

int Files(const std::string& app) {
  auto paths = ReadOwnPaths(app);
  if (!paths) {
    Complain(paths.error().err == ENOENT ? NotInstalled(app)
                                         : paths.error().text());
    return kExitNegative;
  }
  std::string out;
  for (const std::string& path : *paths) {
    out += path + "\n";
  }
  Print(out);
  return kExitDone;
}

int Owner(const std::vector<std::string>& paths) {
  auto apps = RecordedApps();
  if (!apps) {
    Complain(apps.error().text());
    return kExitNegative;
  }
  // Every record by the files its paths name, so that either spelling of a
  // file finds it.
  OtherRecords records;
  bool all_read = true;
  for (const std::string& app : *apps) {
    auto record = ReadOwnPaths(app);
    if (!record) {
      Complain(record.error().text());
      all_read = false;
      continue;
    }
    records.Add(app, *record);
  }
  std::string out;
  bool all_owned = true;
  for (const std::string& path : paths) {
    const std::set<std::string> owners = records.Naming(absolute(path));
    for (const std::string& app : owners) {
      out += path + "\t" + app + "\n";
    }
    // With a record unread, no owner found is no answer.
    if (owners.empty() && all_read) {
      out += path + "\t-\n";
    }
    all_owned = all_owned && !owners.empty();
  }
  Print(out);
  return all_read && all_owned ? kExitDone : kExitNegative;
}

}  // namespace appctl
