// Keeping the previous version: before the run replaces or removes a path
// that exists, the old file or link is kept in the application's area of
// the state directory (apputil/previous.h), so that appctl can put it back.
// Nothing is made until the first path is replaced: a fresh or an unchanged
// run costs nothing. The older generation waits aside until the run ends: a
// run that in the end replaced nothing (what it kept stands as it was, the
// configuration that the restore put back, say) leaves it in place. What
// is kept is reached through its directory (apputil/safe_walk.h), opened
// once and kept with that file's own status. A generation that a run which did not finish left
// without its index is carried on by the next run: the previous version is
// still the one before the unfinished run.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_set>

#include "apputil/fd.h"
#include "run_config.h"

struct RunState;
class FlushSet;

// The generation this run is keeping. The committer keeps files and links,
// the remove list its entries, each on a thread of its own: every function
// below takes the lock.
struct PreviousKeep {
  std::mutex lock;
  // The area is open and this run's generation begun (or an unfinished
  // one carried on).
  bool started = false;
  // Nothing more is kept: the limit was passed or keeping failed.
  bool given_up = false;
  // The run replaced, made or removed something.
  bool changed = false;
  // The directory of every area, and the application's own.
  apputil::Fd top;
  apputil::Fd area;
  // The older whole generation waits aside (apputil::PreviousAsideName),
  // holding older_bytes.
  bool older_aside = false;
  int64_t older_bytes = 0;
  // How many paths the run changed, and how many of them stood before and
  // were kept (or an unfinished run's journal already names).
  int64_t changes = 0;
  int64_t replaced = 0;
  apputil::Fd journal;
  // The index under its temporary name, written ahead (see finish_previous).
  apputil::Fd index;
  size_t next_slot = 0;
  // The journal's length up to the end of its last whole line.
  int64_t journal_size = 0;
  // The paths an unfinished run's journal already names: their first entry
  // is the old version.
  std::unordered_set<std::string> journaled;
  // The area lies on an overlay: linking a file of a lower layer copies it
  // up whole and flushes it, so a copy of its own costs less.
  bool copy_not_link = false;
  // A file was kept as a copy, to be flushed with the journal at the end;
  // the area holds files written since the last batch's flush (copies, the
  // old record).
  bool copied = false;
  bool unflushed = false;
  // The area's file system does not pass syncfs on to its storage: each
  // copy is flushed as it is made, and the journal on its own.
  bool flush_each = false;
  // The space the kept files hold, and the most they may.
  int64_t bytes = 0;
  int64_t limit = 0;
  // The install record as it was before the run (which writes its own
  // beside it).
  bool had_record = false;
  std::string old_record;
  struct timespec record_times[2] = {};
};

// Carries on the generation that an earlier run of this application left
// unfinished (its journal written, its index not), if there is one. Called
// under the run lock before anything is replaced.
void continue_previous(RunState& state);

// Whether the run carries on an unfinished generation.
bool carrying_on_previous(RunState& state);

// Keeps what stands at name in the directory dir (held by the caller,
// reached as apputil/safe_walk.h says), whose whole name is path, before it
// is replaced or removed; name is never followed. absent: the caller knows
// nothing stands there. Fails when the generation holds what was replaced
// so far and cannot keep this path (it changed while it was kept, say): the
// path must then be left as it is, so that the previous version stays
// whole. Beyond the limit, when the state directory's file system is full,
// or when the generation cannot be begun, nothing is kept from then on and
// this succeeds.
[[nodiscard]] apputil::Status keep_previous(RunState& state, int dir,
                                            const std::string& name,
                                            const std::string& path,
                                            bool absent = false);
// The same for path, its directory reached here.
[[nodiscard]] apputil::Status keep_previous(RunState& state,
                                            const std::string& path,
                                            bool absent = false);

// Notes the empty directory at name in dir (path) before a link or the
// remove list takes its place; fails as keep_previous does.
[[nodiscard]] apputil::Status keep_previous_dir(RunState& state, int dir,
                                                const std::string& name,
                                                const std::string& path);
[[nodiscard]] apputil::Status keep_previous_dir(RunState& state,
                                                const std::string& path);

// Adds the journal to flush once the run keeps anything, and the area's
// file system when files were written there: the journal lines and the
// copies kept for a batch reach the disk with the batch, before any of its
// paths is replaced.
void previous_to_flush(RunState& state, FlushSet& flush);

// Puts what was kept so far on the disk on its own (the journal, or the
// area's file system when a file was kept as a copy): for paths that no
// batch's flush covers, before they go.
[[nodiscard]] apputil::Status flush_previous(RunState& state);

// The run made or replaced something.
void note_previous_change(RunState& state);

// At the end of the run, stopped early or not: the generation is made whole
// (its index written). When that fails, or the run's manifest could not be
// written (a rollback could not tell the run's files from changes made
// since), it stays unfinished for the next run to carry on. A run that, in
// the end, replaced nothing and made nothing puts the older generation back
// in place; one that made paths but replaced nothing leaves no previous
// version: an older generation is removed. manifest tells whether the run's
// manifest was written.
enum class ManifestWritten { no, yes };
void finish_previous(RunState& state, ManifestWritten manifest);
