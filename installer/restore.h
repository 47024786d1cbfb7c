// Putting the saved configuration back over the installed files.
#pragma once

#include "run_state.h"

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
