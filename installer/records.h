// Output, fatal stops, the progress document and file, the install record.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Writes text to standard output at once, whole; within a SayGroup, at the
// group's end.
void say(std::string_view text);

// While it lives, what its thread says is gathered and written at its end in
// one write: the lines of one file leave together, in their order.
class SayGroup {
 public:
  SayGroup();
  ~SayGroup();
  SayGroup(const SayGroup&) = delete;
  SayGroup& operator=(const SayGroup&) = delete;

 private:
  std::string text_;
  std::string* outer_;
};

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

// The install record lines of a batch of files, written ahead in one write
// before any of them is put in place, then handed out file by file in the
// same order. A withdrawn line cuts the record back to where it began, so
// that the later files' lines go too: those are then recorded one by one.
class RecordAhead {
 public:
  // Appends the lines of paths (as record_install_file would, one after
  // another) in one write. A write that lands only partly is cut back to its
  // last whole line; the stop is then told for the first path it missed.
  void write(RunState& state, const std::vector<const std::string*>& paths);
  // The line of the next path of the batch, which must be path: written
  // ahead already, or appended now. As record_install_file.
  Outcome next(RunState& state, const std::string& path, size_t& appended);
  // Takes back the line next gave last (appended bytes, 0 for none).
  void withdraw(RunState& state, size_t appended);
  // The batch ends: the lines written ahead whose files were never reached
  // (the run stopped) are cut off again.
  void end(RunState& state);

 private:
  // Where each line written ahead begins in the record, and how long it is.
  std::vector<std::pair<off_t, size_t>> lines_;
  size_t next_ = 0;
  // The stop that cut the lines written ahead short.
  Outcome stop_;
  bool ahead_ = false;
};

// Closes the install record that record_install_file keeps open.
void close_install_record(RunState& state);
