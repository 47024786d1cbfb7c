// The paths that other applications' install records name, so that a run
// says so when it replaces one of their files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "run_config.h"

// Top-level directories that are links into /usr on a merged-/usr system,
// as ("/bin", "/usr/bin") pairs: a path below one names the same file as
// the path below the other.
using MergedDirs = std::vector<std::pair<std::string, std::string>>;

// The merged directories of the running system: each of /bin, /sbin, /lib,
// /lib32, /lib64 and /libx32 that is a link to usr/ and its own name.
MergedDirs find_merged_dirs();

// path spelled through /usr where merged names another spelling of it
// ("/bin/t" -> "/usr/bin/t"); other paths unchanged.
std::string one_spelling(const MergedDirs& merged, std::string_view path);

struct OtherOwners {
  MergedDirs merged;
  std::vector<std::string> apps;
  // (hash of a path in one spelling, index in apps), sorted.
  std::vector<std::pair<uint64_t, uint32_t>> paths;
};

// Reads every other application's install record (regular files only,
// never through a link) into the run's set; the merged directories are
// looked up at the first one unless owners has them already. Records that
// cannot be read are passed over: the warning is a courtesy, not a check.
void load_other_owners(const RunConfig& config, OtherOwners& owners);

// The other applications whose records name path (in either spelling),
// each once, sorted; none when there are no other records.
std::vector<std::string> other_owners_of(const OtherOwners& owners,
                                         const std::string& path);
