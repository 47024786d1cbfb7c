// list, files and owner: answers read from the install records, the version
// markers and the state directory.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "appctl/appctl.h"
#include "apputil/apputil.h"
#include "apputil/places.h"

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

// The whole of a small file: install records list paths, not contents.
Result<std::string> read_file(const std::string& path) {
  apputil::Fd fd(
      retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd) {
    return apputil::LastError("open", path);
  }
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = retry_eintr([&] { return ::read(fd.get(), buf, sizeof buf); });
    if (n < 0) {
      return apputil::LastError("read", path);
    }
    if (n == 0) {
      return data;
    }
    data.append(buf, static_cast<size_t>(n));
  }
}

std::string state_word(const std::string& app, bool running) {
  if (running) {
    return "running";
  }
  const std::string archive =
      std::string(apputil::kStateDir) + "/" + apputil::ConfigArchiveName(app);
  struct stat st {};
  return ::lstat(archive.c_str(), &st) == 0 ? "unfinished" : "ok";
}

// The version marker's modification time, or "-" when there is none.
std::string installed_at(const std::string& app) {
  struct stat st {};
  const std::string marker = apputil::kVersionDir + app;
  if (::stat(marker.c_str(), &st) != 0) {
    return "-";
  }
  return apputil::LogTimestamp(apputil::LocalTime(st.st_mtim.tv_sec));
}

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

// The lock file is opened read-only and never created: looking must not
// change the state.
Result<bool> LockHeld() {
  const std::string path =
      std::string(apputil::kStateDir) + "/" + apputil::kLockName;
  apputil::Fd fd(retry_eintr(
      [&] { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!fd) {
    if (errno == ENOENT) {
      return false;
    }
    return apputil::LastError("open", path);
  }
  // A shared lock that is granted is given back when fd is closed.
  if (retry_eintr([&] { return ::flock(fd.get(), LOCK_SH | LOCK_NB); }) == 0) {
    return false;
  }
  if (errno == EWOULDBLOCK) {
    return true;
  }
  return apputil::LastError("lock", path);
}

bool RunInProgress() {
  Result<bool> held = LockHeld();
  return held && *held;
}

Result<std::vector<std::string>> ReadRecord(const std::string& app) {
  const std::string path = apputil::kUninstallDir + app;
  // A name is one file of the record directory: "../x" would read a file
  // that is no install record.
  if (!IsAppName(app)) {
    return apputil::SysError{ENOENT, "open", path};
  }
  auto data = read_file(path);
  if (!data) {
    return data.error();
  }
  std::vector<std::string> paths;
  size_t start = 0;
  while (start < data->size()) {
    size_t end = data->find('\n', start);
    if (end == std::string::npos) {
      end = data->size();
    }
    if (end > start) {
      paths.push_back(data->substr(start, end - start));
    }
    start = end + 1;
  }
  return paths;
}

Result<std::vector<std::string>> RecordedApps() {
  const std::string dir = apputil::kUninstallDir;
  apputil::Dir listing(dir);
  if (!listing) {
    return apputil::LastError("open", dir);
  }
  std::vector<std::string> apps;
  while (const dirent* e = ::readdir(listing.get())) {
    std::string name = e->d_name;
    struct stat st {};
    if (name == "." || name == ".." ||
        ::fstatat(listing.fd(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
      continue;
    }
    apps.push_back(std::move(name));
  }
  std::sort(apps.begin(), apps.end());
  return apps;
}

int List() {
  auto apps = RecordedApps();
  if (!apps) {
    Complain(apps.error().text());
    return kExitNegative;
  }
  const bool running = RunInProgress();
  std::string out;
  int status = kExitDone;
  for (const std::string& app : *apps) {
    auto paths = ReadRecord(app);
    if (!paths) {
      Complain(paths.error().text());
      status = kExitFailures;
      continue;
    }
    out += app + "\t" + installed_at(app) + "\t" +
           std::to_string(paths->size()) + "\t" + state_word(app, running) +
           "\n";
  }
  Print(out);
  return status;
}

int Files(const std::string& app) {
  auto paths = ReadRecord(app);
  if (!paths) {
    Complain(paths.error().text());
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
  std::vector<std::pair<std::string, std::vector<std::string>>> records;
  int status = kExitDone;
  for (const std::string& app : *apps) {
    auto record = ReadRecord(app);
    if (!record) {
      Complain(record.error().text());
      status = kExitFailures;
      continue;
    }
    records.emplace_back(app, std::move(*record));
  }
  std::string out;
  bool all_owned = true;
  for (const std::string& path : paths) {
    const std::string wanted = absolute(path);
    bool owned = false;
    for (const auto& [app, record] : records) {
      if (std::find(record.begin(), record.end(), wanted) != record.end()) {
        out += path + "\t" + app + "\n";
        owned = true;
      }
    }
    if (!owned) {
      out += path + "\t-\n";
      all_owned = false;
    }
  }
  Print(out);
  if (status != kExitDone) {
    return status;
  }
  return all_owned ? kExitDone : kExitNegative;
}

}  // namespace appctl
