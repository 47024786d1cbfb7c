// appctl's subcommands: what the installer left on the system, read from
// its install records, version markers and state directory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apputil/fd.h"
#include "apputil/result.h"

namespace appctl {

// Exit statuses, the same as the installer's.
inline constexpr int kExitDone = 0;
inline constexpr int kExitNegative = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitFailures = 3;

// Writes text to standard output, and "appctl: text\n" to standard error.
void Print(std::string_view text);
void Complain(std::string_view text);

// Whether name can be an application's: a plain file name, not empty, not
// "." or "..", without "/".
bool IsAppName(const std::string& name);

// The paths of app's install record, one per line as the record holds them;
// empty lines are not paths. Fails when the record cannot be read, with
// ENOENT when there is none, or is refused (apputil/trusted_file.h).
apputil::Result<std::vector<std::string>> ReadRecord(const std::string& app);

// An install record's non-empty lines, held in one buffer: a few bytes
// beside each path, for a record of a hundred thousand.
class RecordLines {
 public:
  explicit RecordLines(std::string data = {});
  size_t size() const { return spans_.size(); }
  std::string_view operator[](size_t i) const {
    return std::string_view(data_).substr(spans_[i].first, spans_[i].second);
  }

 private:
  std::string data_;
  std::vector<std::pair<size_t, size_t>> spans_;
};

// The same as ReadRecord, into one buffer.
apputil::Result<RecordLines> ReadRecordLines(const std::string& app);

// The names of the entries of the record directory, sorted: the
// applications that have an install record; none when there is no such
// directory. Fails when it cannot be listed.
apputil::Result<std::vector<std::string>> RecordedApps();

// The applications that have no install record but a manifest: a removal
// left their configuration, which a purge takes. Sorted; none when the
// state directory is missing. Fails when it cannot be listed.
apputil::Result<std::vector<std::string>> ConfigOnlyApps();

// The answer "NAME is not installed".
std::string NotInstalled(const std::string& app);

// Whether a run of the installer (or a removal) holds the lock, and for
// which application: app is empty when the holder names none.
struct RunLock {
  bool held = false;
  std::string app;
};

// The lock as it is now; not held when there is no lock file. Fails when
// the lock cannot be looked at (by a user kept out of the state directory,
// say) or cannot be trusted. Looking takes the lock, shared, for a moment
// when no run holds it.
apputil::Result<RunLock> LookAtLock();
// Whether it is held.
apputil::Result<bool> LockHeld();

// bytes in the units of the file-system tools: "512B", "1.5K", "126M",
// rounded up, one decimal below 10.
std::string HumanSize(int64_t bytes);

// "appctl list", "appctl files NAME", "appctl owner PATH...": each returns
// its exit status.
int List();
int Files(const std::string& app);
int Owner(const std::vector<std::string>& paths);

// "appctl verify NAME [PACKAGE_DIR]"; package_dir empty: none.
int Verify(const std::string& app, const std::string& package_dir);

// "appctl watch NAME [--next] [--wait SECONDS]": follows app's progress
// file until its run ends, waiting at most wait_seconds for a first
// document; with next, only a run that begins after the watch does.
struct WatchArgs;
int Watch(const WatchArgs& args);

// "appctl remove NAME [--dry-run] [--purge]"; app is an application's name.
// Without purge, the files changed since their install and the
// configuration stay.
enum class RemoveMode { remove, dry_run };
enum class Purge { no, yes };
int Remove(const std::string& app, RemoveMode mode, Purge purge);

// Takes the installer's run lock for a command that changes app's files,
// creating it as a run does and naming app in it; a dry run changes
// nothing, not even the lock: it takes it when it is there and goes on
// without it otherwise. Fails with EWOULDBLOCK while a run holds it.
apputil::Result<apputil::Fd> TakeRunLock(const std::string& app,
                                         RemoveMode mode);

// "appctl rollback NAME [--dry-run]": puts back the previous version the
// last run kept. "appctl forget NAME": frees the space it holds.
int RollBack(const std::string& app, RemoveMode mode);
int Forget(const std::string& app);

// Removes the previous-version area at area_path, its index first: cut
// short, what is left is no generation to go back to.
apputil::Status ForgetArea(const std::string& area_path);

}  // namespace appctl
