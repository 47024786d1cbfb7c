// An application's install manifest as appctl reads it: from the state
// directory, only as root's regular file (apputil/trusted_file.h), streamed,
// each path by the last line that names it.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apputil/manifest.h"
#include "apputil/result.h"

namespace appctl {

// The most a manifest may hold: a record's limit, with the kinds, modes,
// identities and digests beside its paths.
inline constexpr size_t kManifestLimit = size_t{256} << 20;

// A manifest's entries, each path (cleaned) by the last line that names it,
// in the order of the paths, packed: the paths and link texts in one
// buffer, the digests as bytes, so that an application of a hundred
// thousand files is held in about ten megabytes. The package files'
// identities and the device numbers (a hint only, which FileIdentity leaves
// out of its comparison), which appctl never compares, are not held: the
// entries come back with none.
class ManifestEntries {
 public:
  // shared: a manifest that names most of these paths, which are then not
  // held twice; sealed, it must outlive these entries and stay as it is.
  explicit ManifestEntries(const ManifestEntries* shared = nullptr)
      : shared_(shared) {}
  // Room for the entries of the manifest open as fd (read from its start):
  // one for each of its lines, and half its bytes for paths and texts.
  // Nothing when it cannot be read, which its reading then tells.
  void ReserveFor(int fd);
  // Takes the next entry in file order: a later one for a path overrides an
  // earlier one once Seal has been called.
  void Add(const apputil::ManifestEntry& entry);
  // Orders the entries by path and keeps the last of each; between the Adds
  // and the first look.
  void Seal();

  size_t size() const { return packed_.size(); }
  bool empty() const { return packed_.empty(); }
  // The entry for path (cleaned); nothing when none names it.
  std::optional<apputil::ManifestEntry> Find(std::string_view path) const;
  // The i-th entry in the order of the paths, its path cleaned; and its
  // path and kind alone, without making the entry.
  apputil::ManifestEntry At(size_t i) const;
  std::string_view PathAt(size_t i) const;
  apputil::ManifestKind KindAt(size_t i) const;
  // The index of path's entry (for At and PathAt); nothing when none
  // names it.
  std::optional<size_t> IndexOf(std::string_view path) const;
  // The number of the line (the header's is 0) that path's entry was read
  // from; 0 when none names it.
  uint32_t LineOf(std::string_view path) const;
  // Calls fn with each entry in the order of the paths.
  template <typename Fn>
  void ForEach(Fn fn) const {
    for (size_t i = 0; i < packed_.size(); ++i) {
      fn(At(i));
    }
  }

 private:
  static constexpr uint32_t kNoDigest = UINT32_MAX;
  struct Packed {
    // The path, then the link's text, in arena_; or, for a path that the
    // shared entries hold, the index of its entry there in path_len, and
    // the text alone at path_at.
    uint32_t path_at = 0;
    uint32_t path_len = 0;
    uint32_t text_len = 0;
    // Where the digest lies in digests_, or kNoDigest.
    uint32_t digest = kNoDigest;
    uint32_t line = 0;
    uint16_t mode = 0;
    uint8_t kind = 0;
    bool has_identity : 1 = false;
    bool shared : 1 = false;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;
  };
  std::string_view path_of(const Packed& p) const {
    if (p.shared) {
      return shared_->PathAt(p.path_len);
    }
    return std::string_view(arena_).substr(p.path_at, p.path_len);
  }
  std::string_view text_of(const Packed& p) const {
    return std::string_view(arena_).substr(
        p.shared ? p.path_at : p.path_at + p.path_len, p.text_len);
  }
  size_t lower_bound(std::string_view path) const;

  const ManifestEntries* shared_ = nullptr;
  std::string arena_;
  std::vector<Packed> packed_;
  std::vector<std::array<uint8_t, 32>> digests_;
};

struct AppManifest {
  apputil::ManifestHeader header;
  ManifestEntries entries;

  // The entry for path (cleaned); nothing when none names it.
  std::optional<apputil::ManifestEntry> Find(const std::string& path) const {
    return entries.Find(path);
  }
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

// Writes app's manifest in state_dir anew with header and those of the
// entries of its manifest as read gave them (each path by its last line,
// with all its fields) that keep says to keep, under its temporary name first,
// renamed into place once whole.
apputil::Status RewriteManifest(
    const std::string& state_dir, const std::string& app,
    const AppManifest& read, const apputil::ManifestHeader& header,
    const std::function<bool(const apputil::ManifestEntry&)>& keep);

// The application's paths: the lines of its record without those manifest
// (nullptr: none) says the remove list named, then the links the runs made
// that the record does not name, sorted.
std::vector<std::string> OwnPathsOf(std::vector<std::string> record,
                                    const AppManifest* manifest);

// The same for app's record and manifest; fails as ReadRecord or
// ReadAppManifest does.
apputil::Result<std::vector<std::string>> ReadOwnPaths(const std::string& app);

// How a file whose identity is the recorded one is told unchanged: by its
// change time too, when the entry holds one (only the kernel sets it, and
// any write or chmod moves it), or always by its bytes, where a digest was
// taken (verify's check, which reads).
enum class Unchanged { by_change_time, by_bytes };

// Whether the file name in directory dir_fd, with status st (links not
// followed), is no longer the one entry describes: no regular file, another
// identity, or, where a digest was taken, other bytes. An entry without an
// identity, and a file that cannot be read to be hashed, count as changed.
bool ChangedSinceInstalled(const apputil::ManifestEntry& entry,
                           const struct stat& st, int dir_fd,
                           const std::string& name, Unchanged told);

}  // namespace appctl
