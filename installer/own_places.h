// The places outside the package where a run keeps its own files (the state
// directory, the record and marker directories, the install record and the
// version marker): checked before the run changes anything, and opened so
// that no link and no other user's file can take a write elsewhere.
#pragma once

#include <string>

#include "apputil/fd.h"
#include "apputil/own_files.h"
#include "run_config.h"

// Stops the run, naming the path and why, when the state directory, the
// record or marker directory, the install record or the version marker
// exists but cannot be trusted: a directory must be the running user's, not
// a link and not writable by group or others; a file must be the running
// user's regular file, not writable by group or others, without other hard
// links. What is missing is made later.
Outcome check_own_places(const RunConfig& state);

// Opens name in dir, a record or marker directory, with flags (O_CREAT makes
// it with mode 0644 before the umask): dir is opened without following a
// link and must still be trusted, and the file is opened without following a
// link at the last element, without waiting on a pipe, and kept only when it
// is a trusted regular file. label names the file in the stop's text.
Outcome open_own_file(const std::string& dir, const std::string& name,
                      const char* label, int flags, apputil::Fd& fd);

// Creates the version marker or empties it, and makes it mode 0644; stops
// when it cannot be opened as above.
Outcome touch_version_marker(const RunConfig& state);

// Why a file that an earlier run may have left at path in dir (an archive, a
// journal) must not be used, or "" when it may: it or dir is not the running
// user's, or is writable by group or others, or it is no regular file of its
// own.
std::string untrusted_leftover(const std::string& dir, const std::string& path);

// The state places of the run, as the lists and the restore refuse them.
apputil::StatePlaces state_places(const RunConfig& state);

// Where app's manifest lies, its temporary name while a run writes it, and
// where a run keeps what a killed run left under that name until its own
// manifest is in place.
std::string manifest_path(const RunConfig& config);
std::string manifest_temp_path(const RunConfig& config);
std::string killed_manifest_path(const RunConfig& config);
std::string making_dirs_path(const RunConfig& config);
