// What a kept version lost (appctl/rollback_generation.h): a path that the
// last run replaced or removed, by its manifest and the previous version's,
// while the journal has no line for it, as after a power failure that the
// line did not survive. An entry of the area that no line names, but that
// holds what the previous version's manifest says stood at such a path, is
// that path's kept version: it gets a journal entry of its own.
#pragma once

#include "appctl/rollback_generation.h"
#include "apputil/result.h"

namespace appctl {

// Adds to g.lost, before the journal's own damage already there, each path
// the kept version lost, and to g.entries those that an entry of the area
// no line names holds; then orders the entries (Generation::IndexEntries).
// Fails when the area cannot be listed.
apputil::Status FindLost(Generation& g);

}  // namespace appctl
