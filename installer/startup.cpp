// Start-up: the run state from the program's own path; the run sequence.
#include "startup.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <future>
#include <optional>
#include <system_error>

#include "apputil/run_lock.h"
#include "apputil/trust.h"
#include "install_record.h"
#include "lists.h"
#include "manifest_log.h"
#include "mirror.h"
#include "output.h"
#include "own_places.h"
#include "package_checks.h"
#include "phases.h"
#include "previous_keep.h"
#include "progress.h"
#include "restore.h"
#include "seal_check.h"
#include "stop_signals.h"
#include "temps.h"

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

// Creates path and its missing parents, each with exactly mode whatever the
// umask. An existing part is fine; the caller checks what stands there
// afterwards.
apputil::Status make_dirs(const std::string& path, mode_t mode) {
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    std::string part = path.substr(0, slash);
    if (::mkdir(part.c_str(), mode) == 0) {
      std::ignore = ::chmod(part.c_str(), mode);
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

// Why dir cannot be trusted with what the run keeps there, or nullptr when
// it can or is missing (what needs it then fails on its own).
const char* unsafe_dir(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return nullptr;
  }
  return apputil::UntrustedStateDir(st, ::geteuid());
}

// Renames path aside to a name beside it that nobody can have taken in
// advance (its last part is random) and returns that name.
Result<std::string> move_aside(const std::string& path) {
  const std::string head =
      path + "-untrusted-" +
      apputil::TimestampDigits(apputil::LocalTime(std::time(nullptr))) + "-";
  for (int tries = 0;; ++tries) {
    unsigned char random[4] = {};
    if (::getrandom(random, sizeof random, 0) != sizeof random) {
      return LastError("getrandom", path);
    }
    char tail[9];
    std::snprintf(tail, sizeof tail, "%02x%02x%02x%02x", random[0], random[1],
                  random[2], random[3]);
    std::string aside = head + tail;
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(),
                    RENAME_NOREPLACE) == 0) {
      return aside;
    }
    if (errno != EEXIST || tries == 9) {
      return LastError("rename", path);
    }
  }
}

// The process id that the run holding the lock wrote into it. A run that
// has just taken the lock may not have written it yet: it is given a moment.
void pause_10ms() {
  struct timespec pause {
    0, 10'000'000
  };
  ::nanosleep(&pause, nullptr);
}

std::string lock_holder(int fd) {
  for (int tries = 0; tries < 50; ++tries) {
    char buf[64] = {};
    ssize_t n = ::pread(fd, buf, sizeof buf, 0);
    std::string id = apputil::ParseLockHolder(
                         std::string_view(buf, n > 0 ? static_cast<size_t>(n) : 0))
                         .pid;
    if (!id.empty()) {
      return id;
    }
    pause_10ms();
  }
  return "unknown";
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

Result<std::string> given_base_path(const std::string& package) {
  if (package.front() == '/') {
    return apputil::CleanPath(package);
  }
  auto cwd = working_dir_name();
  if (!cwd) {
    return cwd.error();
  }
  return apputil::JoinPath(*cwd, package);
}

Outcome start_up(RunState& state, const char* argv0, const char* package) {
  state.umask = ::umask(0);
  ::umask(state.umask);
  auto base = package != nullptr ? given_base_path(package)
                                 : find_base_path(argv0);
  if (!base) {
    return Outcome::Stop(base.error());
  }
  state.base_path = *base;
  state.base_len = state.base_path.size();
  state.app_name = apputil::LastElement(state.base_path);
  state.backup_path =
      state.state_dir + "/" + apputil::ConfigArchiveName(state.app_name);
  state.json_path =
      state.staging_dir + "/" + apputil::ProgressFileName(state.app_name);
  load_skip_list(state, apputil::JoinPath(state.base_path, "skip_list"));
  state.loger = Loger{};
  try {
    state.counting = std::async(std::launch::async, apputil::Gettotal,
                                state.base_path);
  } catch (const std::system_error&) {
    state.loger.Total = apputil::Gettotal(state.base_path);  // no thread
  }
  state.record.first = true;
  return {};
}

void settle_total(RunState& state) {
  if (state.counting.valid()) {
    state.loger.Total = state.counting.get();
  }
}

Outcome prepare_staging_dir(RunState& state) {
  const std::string& dir = state.staging_dir;
  // Each round makes the directory, or finds it safe, or moves aside what
  // stands there; another user racing to put something back gets a few
  // rounds before the run gives up.
  for (int round = 0; round < 6; ++round) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
      if (errno != ENOENT) {
        return Outcome::Stop(LastError("stat", dir));
      }
      // Readable, so that a poller of any user can read the progress file,
      // whatever the umask.
      if (::mkdir(dir.c_str(), 0755) == 0) {
        std::ignore = ::chmod(dir.c_str(), 0755);
      } else if (errno != EEXIST) {
        return Outcome::Stop("staging directory " + dir + ": " +
                             LastError("mkdir", dir).text());
      }
      continue;
    }
    const char* why = apputil::UntrustedStateDir(st, ::geteuid());
    if (why == nullptr) {
      state.progress.ours = true;
      return {};
    }
    // Anyone may make it (it lies in /tmp), and it is emptied at boot:
    // what another user made is moved aside, not trusted and not refused.
    auto aside = move_aside(dir);
    if (!aside) {
      return Outcome::Stop("unsafe staging directory " + dir + ": " + why +
                           "; cannot move it aside: " + aside.error().text());
    }
    say("[Warning] staging directory " + dir + " " + why + ": moved aside to " +
        *aside + "; a new one is made\n");
  }
  return Outcome::Stop("unsafe staging directory " + dir +
                       ": something else keeps taking its place");
}

Outcome prepare_state_dir(const RunConfig& state) {
  const std::string& dir = state.state_dir;
  if (!apputil::Exists(dir)) {
    apputil::Status made = make_dirs(apputil::DirPart(dir), 0755);
    if (made && ::mkdir(dir.c_str(), 0700) == 0) {
      std::ignore = ::chmod(dir.c_str(), 0700);
    } else if (made && errno != EEXIST) {
      made = LastError("mkdir", dir);
    }
    if (!made) {
      return Outcome::Stop("state directory " + dir + ": " +
                           made.error().text());
    }
  }
  if (const char* why = unsafe_dir(dir)) {
    return Outcome::Stop("unsafe state directory " + dir + ": " + why);
  }
  return {};
}

Outcome take_run_lock(RunState& state) {
  std::string path = state.state_dir + "/" + apputil::kLockName;
  state.lock_fd = apputil::Fd(apputil::retry_eintr([&] {
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                  0600);
  }));
  if (!state.lock_fd) {
    return Outcome::Stop(LastError("open", path));
  }
  if (apputil::Status locked = apputil::LockRun(state.lock_fd.get(), path);
      !locked) {
    if (locked.error().err != EWOULDBLOCK) {
      return Outcome::Stop(locked.error());
    }
    return Outcome::Stop("another run (process " +
                         lock_holder(state.lock_fd.get()) + ") holds " + path +
                         "; try again when it has ended");
  }
  apputil::WriteLockHolder(state.lock_fd.get(), state.app_name);
  return {};
}

Outcome prepare_state_dirs(const RunConfig& state) {
  for (const std::string* dir : {&state.uninstall_dir, &state.version_dir}) {
    std::string path = apputil::CleanPath(*dir);
    apputil::Status made = make_dirs(path, 0755);
    if (!made && !apputil::Exists(path)) {
      return Outcome::Stop("state directory " + path + ": " +
                           made.error().text());
    }
    if (const char* why = unsafe_dir(path)) {
      return Outcome::Stop("unsafe state directory " + path + ": " + why);
    }
  }
  return {};
}

namespace {

// Every step of the run but the completion line, in order; the first step
// that stops the run ends it. From the mirror on, stop signals are noted
// (signals), so that the run ends as a fatal stop does.
Outcome run_steps(RunState& state, std::optional<StopSignalGuard>& signals) {
  // Checks first: a run that stops here has changed and made nothing.
  RETURN_IF_STOPPED(check_running_as_root());
  RETURN_IF_STOPPED(check_is_package(state));
  RETURN_IF_STOPPED(check_package_is_private(state));
  RETURN_IF_STOPPED(check_own_places(state));
  RETURN_IF_STOPPED(prepare_state_dir(state));
  RETURN_IF_STOPPED(take_run_lock(state));
  // Read whole while no other run can change what it installs.
  RETURN_IF_STOPPED(check_package_seal(state));
  // Changes from here on, one run at a time.
  RETURN_IF_STOPPED(prepare_staging_dir(state));
  RETURN_IF_STOPPED(adopt_earlier_archive(state));
  RETURN_IF_STOPPED(prepare_state_dirs(state));
  RETURN_IF_STOPPED(check_needed_programs(state));
  RETURN_IF_STOPPED(kill_processes(state));
  restore_waiting_archive(state);
  continue_previous(state);
  begin_manifest(state, carrying_on_previous(state) ? CarriesOn::yes
                                                    : CarriesOn::no);
  state.manifest.config_words = words_to_save(state);
  load_other_owners(state, state.other_owners);
  settle_total(state);
  RETURN_IF_STOPPED(clean_base_space(state));
  signals.emplace();
  RETURN_IF_STOPPED(update_sys_app(state, state.base_path));
  return update_all_done(state);
}

}  // namespace

int run_sequence(RunState& state) {
  // Set when the mirror starts and held to the end: a signal during the
  // restore of a stopped run is only noted.
  std::optional<StopSignalGuard> signals;
  if (Outcome run = run_steps(state, signals); !run) {
    // The machine must not go on with the package's defaults in place of
    // its configuration; a restore that fails keeps the archive for the
    // next run. The mirror's copies in flight go first, so that the
    // restore's journal starts anew.
    remove_pending_temps(state);
    if (state.mirror_started && saved_config_waits(state)) {
      std::ignore = restore_config(state);
    }
    std::ignore = finish_install_record(state);
    finish_manifest(state, apputil::ManifestWriter::Run::stopped);
    finish_previous(state, manifest_failed(state) ? ManifestWritten::no
                                                : ManifestWritten::yes);
    return end_stopped_run(state, run);
  }
  say("install complete!!!\n");
  return state.failures.count == 0 ? kExitDone : kExitFailures;
}

int end_stopped_run(RunState& state, const Outcome& stop) {
  remove_pending_temps(state);
  std::string line =
      apputil::LogTimestamp(apputil::LocalTime(std::time(nullptr))) + " " +
      stop.text() + "\n";
  std::ignore = apputil::WriteAll(STDERR_FILENO, line, "stderr");
  settle_total(state);
  publish_stop(state, stop.text());
  return kExitFatal;
}
