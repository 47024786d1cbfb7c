// Start-up and the run sequence.
#pragma once

#include <string>

#include "apputil/apputil.h"
#include "run_state.h"

// Fills the run state from the program's own path (argv0, may be null) or
// the package directory given (package, may be null: the system's program
// run on a package that need not vouch for itself), the working directory
// and the package directory. The fixed paths of state must already be set.
// Stops the run when the package directory's absolute path cannot be
// determined. The package's files are counted on a thread of their own, for
// settle_total.
Outcome start_up(RunState& state, const char* argv0, const char* package);

// Waits for the count of the package's files that start_up began, and sets
// loger.Total to it.
void settle_total(RunState& state);

// The absolute, cleaned form of the package directory given; fails when the
// working directory cannot be named.
apputil::Result<std::string> given_base_path(const std::string& package);

// The package directory for a program path: the absolute, cleaned directory
// part of argv0, with PWD naming the working directory when it is absolute
// and names ".". A path without "/" (or none) gives the directory of the
// running executable. Fails when the working directory cannot be named.
apputil::Result<std::string> find_base_path(const char* argv0);

// Creates the staging directory when it is missing. One that is not safe (a
// symbolic link, not a directory, not owned by the running user, or writable
// by group or others: another user could read or replace the progress file)
// is renamed aside with a warning naming both names, and a new one is made;
// the run stops only when that fails. Marks the progress file as the run's
// to write.
Outcome prepare_staging_dir(RunState& state);

// Creates the installer's own state directory (0700) when it is missing, and
// stops the run when it is not safe as above: another user could otherwise
// read the saved configuration or plant the archive that is extracted over
// "/".
Outcome prepare_state_dir(const RunConfig& state);

// Takes the lock that lets one run at a time go on, and writes this
// process's id into it; stops the run, naming the other run's process id,
// when another run holds it. The kernel releases it when the process ends.
Outcome take_run_lock(RunState& state);

// Creates the directories of the install record and of the version marker
// when missing (0755, parents included); stops the run when either is still
// not a safe directory.
Outcome prepare_state_dirs(const RunConfig& state);

// Ends a run that stopped early: removes the pending temporary copies, writes
// "YYYY/MM/DD hh:mm:ss text\n" to standard error and leaves text as the
// "error" of a last document in the progress file (once the run holds the
// lock and the staging directory is known safe). Returns kExitFatal.
int end_stopped_run(RunState& state, const Outcome& stop);

// The whole run: the checks of what it needs, the four phases and the
// completion line. Returns kExitDone, kExitFailures when something failed on
// the way, or kExitFatal when a step stopped the run early.
int run_sequence(RunState& state);
