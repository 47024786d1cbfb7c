// The configuration archive the run holds, from the moment it is made (or
// found waiting) to its restore.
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

inline constexpr char kSavedConfigVanished[] = "it vanished during the run";

// Why backup_path no longer names the archive the run holds
// (kSavedConfigVanished, or "it was replaced during the run"), or "" when it
// does or none is held.
std::string saved_config_gone(const RunState& state);

// Writes the archive the run holds back to its vanished path, under the
// temporary name first and flushed, so that what could not be restored
// waits for the next run.
apputil::Status write_back_saved_config(RunState& state);

