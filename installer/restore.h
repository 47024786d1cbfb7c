// Putting the saved configuration back over the installed files.
#pragma once

#include <string>
#include <vector>

#include "apputil/fd.h"
#include "apputil/result.h"
#include "run_config.h"

struct RunState;

// The temporary name of the archive while it is written; it starts with "."
// so that it can never be another application's archive.
std::string archive_temp_path(const RunConfig& state);

// The configuration archive as the run holds it: open from the moment it was
// made (or found waiting), so that the restore reads it even when its path
// vanished under the run; and what its last restore put back.
struct SavedConfig {
  apputil::Fd archive;
  // The system paths of the members that the last restore put back, but
  // those below a directory member (saving the directory takes them).
  std::vector<std::string> restored;
};

// Holds the archive at path (backup_path, or the temporary name it is
// written under) open for the restore. Fails when it cannot be opened.
apputil::Status hold_saved_config(RunState& state, const std::string& path);

// Whether there is an archive to restore: one the run holds, or one at
// backup_path.
bool saved_config_waits(const RunState& state);

// Puts every member of the configuration archive back below "/", each whole:
// a file is written under a temporary name beside its place, flushed and
// renamed over it, with the archived mode, owner and modification time;
// links and directories likewise, as tar would extract them. A member that
// climbs, names the root or reaches the state of any application is refused
// ("[Error] refuse to restore %s\n"). What cannot be put back is named
// ("[Error] can't restore %s: %v\n") and counted as a failure; the archive
// then stays for the next run, otherwise it is removed. An archive the run
// holds is read from its descriptor; when its path no longer names it, that
// is named ("[Error] can't keep %s: %v\n") and counted, and whatever stands
// there is left alone; a vanished one is written back there when not every
// member is back. Returns whether every member that was not refused is back.
bool restore_config(RunState& state);
