/*
 * Turns a manifest file into a compact table sorted by path, and answers from it which paths are
 * an application's and whether a file still matches its entry. ReadAppManifest opens the file and
 * checks its size, then calls ReserveFor, Add for each entry and Seal; the lookups search by
 * halves, so they hold only after Seal. Entries refer to their strings and digests by offset, and
 * At rebuilds a full entry from them. RewriteManifest streams the file a second time and picks the
 * entries to copy by the line numbers the first reading kept.
 */
#include "appctl/app_manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string_view>
#include <utility>

#include "appctl/appctl.h"
#include "apputil/apputil.h"
#include "apputil/places.h"
#include "apputil/trusted_file.h"

namespace appctl {
namespace {

using apputil::ManifestEntry;
using apputil::Result;

// Expects a lower-case hex digit and does not check it: '7' gives 7, 'b' gives 98 - 97 + 10 = 11.
int hex_value(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

}  // namespace

void ManifestEntries::ReserveFor(int fd) {
  // Counted first, so that the entries are never copied as they grow.
  std::vector<char> buf(64 * 1024);
  size_t lines = 0;
  size_t bytes = 0;
  for (;;) {
    const ssize_t n = apputil::retry_eintr([&] {
      // Reading at an explicit offset leaves the descriptor's own position alone, so the parse
      // that follows still begins at the header.
      return ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(bytes));
    });
    if (n < 0) {
      return;
    }
    if (n == 0) {
      break;
    }
    lines += static_cast<size_t>(std::count(buf.data(), buf.data() + n, '\n'));
    bytes += static_cast<size_t>(n);
  }
  // The extra one covers a last line without a newline. Too small a guess costs only a
  // reallocation, since entries hold offsets and not pointers.
  packed_.reserve(lines + 1);
  digests_.reserve(lines + 1);
  arena_.reserve(bytes / 2);
}

void ManifestEntries::Add(const ManifestEntry& entry) {
  Packed p;
  const std::string path = apputil::CleanPath(entry.path);
  p.path_at = static_cast<uint32_t>(arena_.size());
  // With a shared hit no path bytes are stored: path_len holds the index in the shared entries,
  // and path_at is where the text begins. Otherwise the text follows the path, and text_of skips
  // path_len bytes to reach it.
  if (auto i = shared_ == nullptr ? std::nullopt : shared_->IndexOf(path)) {
    p.shared = true;
    p.path_len = static_cast<uint32_t>(*i);
  } else {
    p.path_len = static_cast<uint32_t>(path.size());
    arena_ += path;
  }
  p.text_len = static_cast<uint32_t>(entry.text.size());
  arena_ += entry.text;
  if (entry.identity) {
    p.has_identity = true;
    p.inode = entry.identity->inode;
    p.size = entry.identity->size;
    p.mtime_ns = entry.identity->mtime_ns;
    p.ctime_ns = entry.ctime_ns;
  }
  // A digest of any other length is dropped: the entry keeps kNoDigest, and At gives it back with
  // an empty sha256.
  if (entry.sha256.size() == 64) {
    p.digest = static_cast<uint32_t>(digests_.size());
    std::array<uint8_t, 32>& digest = digests_.emplace_back();
    for (size_t i = 0; i < digest.size(); ++i) {
      digest[i] = static_cast<uint8_t>(hex_value(entry.sha256[2 * i]) * 16 +
                                       hex_value(entry.sha256[2 * i + 1]));
    }
  }
  p.line = static_cast<uint32_t>(packed_.size() + 1);
  p.mode = static_cast<uint16_t>(entry.mode & 07777);
  p.kind = static_cast<uint8_t>(entry.kind);
  packed_.push_back(p);
}

void ManifestEntries::Seal() {
  std::sort(packed_.begin(), packed_.end(),
            [&](const Packed& a, const Packed& b) {
              const auto pa = path_of(a);
              const auto pb = path_of(b);
              // Ties go by line, which puts the latest entry for a path at the end of its group,
              // where the loop below keeps it.
              return pa != pb ? pa < pb : a.line < b.line;
            });
  // The last line of each path wins.
  size_t kept = 0;
  for (size_t i = 0; i < packed_.size(); ++i) {
    if (i + 1 < packed_.size() &&
        path_of(packed_[i]) == path_of(packed_[i + 1])) {
      continue;
    }
    packed_[kept++] = packed_[i];
  }
  packed_.resize(kept);
}

size_t ManifestEntries::lower_bound(std::string_view path) const {
  auto it = std::lower_bound(
      packed_.begin(), packed_.end(), path,
      [&](const Packed& p, std::string_view key) { return path_of(p) < key; });
  return static_cast<size_t>(it - packed_.begin());
}

std::optional<ManifestEntry> ManifestEntries::Find(
    std::string_view path) const {
  const size_t i = lower_bound(path);
  // The search gives the first path not below the one asked for, which may be the end or another
  // path, so both are ruled out before the entry is used.
  if (i == packed_.size() || path_of(packed_[i]) != path) {
    return std::nullopt;
  }
  return At(i);
}

std::optional<size_t> ManifestEntries::IndexOf(std::string_view path) const {
  const size_t i = lower_bound(path);
  if (i == packed_.size() || path_of(packed_[i]) != path) {
    return std::nullopt;
  }
  return i;
}

uint32_t ManifestEntries::LineOf(std::string_view path) const {
  const size_t i = lower_bound(path);
  if (i == packed_.size() || path_of(packed_[i]) != path) {
    return 0;
  }
  return packed_[i].line;
}

ManifestEntry ManifestEntries::At(size_t i) const {
  static constexpr char kHex[] = "0123456789abcdef";
  const Packed& p = packed_[i];
  ManifestEntry e;
  e.kind = static_cast<apputil::ManifestKind>(p.kind);
  e.mode = p.mode;
  if (p.has_identity) {
    // The device number was not stored, so it comes back as 0.
    e.identity = apputil::FileIdentity{0, p.inode, p.size, p.mtime_ns};
    e.ctime_ns = p.ctime_ns;
  }
  if (p.digest != kNoDigest) {
    e.sha256.reserve(64);
    for (uint8_t byte : digests_[p.digest]) {
      // High half first, the reverse of Add: the byte 0xaf becomes "af".
      e.sha256 += kHex[byte >> 4];
      e.sha256 += kHex[byte & 15];
    }
  }
  e.path = std::string(path_of(p));
  e.text = std::string(text_of(p));
  return e;
}

std::string_view ManifestEntries::PathAt(size_t i) const {
  return path_of(packed_[i]);
}

apputil::ManifestKind ManifestEntries::KindAt(size_t i) const {
  return static_cast<apputil::ManifestKind>(packed_[i].kind);
}

bool AppManifest::Removed(const std::string& path) const {
  auto e = Find(path);
  return e && e->kind == apputil::ManifestKind::removed;
}

std::string ManifestPath(const std::string& app) {
  return std::string(apputil::kStateDir) + "/" + apputil::ManifestName(app);
}

Result<std::optional<AppManifest>> ReadAppManifest(const std::string& app) {
  const std::string path = ManifestPath(app);
  auto fd = apputil::OpenTrusted(AT_FDCWD, path, O_RDONLY);
  if (!fd) {
    // A missing manifest is an empty success, so callers can tell it from one that could not be
    // read.
    if (fd.error().err == ENOENT) {
      return std::optional<AppManifest>();
    }
    return fd.error();
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) {
    return apputil::LastError("stat", path);
  }
  const auto size = static_cast<size_t>(st.st_size);
  // Checked before anything is reserved or parsed. The limit of 268435456 bytes also keeps offsets
  // into the buffer well within the 32 bits that Packed has for them.
  if (size > kManifestLimit) {
    return apputil::Refusal(
        path, "larger than " + std::to_string(kManifestLimit) + " bytes");
  }
  AppManifest manifest;
  manifest.entries.ReserveFor(fd->get());
  apputil::Status read = apputil::ReadManifestAt(
      fd->get(), path,
      [&](const apputil::ManifestHeader& h) { manifest.header = h; },
      [&](const ManifestEntry& e) { manifest.entries.Add(e); });
  if (!read) {
    return read.error();
  }
  manifest.entries.Seal();
  return std::optional<AppManifest>(std::move(manifest));
}

apputil::Status RewriteManifest(
    const std::string& state_dir, const std::string& app,
    const AppManifest& read, const apputil::ManifestHeader& header,
    const std::function<bool(const ManifestEntry&)>& keep) {
  const std::string name = apputil::ManifestName(app);
  const std::string path = state_dir + "/" + name;
  auto fd = apputil::OpenTrusted(AT_FDCWD, path, O_RDONLY);
  if (!fd) {
    return fd.error();
  }
  // The entries are written in this version's form, whatever the header
  // they were read under said.
  apputil::ManifestHeader current = header;
  current.version = apputil::kManifestVersion;
  auto writer = apputil::ManifestWriter::Create(state_dir + "/." + name, path,
                                                current, 0644);
  if (!writer) {
    return writer.error();
  }
  uint32_t line = 0;
  apputil::Status added;
  apputil::Status streamed = apputil::ReadManifestAt(
      fd->get(), path, [](const apputil::ManifestHeader&) {},
      [&](const ManifestEntry& e) {
        ++line;
        if (added && read.entries.LineOf(apputil::CleanPath(e.path)) == line &&
            keep(e)) {
          // Copies the entry as just parsed, not as At would rebuild it, so the fields the packed
          // form leaves out survive.
          added = writer->Add(e);
        }
      });
  if (!streamed) {
    return streamed;
  }
  if (!added) {
    return added;
  }
  // Reached only when both the reading and the writing succeeded; the returns above leave without
  // committing.
  return writer->Commit(header.complete
                            ? apputil::ManifestWriter::Run::complete
                            : apputil::ManifestWriter::Run::stopped);
}

std::vector<std::string> OwnPathsOf(std::vector<std::string> record,
                                    const AppManifest* manifest) {
  if (manifest == nullptr) {
    return record;
  }
  std::vector<std::string> paths;
  std::set<std::string> named;
  for (std::string& line : record) {
    std::string cleaned = apputil::CleanPath(line);
    // The manifest is searched by cleaned path, but the record's line is returned as it was
    // written.
    if (!manifest->Removed(cleaned)) {
      named.insert(std::move(cleaned));
      paths.push_back(std::move(line));
    }
  }
  const ManifestEntries& entries = manifest->entries;
  for (size_t i = 0; i < entries.size(); ++i) {
    // A removed path cannot come back here, as each path has one entry and its kind is then
    // removed, not link. The sealed order makes the added links sorted.
    if (entries.KindAt(i) == apputil::ManifestKind::link &&
        !named.contains(std::string(entries.PathAt(i)))) {
      paths.emplace_back(entries.PathAt(i));
    }
  }
  return paths;
}

Result<std::vector<std::string>> ReadOwnPaths(const std::string& app) {
  auto record = ReadRecord(app);
  if (!record) {
    return record.error();
  }
  auto manifest = ReadAppManifest(app);
  if (!manifest) {
    return manifest.error();
  }
  // The inner dereference opens the Result, the next the optional; an application without a
  // manifest passes nullptr and keeps its record whole.
  return OwnPathsOf(std::move(*record), *manifest ? &**manifest : nullptr);
}

// Checks run from cheap to costly: file type, identity, change time, and only then the bytes.
bool ChangedSinceInstalled(const ManifestEntry& entry, const struct stat& st,
                           int dir_fd, const std::string& name,
                           Unchanged told) {
  if (!S_ISREG(st.st_mode)) {
    return true;
  }
  // Without an identity nothing tells the installed file from another one
  // put in its place.
  if (!entry.identity || *entry.identity != apputil::IdentityOf(st)) {
    return true;
  }
  if (entry.sha256.empty()) {
    return false;
  }
  // A different change time does not prove a change, since a chmod moves it too; the digest then
  // decides. A recorded 0 means none was held.
  if (told == Unchanged::by_change_time && entry.ctime_ns != 0 &&
      apputil::QuickIdentityOf(st).ctime_ns == entry.ctime_ns) {
    return false;
  }
  apputil::Fd fd(apputil::retry_eintr([&] {
    // The name may have been replaced since st was taken: O_NOFOLLOW refuses a link there, and
    // O_NONBLOCK keeps the open from waiting on a FIFO.
    return ::openat(dir_fd, name.c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  }));
  if (!fd) {
    return true;
  }
  auto digest = apputil::Sha256OfFile(fd.get(), name);
  return !digest || *digest != entry.sha256;
}

}  // namespace appctl
