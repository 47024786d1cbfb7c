// The run state: the fixed system places, the progress record and the
// process-wide values of one run.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "apputil/apputil.h"

// The fixed system places. They are fields of the run state so that tests
// can point them at a temporary directory; the installer itself has no
// setting for them.
inline constexpr char kStagingDir[] = "/tmp/databack";
// What must outlive a reboot: the lock, the configuration archive and the
// journal of temporary copies.
inline constexpr char kStateDir[] = "/var/lib/installapp";
inline constexpr char kUninstallDir[] = "/usr/local/uninstall/";
inline constexpr char kVersionDir[] = "/usr/local/version/";
inline constexpr char kInitDir[] = "/etc/init.d/";

// The progress record, published as the progress document.
struct Loger {
  int64_t Now = 0;
  int64_t Total = 0;
  long Complete = 0;
  long Reboot = 0;
  std::string Error;
  std::string Step;
  std::string Description;
};

// The process-wide values of one run. Built once by start_up and handed to
// every phase.
struct RunState {
  std::string staging_dir = kStagingDir;
  std::string state_dir = kStateDir;
  std::string uninstall_dir = kUninstallDir;
  std::string version_dir = kVersionDir;
  std::string init_dir = kInitDir;

  std::string base_path;
  size_t base_len = 0;
  std::string app_name;
  std::string backup_path;
  std::string json_path;
  std::unordered_set<std::string> skip_set;
  Loger loger;
  bool first_record = true;

  // The failures that did not stop the run (files, links and directories not
  // installed, hooks that failed, a restore that failed): how many, and the
  // first one's text. Any of them makes the run end with status 3.
  int64_t failures = 0;
  std::string first_failure;
  // This run holds the lock and the staging directory was found safe, so
  // the progress file is this run's: a fatal stop may leave its message there.
  bool staging_ready = false;
  // The lock that keeps other runs out, held until the process ends.
  apputil::Fd lock_fd;
  // The tree mirror has begun: the package's defaults may now stand where
  // the saved configuration was.
  bool mirror_started = false;
  // The install record's length after its last whole line.
  off_t record_size = 0;

  // The process's file-creation mask, read once at start-up.
  mode_t umask = 022;
  // When the progress file was last rewritten (CLOCK_MONOTONIC, ns); the
  // file is rewritten at most every kProgressFileInterval.
  int64_t last_progress_write_ns = -1;
  // The last progress document when the throttle kept it from the file.
  std::string unsaved_progress;
  // Temporary copies made but not yet renamed into place; removed on every
  // way out (see remove_pending_temps). Renamed ones are emptied in place.
  std::vector<std::string> pending_temps;
  // The journal of temporary copies in flight, opened at the first one, and
  // its last line: one line covers the copies of a directory made within
  // one second.
  apputil::Fd temp_journal;
  std::string journal_last_line;
  // The install record, kept open while a phase records many paths.
  apputil::Fd record_fd;
  // Scratch space for copying and comparing file contents.
  std::vector<char> io_buffer;
};

// Exit statuses of a run.
inline constexpr int kExitDone = 0;
inline constexpr int kExitFatal = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitFailures = 3;

// How a step that may end the run went: on, or stopped early with the text
// of the fatal message. A stop travels back to the run sequence by ordinary
// returns, so that what must be cleaned up is cleaned up by its owner.
class [[nodiscard]] Outcome {
 public:
  Outcome() = default;
  static Outcome Stop(std::string text) {
    Outcome o;
    o.stopped_ = true;
    o.text_ = std::move(text);
    return o;
  }
  static Outcome Stop(const apputil::SysError& error) {
    return Stop(error.text());
  }

  // True when the run goes on.
  explicit operator bool() const { return !stopped_; }
  const std::string& text() const { return text_; }

 private:
  bool stopped_ = false;
  std::string text_;
};

// Returns from the calling step when expr stopped the run.
#define RETURN_IF_STOPPED(expr)                 \
  do {                                          \
    if (Outcome outcome_ = (expr); !outcome_) { \
      return outcome_;                          \
    }                                           \
  } while (false)
