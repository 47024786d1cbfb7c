// The phases around the tree mirror: process stop, configuration backup and
// cleaning, completion.
#pragma once

#include "apputil/apputil.h"
#include "run_state.h"

// Stops the run before anything changes when a program that the run will
// call is missing from PATH: pidof for a kill list that names anything, tar
// and bzip2 for a back list naming an existing path or an archive waiting to
// be restored.
Outcome check_needed_programs(const RunConfig& state);
Outcome kill_processes(const RunConfig& state);
// Moves an archive that an unfinished run of an earlier version left in the
// staging directory to where this version keeps it; stops the run when it
// cannot, so that the configuration it holds is never lost.
Outcome adopt_earlier_archive(const RunConfig& state);
// Says so when an archive that an unfinished run left waits to be restored.
void announce_waiting_archive(const RunConfig& state);
// Extracts the saved configuration over "/" and removes the archive; on a
// failure says so, counts it and keeps the archive. Returns whether the
// configuration is back.
bool restore_config(RunState& state);
Outcome backup_config(const RunConfig& state);
Outcome clean_base_space(RunState& state);
void update_all_done(RunState& state);
