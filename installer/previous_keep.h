// Keeping the previous version: before the run replaces or removes a path
// that exists, the old file or link is kept in the application's area of
// the state directory (apputil/previous.h), so that appctl can put it back.
// Nothing is made until the first path is replaced: a fresh or an unchanged
// run costs nothing.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "apputil/fd.h"
#include "run_config.h"

struct RunState;

// The generation this run is keeping. The committer keeps files and links,
// the remove list its entries, each on a thread of its own: every function
// below takes the lock.
struct PreviousKeep {
  std::mutex lock;
  // The area is open and this run's generation begun.
  bool started = false;
  // Nothing more is kept: the limit was passed or keeping failed.
  bool given_up = false;
  // The run replaced, made or removed something.
  bool changed = false;
  apputil::Fd area;
  apputil::Fd journal;
  size_t next_slot = 0;
  // The space the kept files hold, and the most they may.
  int64_t bytes = 0;
  int64_t limit = 0;
  // The install record as it was before the run first wrote it.
  bool had_record = false;
  std::string old_record;
  struct timespec record_times[2] = {};
};

// The record's old content, read before the run truncates it: path, read
// when it is still the file open for writing as record_fd.
void note_old_record(RunState& state, const std::string& path, int record_fd);

// Keeps what stands at path (never followed) before it is replaced or
// removed. absent: the caller knows nothing stands there.
void keep_previous(RunState& state, const std::string& path,
                   bool absent = false);

// Notes the empty directory at path before a link or the remove list takes
// its place.
void keep_previous_dir(RunState& state, const std::string& path);

// The run made or replaced something.
void note_previous_change(RunState& state);

// At the end of the run, stopped early or not: the generation is made whole
// (its index written). A run that changed things but replaced nothing
// leaves no previous version: an older generation is removed.
void finish_previous(RunState& state);
