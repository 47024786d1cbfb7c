// The quick check: a package file and its installed counterpart that are
// both, by their identities and change times, the very files the last run
// compared or wrote are the same without reading either. Only the kernel
// sets a change time, and any write, chmod or rename moves it, so an edit
// that keeps a file's size and times back is still seen. Only a file whose
// line holds its digest is checked so: one without is compared in full once
// more, for its digest's sake.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apputil/manifest.h"

// What the last manifest says of each file that has both identities, filled
// once before the mirror and only read while it runs (from any thread).
class QuickChecks {
 public:
  // Notes what a manifest line says of its path; a later line overrides an
  // earlier one, whatever its kind.
  void Add(const apputil::ManifestEntry& e);
  // Makes the lines added so far ready to be looked up.
  void Seal();

  // Whether installed (links followed) and source are the files the
  // manifest recorded for dst; then the digest it recorded, if any.
  struct Same {
    std::string sha256;
  };
  std::optional<Same> Check(std::string_view dst, const struct stat& installed,
                            const struct stat& source) const;
  // Whether installed (links followed) alone is the file the manifest
  // recorded for dst, with its digest; then that digest. A package file that
  // holds the bytes of that digest is what dst holds, without reading dst.
  std::optional<Same> Recorded(std::string_view dst,
                               const struct stat& installed) const;
  // Whether source is the package file the manifest recorded for dst: the
  // first half of Check, which saves looking at dst when it is not.
  bool SameSource(std::string_view dst, const struct stat& source) const;
  // Whether the manifest recorded nothing to check.
  bool empty() const { return keys_.empty(); }

 private:
  struct Key {
    uint64_t path = 0;
    // Both identities, mixed; 0: the path's last line had none.
    uint64_t files = 0;
    // The installed file's alone; 0: the path's last line had none or no
    // digest.
    uint64_t installed = 0;
    // The source's alone.
    uint64_t source = 0;
    // Where its digest lies in digests_.
    uint32_t digest = kNoDigest;
  };
  static constexpr uint32_t kNoDigest = UINT32_MAX;
  // The key of dst, or nullptr.
  const Key* Find(std::string_view dst) const;
  std::vector<Key> keys_;
  std::vector<std::array<uint8_t, 32>> digests_;
};
