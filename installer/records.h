// Output, fatal stops, the progress document and file, the install record.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "apputil/apputil.h"
#include "apputil/fd.h"
#include "run_config.h"

struct RunState;

// The progress file: when it was last rewritten (CLOCK_MONOTONIC, ns; it is
// rewritten at most every kProgressFileInterval), the last document the
// throttle kept from it, and whether it is this run's to write (the run holds
// the lock and the staging directory was found safe).
struct ProgressFile {
  int64_t last_write_ns = -1;
  std::string unsaved;
  bool ours = false;
  // A document could not be stored: said and counted once.
  bool store_failed = false;
};

// The install record, kept open while a phase records many paths; whether
// the run's first record is still to come (it empties the file); its length
// after its last whole line.
struct InstallRecord {
  apputil::Fd fd;
  bool first = true;
  off_t size = 0;
};

// The failures that did not stop the run (files, links and directories not
// installed, hooks that failed, a restore that failed): how many, and the
// first one's text. Any of them makes the run end with status 3.
struct Failures {
  int64_t count = 0;
  std::string first;
};

// Writes text to standard output at once, whole.
void say(std::string_view text);

// Ends a run that stopped early: removes the pending temporary copies, writes
// "YYYY/MM/DD hh:mm:ss text\n" to standard error and leaves text as the
// "error" of a last document in the progress file (once the run holds the
// lock and the staging directory is known safe). Returns kExitFatal.
int end_stopped_run(RunState& state, const Outcome& stop);

// Counts a failure that the run goes on after; the first one's text is kept
// for the final progress document.
void note_failure(Failures& failures, std::string text);

// "" when nothing failed, else "N failures; first: TEXT".
std::string failure_summary(const Failures& failures);

// The progress document: one JSON line, keys in Loger's order.
std::string progress_document(const Loger& loger);

// How often the progress file is rewritten at most, in nanoseconds.
inline constexpr int64_t kProgressFileInterval = 50'000'000;

enum class Publish { throttled, always };

// Prints the progress document followed by " \n" and stores it in the
// progress file, atomically; with Publish::throttled the file is rewritten
// only when kProgressFileInterval has passed since its last rewrite. The
// first document that cannot be stored is reported ("[Error] can't store
// the progress file %s: %v\n") and counted as a failure.
void write_json_tofile(RunState& state, Publish when = Publish::always);

// Stores the last printed document when the throttle kept it from the file.
void flush_progress_file(RunState& state);

// Appends path and "\n" to the install record unless it is in the skip set,
// and sets appended to the bytes written (0 when skipped); the first record
// of a run empties the file first. The record stays open until
// close_install_record, so that a phase recording many paths opens it once.
// Stops the run when the record cannot be opened or a line does not land
// whole (the record is then cut back to its last whole line).
Outcome record_install_file(RunState& state, const std::string& path,
                            size_t& appended);

// Takes back the last line record_install_file appended (bytes long, 0 for
// none) when its file was not installed after all.
void withdraw_record(RunState& state, size_t bytes);

// Closes the install record that record_install_file keeps open.
void close_install_record(RunState& state);
