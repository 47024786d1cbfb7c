// What a run makes sure of before it changes anything: that it runs as root,
// that it was started from a package, and that nobody but root and the
// running user can change what it runs and installs.
#pragma once

#include <string>
#include <vector>

#include "run_config.h"

// Stops the run unless it runs as root: a run as anyone else could do only
// part of its work, and what it made (a staging directory of its user's)
// would stand in the way of root's runs.
Outcome check_running_as_root();

// What the package directory's shape says: a stop text when it cannot be a
// package, and a warning for each top-level directory that a run would
// create directly under "/". A package directory that is a standard
// directory of the hierarchy (or "/") is no package: the installer was
// started from where it was installed. Nor is one with top-level directories
// of which none exists at "/" (a build tree). top_dirs are the package's
// top-level directories, sorted; at_root tells for each whether "/" has it.
struct PackageShape {
  std::string stop;
  std::vector<std::string> warnings;
};
PackageShape judge_package_shape(const std::string& base_path,
                                 const std::vector<std::string>& top_dirs,
                                 const std::vector<bool>& at_root);

// Stops the run when the package directory is no package, as above;
// otherwise prints the warnings and goes on.
Outcome check_is_package(const RunConfig& state);

// Stops the run when the package directory, a list, a hook or the
// installer's own file is not owned by root or the running user or is
// writable by group or others, or when a directory on the way to one of them
// (from "/", links followed as the system follows them) is not owned by root
// or the running user or is writable by group or others without being
// sticky: its owner, or anyone, could change what root runs and installs.
Outcome check_package_is_private(const RunConfig& state);
