// This run's generation of the previous version: begun at the first path
// the run replaces (the old record, marker and manifest kept first), or an
// unfinished one carried on; its journal, one line per kept path; its
// index, written at the end. Every function here is called with the lock of
// state.previous held.
#pragma once

#include <string>

#include "apputil/previous.h"
#include "apputil/result.h"
#include "previous_keep_entry.h"

struct RunState;
struct PreviousKeep;

// Keeps old, opened at name in dir, as the area's entry slot
// (keep_old_entry), noting a copy, which is flushed at the end. Fails as
// keep_old_entry does.
apputil::Status keep_entry(PreviousKeep& keep, int dir, const char* name,
                           const std::string& path, const OldEntry& old,
                           const char* slot);

// The index written over its temporary file, the journal and the index on
// the disk, then the index renamed into place; fails with the step that
// failed.
apputil::Status write_generation_index(RunState& state);

// Opens the unfinished generation in the area, to go on where the run that
// left it stopped.
apputil::Status carry_on_generation(RunState& state);

// Keeps nothing from here on, and nothing of what was kept; says why.
void give_up_keeping(RunState& state, const std::string& why);

// Whether the generation is open, begun now if need be; false once the run
// gave up keeping (also when beginning fails, which gives up).
bool generation_ready(RunState& state);

// Appends entry's line to the journal. A line that does not land whole is
// cut off again, so that the next one begins a line.
apputil::Status journal_line(RunState& state,
                             const apputil::PreviousEntry& entry);
