// What a run of the package's installer would refuse or fail on, found
// without running anything: the package maker's check before it seals.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "apputil/package_tree.h"

// One finding: where (a name relative to the package's top, encoded as the
// manifest encodes names, with a list's line number after it) and why.
struct Finding {
  std::string where;
  std::string why;
};

// The package's own files at its top, which the run reads and never
// installs.
inline constexpr const char* kListNames[] = {"skip_list", "kill_list",
                                             "back_list", "remove_list"};
inline constexpr const char* kHookNames[] = {"install.sh", "makeinstall"};
inline constexpr char kInstallerName[] = "installapp";

// Whether name, at the package's top, is one of its own files, the
// manifest or the signature.
bool is_own_name(const std::string& name);

// Whether dir can be a package: a directory. The installer at its top is
// optional, as the system's installer, given the directory, installs it.
bool is_package(const std::string& dir);

// The findings about the package's tree as scanned: names with newlines,
// FIFOs and devices, world-writable entries, links whose text leads out of
// the package, top-level files that are never installed, top-level
// directories a standard Debian root does not have or whose content does
// not last, files in the installer's own state, and what cannot be read.
std::vector<Finding> check_tree(const apputil::PackageScan& scan);

// The findings about the package's own files at the top of dir: the
// package directory, each list, hook and the installer owned by neither
// root nor the running user, writable by group or others, a link, or no
// regular file; and a hook that cannot run.
std::vector<Finding> check_own_files(const std::string& dir);

// The findings about the lines of the lists: lines the run refuses, or that
// name nothing. installed: the absolute paths the package installs (files
// and links below its top directories).
std::vector<Finding> check_lists(const std::string& dir, const std::string& app,
                                 const std::set<std::string>& installed);

// All of the above, in that order, for the package at dir (absolute,
// cleaned) and its scan.
std::vector<Finding> check_package(const std::string& dir,
                                   const apputil::PackageScan& scan);

// "1 NOUN" or "N NOUNs".
std::string count_of(size_t n, const std::string& noun);

// Prints each finding as one line "WHERE: WHY".
void print_findings(const std::vector<Finding>& findings);

// The package directory that operand names, absolute and cleaned (the
// working directory's name before a relative one); nothing, after saying
// why on standard error, when it is no directory or one of the system's
// hierarchy.
std::optional<std::string> package_dir(const std::string& operand);

// A package directory (absolute, cleaned) and its tree as scanned.
struct ScannedPackage {
  std::string dir;
  apputil::PackageScan scan;
};

// The package that operand names (see package_dir), its tree scanned;
// nothing, after saying why on standard error, when it is no package or
// its tree cannot be scanned.
std::optional<ScannedPackage> scan_package(const std::string& operand);
