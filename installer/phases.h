// The phases around the tree mirror: process stop, configuration backup and
// cleaning, completion.
#pragma once

#include <string>
#include <vector>

#include "apputil/apputil.h"
#include "run_state.h"

// Stops the run before anything changes when a program that the run will
// call is missing from PATH: pidof for a kill list that names anything, tar
// and bzip2 for a back list naming a path to save (any path, when an archive
// waits to be restored first).
Outcome check_needed_programs(const RunConfig& state);
Outcome kill_processes(const RunConfig& state);
// Moves an archive that an unfinished run of an earlier version left in the
// staging directory to where this version keeps it; stops the run when it
// cannot, so that the configuration it holds is never lost.
Outcome adopt_earlier_archive(const RunConfig& state);
// When an archive that an unfinished run left waits, says so and restores
// it (restore_config); what cannot be restored stays in it, and the cleaning
// then keeps it rather than save anew.
void restore_waiting_archive(RunState& state);
// Saves what the back list names, and what the restore of a waiting archive
// put back, into the archive, which the run then holds; keeps a waiting
// archive that could not be restored in full instead.
Outcome backup_config(RunState& state);
// The back list's words as the backup takes them (patterns expanded, what
// the restore of a waiting archive put back added, the words it refuses left
// out), made absolute against the starting directory: what the manifest
// lists as configuration.
std::vector<std::string> words_to_save(const RunState& state);
Outcome clean_base_space(RunState& state);
// Runs the hooks, touches the version marker, restores the saved
// configuration, finishes the manifest and publishes the final document.
// Stops the run after a hook when a stop signal was noted.
Outcome update_all_done(RunState& state);
