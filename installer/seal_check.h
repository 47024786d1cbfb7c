// The package's seal, checked before anything changes: its signature by a
// key the machine trusts, every entry of its tree against its manifest, and
// its version against the installed one. What the seal tells (the version,
// each file's digest) goes on into the run's manifest.
#pragma once

#include <string>
#include <vector>

#include "apputil/package_manifest.h"
#include "run_config.h"

struct RunState;

// What a package's manifest told the run; empty for a package without one.
struct SealedPackage {
  std::string version;
  // The manifest's entries, in their order: each file's sealed SHA-256,
  // found by the path below the package's top.
  std::vector<apputil::PackageEntry> entries;
};

// The sealed digest of the file the run installs at path; empty when there
// is none.
const std::string& sealed_digest(const SealedPackage& sealed,
                                 const std::string& path);

// Stops the run when the trusted-keys directory holds a key and the package
// is unsigned, signed by no trusted key or by a revoked one, or older than
// the installed one (unless the administrator's setting allows it), when
// the keys or their directories are not root's alone, and, keys or not,
// when a package with a manifest was sealed for another application or its
// tree differs from the manifest in any entry. The tree is read whole, on
// several threads. A package without a manifest on a machine without keys
// goes on as it is.
Outcome check_package_seal(RunState& state);
