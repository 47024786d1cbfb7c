/*
 * Reduces manifest lines to 64-bit keys, so that a file's stat result can be matched with what was
 * recorded without reading the file. Add takes the lines in manifest order, and Seal must run
 * before any lookup, because Find bisects keys_ by path hash. The lookups then build the same keys
 * from fresh stat results and compare them. A match in Check or Recorded leads through the key's
 * index to the digest in digests_.
 */
#include "quick_check.h"

#include <algorithm>
#include <functional>
#include <iterator>

#include "apputil/seal.h"

namespace {

uint64_t mix(uint64_t h, uint64_t v) {
  // splitmix64's finaliser over the running value and the next field.
  uint64_t z = h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// The device number is left out: a file system may come back under another
// one (a remount, an overlay mounted anew, device-mapper numbers at boot),
// and the inode with both times to the nanosecond tells the file alone.
uint64_t mix(uint64_t h, const apputil::QuickIdentity& q) {
  for (uint64_t v : {q.id.inode, static_cast<uint64_t>(q.id.size),
                     static_cast<uint64_t>(q.id.mtime_ns),
                     static_cast<uint64_t>(q.ctime_ns)}) {
    h = mix(h, v);
  }
  return h;
}

// A key never 0, which stands for none.
uint64_t nonzero(uint64_t key) { return key == 0 ? 1 : key; }

// The seeds 1, 2 and 3 keep the pair, source and installed keys apart, so equal identities in
// different roles are mixed differently.
uint64_t files_key(const apputil::QuickIdentity& installed,
                   const apputil::QuickIdentity& source) {
  return nonzero(mix(mix(1, installed), source));
}

// Serves within one process only: std::hash may give other values in another run, so these keys
// must not be stored.
uint64_t path_key(std::string_view path) {
  return std::hash<std::string_view>{}(path);
}

}  // namespace

void QuickChecks::Add(const apputil::ManifestEntry& e) {
  Key key{path_key(e.path)};
  const auto digest = apputil::FromHex<32>(e.sha256);
  // The size limit keeps each index within uint32_t and below kNoDigest.
  const bool checkable = (e.kind == apputil::ManifestKind::file ||
                          e.kind == apputil::ManifestKind::found) &&
                         e.identity && e.ctime_ns != 0 && digest &&
                         digests_.size() < kNoDigest;
  if (checkable) {
    const apputil::QuickIdentity installed{*e.identity, e.ctime_ns};
    key.installed = nonzero(mix(3, installed));
    key.digest = static_cast<uint32_t>(digests_.size());
    digests_.push_back(*digest);
    // Without a source, files stays 0: Recorded can still match, but Check and SameSource can't.
    if (e.source) {
      key.files = files_key(installed, *e.source);
      key.source = mix(2, *e.source);
    }
  }
  // An uncheckable line is added too, with installed 0, so that Seal lets it displace an earlier
  // line of its path.
  keys_.push_back(key);
}

void QuickChecks::Seal() {
  auto by_path = [](const Key& a, const Key& b) { return a.path < b.path; };
  // Stability keeps the lines of one path in the order added. With a checkable line followed by an
  // uncheckable one, the second ends the group and both go.
  std::stable_sort(keys_.begin(), keys_.end(), by_path);
  // The last line of each path holds.
  std::vector<Key> last;
  last.reserve(keys_.size());
  for (size_t i = 0; i < keys_.size(); ++i) {
    if (i + 1 < keys_.size() && keys_[i + 1].path == keys_[i].path) {
      continue;
    }
    if (keys_[i].installed != 0) {
      last.push_back(keys_[i]);
    }
  }
  // Digests of dropped keys stay in digests_, since removing them would shift the indexes that the
  // kept keys hold.
  keys_ = std::move(last);
  keys_.shrink_to_fit();
}

const QuickChecks::Key* QuickChecks::Find(std::string_view dst) const {
  const uint64_t path = path_key(dst);
  auto it =
      std::lower_bound(keys_.begin(), keys_.end(), path,
                       [](const Key& k, uint64_t p) { return k.path < p; });
  return it == keys_.end() || it->path != path ? nullptr : &*it;
}

bool QuickChecks::SameSource(std::string_view dst,
                             const struct stat& source) const {
  const Key* key = Find(dst);
  // Testing files first tells a recorded source from the default 0, as mix, unlike nonzero, may
  // itself yield 0.
  return key != nullptr && key->files != 0 &&
         key->source == mix(2, apputil::QuickIdentityOf(source));
}

std::optional<QuickChecks::Same> QuickChecks::Check(
    std::string_view dst, const struct stat& installed,
    const struct stat& source) const {
  const Key* it = Find(dst);
  if (it == nullptr || it->files == 0 ||
      it->files != files_key(apputil::QuickIdentityOf(installed),
                             apputil::QuickIdentityOf(source))) {
    return std::nullopt;
  }
  return Same{apputil::HexOf(digests_[it->digest])};
}

std::optional<QuickChecks::Same> QuickChecks::Recorded(
    std::string_view dst, const struct stat& installed) const {
  const Key* it = Find(dst);
  if (it == nullptr ||
      it->installed != nonzero(mix(3, apputil::QuickIdentityOf(installed)))) {
    return std::nullopt;
  }
  return Same{apputil::HexOf(digests_[it->digest])};
}
