// Temporary copies in flight: naming, the journal, removal on every way out.
#pragma once

#include <sys/types.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "apputil/apputil.h"
#include "apputil/fd.h"
#include "run_config.h"

struct RunState;
class FlushSet;

// Temporary copies made but not yet renamed into place, removed on every way
// out (renamed ones are emptied in place), and the journal of them in the
// state directory, opened at the first one, with its last line: one line
// covers the copies of a directory made within one second.
// The mirror's walk adds copies while its committer settles them, each on a
// thread of its own: every function below takes the lock.
struct TempCopies {
  std::mutex lock;
  // By slot, the first at first_slot; a settled one is empty.
  std::deque<std::string> pending;
  size_t first_slot = 0;
  apputil::Fd journal;
  std::string journal_last_line;
  // An earlier run left its journal: it ended without closing it, and the
  // lines it wrote after its last flush may be lost with a power cut. Every
  // directory the mirror passes is searched for its temporary copies.
  bool search = false;
};

// Lists tmp among the pending temporary copies before it is created, and
// notes it in the staging directory's journal, so that a run killed outright
// leaves a trace from which the next run removes it. Returns its slot.
size_t add_pending_temp(RunState& state, const std::string& tmp);

// Adds the journal's file system to flush: the lines of a batch's copies
// reach the disk with them, before any of them is renamed.
void temps_to_flush(RunState& state, FlushSet& flush);

// When an earlier run was interrupted (TempCopies::search): removes from
// the directory dir (open, the system's counterpart of a package directory)
// the temporary copies of the entries names, which that run may have left
// without a journal line on the disk.
void remove_lost_temps(RunState& state, int dir,
                       const std::vector<std::string>& names);

// The temporary copy in slot was renamed into place or removed.
void settle_pending_temp(RunState& state, size_t slot);

// A batch is committed: the copies settled so far leave the list, and once
// none is pending any more the journal starts anew.
void end_pending_batch(RunState& state);

// Unlinks every pending temporary copy (fatal stops, stop signals).
void remove_pending_temps(RunState& state);

// Removes the temporary copies that an interrupted earlier run left, as its
// journal names them, and closes the journal at the end of the mirror.
void remove_interrupted_temps(RunState& state);
void close_temp_journal(RunState& state);

// The journal of temporary copies in flight, in the state directory.
std::string journal_path(const RunConfig& config);

// A temporary sibling of dst: dst followed by "-" and the fourteen digits of
// the current local time. A name too long for that keeps its head and a
// digest of the whole name before the digits.
std::string temp_sibling(const std::string& dst);
