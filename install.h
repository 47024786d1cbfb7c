// The installer's run state, progress record and phases.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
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

// ---- Start-up and run sequence (startup.cpp) ----

// Fills the run state from the program's own path (argv0, may be null),
// the working directory and the package directory. The fixed paths of state
// must already be set. Stops fatally when the package directory's absolute
// path cannot be determined.
void start_up(RunState& state, const char* argv0);

// The package directory for a program path: the absolute, cleaned directory
// part of argv0, with PWD naming the working directory when it is absolute
// and names ".". A path without "/" (or none) gives the directory of the
// running executable. Fails when the working directory cannot be named.
apputil::Result<std::string> find_base_path(const char* argv0);

// Creates the staging directory when it is missing, then stops fatally when
// it is unsafe: a symbolic link, not a directory, not owned by the running
// user, or writable by group or others. Another user could otherwise read or
// replace the progress file.
void prepare_staging_dir(RunState& state);

// The same for the installer's own state directory (created 0700), where
// another user could otherwise read the saved configuration or plant the
// archive that is extracted over "/".
void prepare_state_dir(RunState& state);

// Takes the lock that lets one run at a time go on, and writes this
// process's id into it; stops fatally, naming the other run's process id,
// when another run holds it. The kernel releases it when the process ends.
void take_run_lock(RunState& state);

// Stops fatally when the package directory, a list file, a hook or the
// installer's own file is writable by group or others: anyone could then
// change what root runs and installs.
void check_package_is_private(RunState& state);

// Exit statuses of a run.
inline constexpr int kExitDone = 0;
inline constexpr int kExitFatal = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitFailures = 3;

// Creates the directories of the install record and of the version marker
// when missing (0755, parents included); stops fatally when either is still
// not a directory.
void prepare_state_dirs(RunState& state);

// The whole run: the checks of what it needs, the four phases and the
// completion line. Returns kExitDone, or kExitFailures when something failed
// on the way.
int run_sequence(RunState& state);

// ---- Output and fatal stops (records.cpp) ----

// Writes text to standard output at once, whole.
void say(std::string_view text);

// Writes "YYYY/MM/DD hh:mm:ss text\n" to standard error, removes the pending
// temporary copies, leaves text as the "error" of a last document in the
// progress file (once the staging directory is known safe) and exits with
// status 1.
[[noreturn]] void fatal(RunState& state, const std::string& text);

// Counts a failure that the run goes on after; the first one's text is kept
// for the final progress document.
void note_failure(RunState& state, std::string text);

// "" when nothing failed, else "N failures; first: TEXT".
std::string failure_summary(const RunState& state);

// ---- Lists (lists.cpp) ----

// Reads the list file at path into skip_set (trimmed, non-empty lines); a
// missing or unreadable list leaves what was read.
void load_skip_list(RunState& state, const std::string& path);

// Hands each line of the list at path to on_line, in file order, as it is
// read. A line longer than apputil::kLinePiece is refused whole, with an
// "[Error]" line naming the list and the line's number. A list that exists
// (Exists) but cannot be opened or read is a fatal stop; a missing list has
// no lines.
void for_each_list_line(RunState& state, const std::string& path,
                        const std::function<void(std::string_view)>& on_line);

// ---- Progress and install records (records.cpp) ----

// The progress document: one JSON line, keys in Loger's order.
std::string progress_document(const Loger& loger);

// How often the progress file is rewritten at most, in nanoseconds.
inline constexpr int64_t kProgressFileInterval = 50'000'000;

enum class Publish { throttled, always };

// Prints the progress document followed by " \n" and stores it in the
// progress file, atomically; with Publish::throttled the file is rewritten
// only when kProgressFileInterval has passed since its last rewrite.
void write_json_tofile(RunState& state, Publish when = Publish::always);

// Stores the last printed document when the throttle kept it from the file.
void flush_progress_file(RunState& state);

// Appends path and "\n" to the install record unless it is in the skip set;
// the first record of a run empties the file first. The record stays open
// until close_install_record, so that a phase recording many paths opens it
// once. Stops fatally when the record cannot be opened. Returns the bytes
// appended.
size_t record_install_file(RunState& state, const std::string& path);

// Takes back the last line record_install_file appended (bytes long, 0 for
// none) when its file was not installed after all.
void withdraw_record(RunState& state, size_t bytes);

// Closes the install record that record_install_file keeps open.
void close_install_record(RunState& state);

// ---- Temporary copies in flight (temps.cpp) ----

// Lists tmp among the pending temporary copies before it is created, and
// notes it in the staging directory's journal, so that a run killed outright
// leaves a trace from which the next run removes it. Returns its slot.
size_t add_pending_temp(RunState& state, const std::string& tmp);

// The temporary copy in slot was renamed into place or removed.
void settle_pending_temp(RunState& state, size_t slot);

// Every pending temporary copy is settled: the list and journal start anew.
void end_pending_batch(RunState& state);

// Unlinks every pending temporary copy (fatal stops, stop signals).
void remove_pending_temps(RunState& state);

// Removes the temporary copies that an interrupted earlier run left, as its
// journal names them, and closes the journal at the end of the mirror.
void remove_interrupted_temps(RunState& state);
void close_temp_journal(RunState& state);

// The journal of temporary copies in flight, in the state directory.
std::string journal_path(const RunState& state);

// A temporary sibling of dst: dst followed by "-" and the fourteen digits of
// the current local time. A name too long for that keeps its head and a
// digest of the whole name before the digits.
std::string temp_sibling(const std::string& dst);

// While one lives, SIGINT, SIGTERM, SIGHUP and SIGQUIT are only noted, so that
// check_stop_signal can remove the pending temporary copies before the process
// dies of the signal. Signals the launcher ignores (nohup) stay ignored.
class StopSignalGuard {
 public:
  StopSignalGuard();
  ~StopSignalGuard();
  StopSignalGuard(const StopSignalGuard&) = delete;
  StopSignalGuard& operator=(const StopSignalGuard&) = delete;

 private:
  static constexpr int kCount = 4;
  struct sigaction old_[kCount];
};

// When a stop signal was noted: removes the pending temporary copies and
// dies of that signal.
void check_stop_signal(RunState& state);

// ---- Safe copy (safe_copy.cpp) ----

// One package file on its way to its system path. Staging compares and, when
// the content differs, writes a temporary copy beside dst; finishing
// announces the copy and renames it into place. Between the two, the copies
// of a whole batch reach the disk with one flush per file system.
struct StagedCopy {
  enum class State {
    current,      // dst already holds src's bytes: nothing to do
    written,      // tmp holds src's bytes, not yet flushed
    copy_failed,  // filling tmp failed; tmp is already removed
    failed,       // nothing was created (src unreadable, no directory...)
  };
  std::string dst;
  std::string src;
  std::string tmp;
  State state = State::failed;
  // src's size in bytes.
  int64_t size = 0;
  apputil::SysError error;
  // Where tmp is listed in RunState::pending_temps.
  size_t temp_slot = 0;
};

// The file systems that hold written temporary copies, one open copy each,
// so that a batch reaches the disk with one syncfs per file system.
class FlushSet {
 public:
  // device: the file system fd lies on, when the caller knows it.
  void add(const apputil::Fd& fd, std::optional<dev_t> device);
  // Flushes every file system once; returns the first failure.
  apputil::Status flush();

 private:
  std::vector<apputil::Fd> fds_;
  std::vector<dev_t> devices_;
};

// Compares src with dst (links followed) and, unless dst is a regular file
// with the same bytes, creates a temporary sibling of dst (exclusively, never
// through a link) with src's mode and copies src into it. Prints nothing.
// What the mirror already knows about a destination before staging it.
struct DstHint {
  // dst's directory was created by this run, so dst cannot exist yet.
  bool absent = false;
  // The file system of dst's directory.
  std::optional<dev_t> device;
};

// src_fd, when valid, is src already opened with kOpenPackageFile.
StagedCopy stage_copy(RunState& state, FlushSet& flush, const std::string& dst,
                      const std::string& src, apputil::Fd src_fd = {},
                      DstHint hint = {});

// How package files are opened: never waiting (a pipe cannot block) and never
// through a link.
inline constexpr int kOpenPackageFile =
    O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;

// For a written copy: prints "[OK]: safe copy" and renames tmp onto dst;
// for a failed copy: prints "[Failed]: safe copy". Returns the failure, or
// success when dst now holds src's bytes.
apputil::Status finish_copy(RunState& state, StagedCopy& copy);

// Marks a written copy failed after its flush failed: removes tmp.
void abandon_copy(RunState& state, StagedCopy& copy, apputil::SysError error);

// Installs one file at once: stage, flush, finish.
apputil::Status safe_copy(RunState& state, const std::string& dst,
                          const std::string& src);

// ---- Tree mirror (mirror.cpp) ----

// A batch is committed when it holds this many new copies or bytes of them
// (each commit costs a flush of the file system), or this many entries in all
// (files already current cost no flush, but wait in memory for their turn).
inline constexpr size_t kBatchCopies = 2048;
inline constexpr int64_t kBatchBytes = int64_t{128} << 20;
inline constexpr size_t kBatchEntries = 8192;

// Mirrors the package tree below dir onto the root file system.
void update_sys_app(RunState& state, const std::string& dir);

// ---- Phases (phases.cpp) ----

// Stops the run before anything changes when a program that the run will
// call is missing from PATH: pidof for a kill list that names anything, tar
// and bzip2 for a back list naming an existing path or an archive waiting to
// be restored.
void check_needed_programs(RunState& state);
void kill_processes(RunState& state);
// Moves an archive that an unfinished run of an earlier version left in the
// staging directory to where this version keeps it; stops fatally when it
// cannot, so that the configuration it holds is never lost.
void adopt_earlier_archive(RunState& state);
// Says so when an archive that an unfinished run left waits to be restored.
void announce_waiting_archive(const RunState& state);
// Extracts the saved configuration over "/" and removes the archive; on a
// failure says so, counts it and keeps the archive. Returns whether the
// configuration is back.
bool restore_config(RunState& state);
void backup_config(RunState& state);
void clean_base_space(RunState& state);
void update_all_done(RunState& state);
