#include "appctl/rollback_generation.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <utility>

#include "apputil/apputil.h"
#include "apputil/dir.h"
#include "apputil/manifest.h"
#include "apputil/places.h"
#include "apputil/trusted_file.h"

namespace appctl {
namespace {

using apputil::Fd;
using apputil::LastError;
using apputil::ManifestEntry;
using apputil::ManifestKind;
using apputil::PreviousEntry;
using apputil::retry_eintr;
using apputil::Status;
using apputil::SysError;

constexpr size_t kChunk = 64 * 1024;

// The number an area's entry name of at most 19 digits stands for.
uint64_t slot_number(std::string_view name) {
  uint64_t n = 0;
  std::from_chars(name.data(), name.data() + name.size(), n);
  return n;
}

// Opens the directory name in at, never through a link, when it is root's
// alone: owned by this user, and no one else may enter it.
apputil::Result<Fd> open_private_dir(int at, const std::string& name,
                                     const std::string& shown) {
  Fd fd(retry_eintr([&] {
    return ::openat(at, name.c_str(),
                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    return LastError("open", shown);
  }
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return SysError{EPERM, "use", shown, "not root's alone"};
  }
  return fd;
}

// The journal's entries, the first for each path only, in g, and the area's
// names that they use into slots; a line that is no entry, or a last line
// cut short, is passed over and told in g.lost.
Status read_journal(Generation& g, std::vector<uint64_t>& slots) {
  const std::string shown = g.area_path + "/" + apputil::kPreviousJournal;
  std::vector<PreviousEntry> all;
  size_t number = 0;
  Status read = ForEachAreaLine(
      g.area.get(), apputil::kPreviousJournal, shown,
      [&](std::string_view line, bool ended) {
        ++number;
        auto entry = ended ? apputil::ParsePreviousEntry(line) : std::nullopt;
        if (!entry) {
          g.lost.push_back(
              {shown + ":" + std::to_string(number),
               ended ? "cannot know what this journal line was for: no entry"
                     : "cannot know what this journal line was for, cut "
                       "short: " +
                           apputil::EscapeManifestField(line.substr(0, 256))});
          return;
        }
        if (entry->kind == PreviousEntry::Kind::kept) {
          slots.push_back(slot_number(entry->slot));
        }
        all.push_back(std::move(*entry));
      });
  if (!read) {
    return read;
  }
  std::sort(slots.begin(), slots.end());
  std::vector<size_t> order(all.size());
  for (size_t i = 0; i < order.size(); ++i) {
    order[i] = i;
  }
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return all[a].path < all[b].path;
  });
  std::vector<bool> first(all.size(), false);
  for (size_t i = 0; i < order.size(); ++i) {
    first[order[i]] = i == 0 || all[order[i]].path != all[order[i - 1]].path;
  }
  for (size_t i = 0; i < all.size(); ++i) {
    if (first[i]) {
      g.entries.push_back(std::move(all[i]));
    }
  }
  return {};
}

// Orders the journal's entries by path for Journaled.
void index_entries(Generation& g) {
  g.by_path.resize(g.entries.size());
  for (size_t i = 0; i < g.by_path.size(); ++i) {
    g.by_path[i] = i;
  }
  std::sort(g.by_path.begin(), g.by_path.end(), [&](size_t a, size_t b) {
    return g.entries[a].path < g.entries[b].path;
  });
}

// The previous version's manifest and record, by their paths.
Status read_earlier(Generation& g) {
  const int area = g.area.get();
  struct stat st {};
  g.had_manifest = ::fstatat(area, apputil::kPreviousManifest, &st,
                             AT_SYMLINK_NOFOLLOW) == 0;
  if (g.had_manifest) {
    // Reserved room, touched only as far as the lines fill it.
    const auto size = static_cast<size_t>(st.st_size);
    g.earlier.Reserve(size / 16 + 1, size);
  }
  Status read =
      ForEachAreaLine(area, apputil::kPreviousManifest,
                      g.area_path + "/" + apputil::kPreviousManifest,
                      [&](std::string_view line, bool) {
                        if (auto entry = apputil::ParseManifestEntry(line)) {
                          g.earlier.Add(*entry);
                        }
                      });
  if (!read) {
    return read;
  }
  g.earlier.Seal();
  g.had_record =
      ::fstatat(area, apputil::kPreviousRecord, &st, AT_SYMLINK_NOFOLLOW) == 0;
  read = ForEachAreaLine(area, apputil::kPreviousRecord,
                         g.area_path + "/" + apputil::kPreviousRecord,
                         [&](std::string_view line, bool) {
                           if (line.empty()) {
                             return;
                           }
                           const std::string path =
                               apputil::CleanPath(std::string(line));
                           if (g.earlier.LineOf(path) == 0) {
                             g.record_only.Add(path);
                           }
                         });
  g.record_only.Seal();
  return read;
}

// An entry of the area that no journal line names: a file or link kept
// by a run cut before its line reached the disk.
struct Orphan {
  std::string slot;
  struct stat st {};
  bool used = false;
};

// The area's numbered entries that no journal line names.
apputil::Result<std::vector<Orphan>> unjournaled_entries(
    const Generation& g, const std::vector<uint64_t>& slots) {
  apputil::Dir listing(Fd(::fcntl(g.area.get(), F_DUPFD_CLOEXEC, 0)));
  if (!listing) {
    return LastError("open", g.area_path);
  }
  std::vector<Orphan> orphans;
  errno = 0;
  while (const dirent* e = ::readdir(listing.get())) {
    const std::string_view name = e->d_name;
    Orphan o;
    if (name.empty() || name.size() > 19 ||
        name.find_first_not_of("0123456789") != std::string_view::npos ||
        std::binary_search(slots.begin(), slots.end(), slot_number(name)) ||
        ::fstatat(g.area.get(), e->d_name, &o.st, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;
    }
    o.slot = name;
    orphans.push_back(std::move(o));
  }
  if (errno != 0) {
    return LastError("read", g.area_path);
  }
  return orphans;
}

bool is_file(ManifestKind kind) {
  return kind == ManifestKind::file || kind == ManifestKind::found;
}
bool is_link(ManifestKind kind) {
  return kind == ManifestKind::link || kind == ManifestKind::found_link;
}

// Whether the last run put something else where before stood, by what the
// two manifests say: a file of another inode (the installer writes a file
// anew and renames it into place, so a file it left alone keeps its
// inode), a link with another text, anything of another kind, or the
// remove list's removal. Nothing can be told without the identities.
bool replaced(const ManifestEntry& before, const ManifestEntry& now) {
  if (before.kind == ManifestKind::config ||
      before.kind == ManifestKind::removed ||
      now.kind == ManifestKind::config || now.kind == ManifestKind::found ||
      now.kind == ManifestKind::found_link) {
    return false;
  }
  if (now.kind == ManifestKind::removed) {
    return true;
  }
  if (is_file(before.kind) && now.kind == ManifestKind::file) {
    return before.identity && now.identity &&
           before.identity->inode != now.identity->inode;
  }
  if (is_link(before.kind) && now.kind == ManifestKind::link) {
    return before.text != now.text;
  }
  return !(before.kind == ManifestKind::dir && now.kind == ManifestKind::dir);
}

// Whether the orphan o is what before describes: the same file (a hard
// link), a copy of it (the kept copy has its size and times, and its
// digest where the manifest has one), or a link with its text.
bool holds(const Generation& g, const Orphan& o, const ManifestEntry& before) {
  if (is_link(before.kind)) {
    return S_ISLNK(o.st.st_mode) &&
           apputil::LinkTextAt(g.area.get(), o.slot, o.st) == before.text;
  }
  if (!is_file(before.kind) || !S_ISREG(o.st.st_mode) || !before.identity) {
    return false;
  }
  const apputil::FileIdentity now = apputil::IdentityOf(o.st);
  if (now.size != before.identity->size ||
      now.mtime_ns != before.identity->mtime_ns) {
    return false;
  }
  if (now.inode == before.identity->inode || before.sha256.empty()) {
    return true;
  }
  Fd fd(retry_eintr([&] {
    return ::openat(g.area.get(), o.slot.c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  }));
  auto digest = fd ? apputil::Sha256OfFile(fd.get(), o.slot)
                   : apputil::Result<std::string>(LastError("open", o.slot));
  return digest && *digest == before.sha256;
}

// The one orphan not used yet that holds what before describes: nothing
// when none does or more than one might.
Orphan* kept_unjournaled(const Generation& g, std::vector<Orphan>& orphans,
                         const ManifestEntry& before) {
  Orphan* found = nullptr;
  for (Orphan& o : orphans) {
    if (o.used || !holds(g, o, before)) {
      continue;
    }
    if (found != nullptr) {
      return nullptr;
    }
    found = &o;
  }
  return found;
}

// Fills g.lost with the paths the last run replaced or removed that the
// journal has no line for; those that an unjournaled entry of the area
// still holds get a journal entry of their own instead.
void find_lost(Generation& g, std::vector<Orphan>& orphans) {
  std::vector<Generation::Lost> lost;
  index_entries(g);
  for (size_t i = 0; i < g.current.size(); ++i) {
    const std::string path(g.current.PathAt(i));
    if (g.Journaled(path)) {
      continue;
    }
    const auto before = g.earlier.Find(path);
    if (!before || !replaced(*before, g.current.At(i))) {
      continue;
    }
    if (Orphan* o = kept_unjournaled(g, orphans, *before)) {
      o->used = true;
      g.entries.push_back({PreviousEntry::Kind::kept, o->slot, path});
      continue;
    }
    lost.push_back({path,
                    "cannot know what stood here before the last run: the "
                    "journal has no line for it"});
  }
  // The journal's own damage after the paths.
  lost.insert(lost.end(), g.lost.begin(), g.lost.end());
  g.lost = std::move(lost);
  for (const Generation::Lost& l : g.lost) {
    g.lost_paths.Add(l.path);
  }
  g.lost_paths.Seal();
}

}  // namespace

std::optional<size_t> Generation::Journaled(std::string_view path) const {
  auto it = std::lower_bound(
      by_path.begin(), by_path.end(), path,
      [&](size_t i, std::string_view key) { return entries[i].path < key; });
  if (it == by_path.end() || entries[*it].path != path) {
    return std::nullopt;
  }
  return *it;
}

Status ForEachAreaLine(
    int dir, const char* name, const std::string& shown,
    const std::function<void(std::string_view, bool)>& on_line) {
  auto fd = apputil::OpenTrusted(dir, name, O_RDONLY);
  if (!fd) {
    return fd.error().err == ENOENT ? Status() : Status(fd.error());
  }
  std::string pending;
  std::vector<char> buf(kChunk);
  for (;;) {
    const ssize_t n =
        retry_eintr([&] { return ::read(fd->get(), buf.data(), buf.size()); });
    if (n < 0) {
      return LastError("read", shown);
    }
    if (n == 0) {
      break;
    }
    pending.append(buf.data(), static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos;
         start = nl + 1) {
      on_line(std::string_view(pending).substr(start, nl - start), true);
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) {
    on_line(pending, false);
  }
  return {};
}

Status ReadGeneration(const std::string& app, Generation& g) {
  const std::string top =
      std::string(apputil::kStateDir) + "/" + apputil::kPreviousDirName;
  g.area_path = apputil::PreviousArea(apputil::kStateDir, app);
  auto top_fd = open_private_dir(AT_FDCWD, top, top);
  if (!top_fd) {
    return top_fd.error();
  }
  auto area = open_private_dir(top_fd->get(), app, g.area_path);
  if (!area) {
    return area.error();
  }
  g.area = std::move(*area);
  std::vector<uint64_t> slots;
  if (Status read = read_journal(g, slots); !read) {
    return read;
  }
  auto current = ReadAppManifest(app);
  if (!current) {
    return current.error();
  }
  if (*current) {
    g.current = std::move((*current)->entries);
  }
  if (Status read = read_earlier(g); !read) {
    return read;
  }
  auto orphans = unjournaled_entries(g, slots);
  if (!orphans) {
    return orphans.error();
  }
  find_lost(g, *orphans);
  index_entries(g);
  return {};
}

bool Generation::IsLost(std::string_view path) const {
  return lost_paths.Contains(path);
}

}  // namespace appctl
