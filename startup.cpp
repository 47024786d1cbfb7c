// Start-up: the run state from the program's own path; the run sequence.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "install.h"

using apputil::LastError;
using apputil::Result;

namespace {

// The working directory's name: PWD when it is absolute and names ".", so
// that a directory reached through a symbolic link keeps the link's name;
// otherwise the name the system reports.
Result<std::string> working_dir_name() {
  struct stat dot {};
  if (::stat(".", &dot) != 0) {
    return LastError("stat", ".");
  }
  const char* pwd = std::getenv("PWD");
  struct stat named {};
  if (pwd != nullptr && pwd[0] == '/' && ::stat(pwd, &named) == 0 &&
      named.st_dev == dot.st_dev && named.st_ino == dot.st_ino) {
    return std::string(pwd);
  }
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0),
                                                  &std::free);
  if (!cwd) {
    return LastError("getwd", ".");
  }
  return std::string(cwd.get());
}

// Creates path and its missing parents, each 0755 whatever the umask. An
// existing part is fine; the caller checks what stands there afterwards.
apputil::Status make_state_dir(const std::string& path) {
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    std::string part = path.substr(0, slash);
    if (::mkdir(part.c_str(), 0755) == 0) {
      std::ignore = ::chmod(part.c_str(), 0755);
    } else if (errno != EEXIST) {
      apputil::SysError failed = LastError("mkdir", part);
      if (!apputil::Exists(part)) {
        return failed;
      }
    }
    if (slash == std::string::npos) {
      return {};
    }
  }
}

}  // namespace

Result<std::string> find_base_path(const char* argv0) {
  // Started by bare name (or with no name at all) the package is where the
  // executable lies, not the working directory: started from "/" the whole
  // root file system would otherwise be taken for the package.
  if (argv0 == nullptr || std::strchr(argv0, '/') == nullptr) {
    auto exe = apputil::ReadLink("/proc/self/exe");
    if (!exe) {
      return exe.error();
    }
    return apputil::DirPart(*exe);
  }
  std::string dir = apputil::DirPart(argv0);
  if (dir.front() == '/') {
    return dir;
  }
  auto cwd = working_dir_name();
  if (!cwd) {
    return cwd.error();
  }
  return apputil::JoinPath(*cwd, dir);
}

void start_up(RunState& state, const char* argv0) {
  state.umask = ::umask(0);
  ::umask(state.umask);
  auto base = find_base_path(argv0);
  if (!base) {
    fatal(state, base.error().text());
  }
  state.base_path = *base;
  state.base_len = state.base_path.size();
  state.app_name = apputil::LastElement(state.base_path);
  state.backup_path =
      state.staging_dir + "/app-config-" + state.app_name + ".bz2";
  state.json_path = state.staging_dir + "/json-" + state.app_name;
  load_skip_list(state, apputil::JoinPath(state.base_path, "skip_list"));
  state.loger = Loger{};
  state.loger.Total = apputil::Gettotal(state.base_path);
  state.first_record = true;
}

void prepare_staging_dir(RunState& state) {
  const std::string& dir = state.staging_dir;
  if (!apputil::Exists(dir)) {
    // A failure shows later as a missing progress file and archive.
    std::ignore = ::mkdir(dir.c_str(), 0755);
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return;
  }
  const char* why = nullptr;
  if (S_ISLNK(st.st_mode)) {
    why = "is a symbolic link";
  } else if (!S_ISDIR(st.st_mode)) {
    why = "is not a directory";
  } else if (st.st_uid != ::geteuid()) {
    why = "is not owned by the running user";
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    why = "is writable by group or others";
  }
  if (why != nullptr) {
    fatal(state, "unsafe staging directory " + dir + ": " + why);
  }
  state.staging_ready = true;
}

void prepare_state_dirs(RunState& state) {
  for (const std::string* dir : {&state.uninstall_dir, &state.version_dir}) {
    std::string path = apputil::CleanPath(*dir);
    apputil::Status made = make_state_dir(path);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      continue;
    }
    fatal(state,
          "state directory " + path + ": " +
              (made ? std::string("not a directory") : made.error().text()));
  }
}

int run_sequence(RunState& state) {
  prepare_staging_dir(state);
  prepare_state_dirs(state);
  check_needed_programs(state);
  kill_processes(state);
  clean_base_space(state);
  update_sys_app(state, state.base_path);
  update_all_done(state);
  say("install complete!!!\n");
  return state.failures == 0 ? kExitDone : kExitFailures;
}
