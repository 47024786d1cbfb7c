// An application's install manifest as appctl reads it: from the state
// directory, only as root's regular file (apputil/trusted_file.h), whole,
// each path by the last line that names it.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "apputil/manifest.h"
#include "apputil/result.h"

namespace appctl {

// The most a manifest may hold: a record's limit, with the kinds, modes,
// identities and digests beside its paths.
inline constexpr size_t kManifestLimit = size_t{256} << 20;

struct AppManifest {
  apputil::ManifestHeader header;
  // Cleaned path -> the entry the last line for it holds.
  std::map<std::string, apputil::ManifestEntry> entries;

  // The entry for path (cleaned), or nullptr.
  const apputil::ManifestEntry* Find(const std::string& path) const;
  // Whether the remove list named path: it is not the application's.
  bool Removed(const std::string& path) const;
};

// The path of app's manifest.
std::string ManifestPath(const std::string& app);

// app's manifest; nothing when there is none (an application installed by
// an earlier version). Fails when it cannot be read, is refused, or holds a
// line that is not a manifest's.
apputil::Result<std::optional<AppManifest>> ReadAppManifest(
    const std::string& app);

// Writes app's manifest in state_dir anew with header and entries, under
// its temporary name first, renamed into place once whole.
apputil::Status WriteManifest(const std::string& state_dir,
                              const std::string& app,
                              const apputil::ManifestHeader& header,
                              const std::vector<apputil::ManifestEntry>& entries);

// The application's paths: the lines of its record without those manifest
// (nullptr: none) says the remove list named, then the links the runs made
// that the record does not name, sorted.
std::vector<std::string> OwnPathsOf(std::vector<std::string> record,
                                    const AppManifest* manifest);

// The same for app's record and manifest; fails as ReadRecord or
// ReadAppManifest does.
apputil::Result<std::vector<std::string>> ReadOwnPaths(const std::string& app);

// Whether the file name in directory dir_fd, with status st (links not
// followed), is no longer the one entry describes: no regular file, another
// identity, or, where a digest was taken, other bytes. An entry without an
// identity, and a file that cannot be read to be hashed, count as changed.
bool ChangedSinceInstalled(const apputil::ManifestEntry& entry,
                           const struct stat& st, int dir_fd,
                           const std::string& name);

}  // namespace appctl
