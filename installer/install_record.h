// The install record: one path per line, kept open while a phase records
// many paths, written ahead for a batch of files.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "apputil/fd.h"
#include "apputil/result.h"
#include "run_config.h"

struct RunState;

// The install record, kept open while a phase records many paths; whether
// the run's first record is still to come (it empties the file); its length
// after its last whole line.
struct InstallRecord {
  apputil::Fd fd;
  bool first = true;
  off_t size = 0;
};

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

// What the name of an application's record ends in while a run or a
// rollback writes it; the readers of the records pass over such names.
inline constexpr char kRecordPlacingSuffix[] = ".appctl-new";

// At the end of the run, stopped early or not: closes the record the run
// wrote and returns it, open, when it is to take the old one's place;
// nothing when the run recorded nothing or the same as the old record,
// which then stays as it is.
apputil::Fd end_install_record(RunState& state);

// Puts the record that end_install_record returned in place of the old,
// on the disk first (flushed here unless flushed says it is already, with
// the manifest), so that the old record or the new one is there, whole.
[[nodiscard]] apputil::Status place_install_record(RunState& state,
                                                   apputil::Fd record,
                                                   bool flushed);

// Both at once, the record flushed on its own.
[[nodiscard]] apputil::Status finish_install_record(RunState& state);
