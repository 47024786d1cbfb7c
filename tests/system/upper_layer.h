// What a run changed, read from the upper layer of its case: the paths it
// left below a directory, their modes, the temporary copies it must not
// leave, and the check that it changed only what it may.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "system/sandbox_case.h"

namespace systest {

// The type and permission bits of a path the run left; 0 when it left none.
mode_t UpperMode(const SandboxCase& box, const std::string& path);

// The paths the run left below the directory dir (not dir itself), sorted.
std::vector<std::string> UpperPathsBelow(const SandboxCase& box,
                                         const std::string& dir);

// The temporary copies among the paths a run changed; empty when none.
std::vector<std::string> TempLeftovers(const SandboxCase& box);

// A path of the upper layer, and whether the run removed it (a whiteout).
struct Change {
  std::string path;
  bool removed = false;
};

// Every path of the upper layer, however long, in the order of a walk.
std::vector<Change> Changes(const SandboxCase& box);

// Checks what a run of the application demo changed: only the paths the
// package names (and their parents), the install record, the version marker
// and the staging directory, plus the test's own outputs in named; removed
// only the paths in removable; left no temporary copy; and created no
// /pwned... probe file, which only a package value parsed as shell text
// could have made. The installer's state directory may hold anything.
void ExpectConfined(const SandboxCase& box,
                    const std::vector<std::string>& named,
                    const std::vector<std::string>& removable = {});

}  // namespace systest
