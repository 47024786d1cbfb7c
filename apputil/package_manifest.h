// The package manifest: what a sealed package holds, entry by entry, in a
// plain line-based text that the package maker writes at the package's top
// and that a verifier reads back. Pure: formatting and parsing only.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apputil/result.h"

namespace apputil {

// The manifest and its detached signature, at the package's top. Neither is
// an entry of the manifest.
inline constexpr char kManifestName[] = "package_manifest";
inline constexpr char kSignatureName[] = "package_manifest.sig";
// The first line of a manifest.
inline constexpr char kManifestHeader[] = "installapp package manifest 1";
// The most a manifest may hold: a line of about 150 bytes for each of a
// million entries.
inline constexpr size_t kManifestLimit = size_t{256} << 20;

// other: what no manifest may hold (a FIFO, a device, a socket), which a
// scan of a tree still reports.
enum class EntryKind { dir, file, link, other };

// One entry below the package's top (and the top itself, named ".").
struct PackageEntry {
  // Relative to the top, elements joined by "/"; raw bytes.
  std::string name;
  EntryKind kind = EntryKind::file;
  // Permission bits with set-user-ID, set-group-ID and sticky; not kept for
  // links.
  mode_t mode = 0;
  // Files only: the size in bytes and the SHA-256 in lower-case hex.
  int64_t size = 0;
  std::string sha256;
  // Links only: the link's text, raw bytes.
  std::string link;
};

struct PackageManifest {
  std::string app;
  std::string version;
  // In ManifestOrder, names unique.
  std::vector<PackageEntry> entries;
};

// Whether entry a comes before entry b: the top first, then by the names'
// bytes.
bool ManifestOrder(const PackageEntry& a, const PackageEntry& b);

// The name's bytes with every byte outside "!".."~" and every "%" written as
// "%" and two upper-case hex digits: a name of any bytes (a blank, a
// newline, bytes that are not UTF-8) becomes one word of printable ASCII.
std::string EncodeName(std::string_view raw);

// The bytes EncodeName made encoded from; nothing when encoded is not
// exactly what EncodeName makes of some name (each name has one spelling).
std::optional<std::string> DecodeName(std::string_view encoded);

// The mode's permission, set-ID and sticky bits as four octal digits.
std::string FormatMode(mode_t mode);

// The manifest's text (see the package maker's manual page for its form).
// The entries must be dirs, files and links in ManifestOrder.
std::string FormatPackageManifest(const PackageManifest& manifest);

// The manifest that text holds. Fails (op "parse", path "line N", err
// EBADMSG) on any departure from the form FormatPackageManifest writes:
// unknown lines, fields, spellings, order, a first entry other than the
// top directory, or a missing end line.
Result<PackageManifest> ParsePackageManifest(std::string_view text);

}  // namespace apputil
