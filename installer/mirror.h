// The tree mirror: the package tree made the system's.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "apputil/apputil.h"
#include "run_state.h"

// A batch is handed to the committer when it holds this many package files or
// bytes of new copies (each commit costs a flush of the file system), or this
// many entries in all (links and notices wait in memory for their turn).
inline constexpr size_t kBatchCopies = 2048;
inline constexpr int64_t kBatchBytes = int64_t{128} << 20;
inline constexpr size_t kBatchEntries = 8192;

// Mirrors the package tree below dir onto the root file system. Stops the run
// when the install record cannot be written; the temporary copies not yet in
// place are removed then.
Outcome update_sys_app(RunState& state, const std::string& dir);
