// A package directory's tree as a manifest sees it, and what differs between
// the two: read without following any link and without waiting on a FIFO.
#pragma once

#include <string>
#include <vector>

#include "apputil/package_manifest.h"
#include "apputil/result.h"

namespace apputil {

// What a scan found, in ManifestOrder, and what it could not read.
struct PackageScan {
  std::vector<PackageEntry> entries;
  // "NAME: reason", NAME encoded, for entries that could not be examined,
  // opened or read; such entries are not in entries.
  std::vector<std::string> failures;
  // "NAME is owned by another user" or "NAME is writable by group or
  // others", for the files and directories that a user other than root and
  // the running one could change (UntrustedPackagePart).
  std::vector<std::string> open_to_others;
};

// Every entry below the directory top (the top itself as "."), the
// manifest and its signature at the top left out. Regular files are read
// for their SHA-256, on up to threads threads (the calling one among them;
// when no more can be started it reads the rest itself), each reached from
// top without following any link and checked to be the file the walk
// found; a FIFO, a device or a socket is kept as EntryKind::other. Fails
// only when top cannot be opened as a directory (never through a link).
Result<PackageScan> ScanPackageTree(const std::string& top,
                                    unsigned threads = 1);

// What differs between the sealed entries and the found ones (both in
// ManifestOrder), one line each, names encoded: "added NAME", "missing
// NAME", "NAME: mode 0755, sealed 0644", and the same for the kind, the
// size, the digest and the link's text.
std::vector<std::string> CompareToManifest(
    const std::vector<PackageEntry>& sealed,
    const std::vector<PackageEntry>& found);

}  // namespace apputil
