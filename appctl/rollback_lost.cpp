// What a kept version lost, told by the last run's manifest and the
// previous version's: the paths the last run replaced or removed that the
// journal has no line for.
#include "appctl/rollback_lost.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <tuple>
#include <utility>

#include "apputil/apputil.h"
#include "apputil/dir.h"
#include "apputil/manifest.h"

namespace appctl {
namespace {

using apputil::Fd;
using apputil::LastError;
using apputil::ManifestEntry;
using apputil::ManifestKind;
using apputil::PreviousEntry;
using apputil::retry_eintr;

// An entry of the area that no journal line names: a file or link kept
// by a run cut before its line reached the disk.
struct Orphan {
  std::string slot;
  struct stat st {};
};

// Orders orphans by whether they are files, then size and modification
// time.
bool by_looks(const Orphan& a, const Orphan& b) {
  auto looks = [](const Orphan& o) {
    return std::tuple(S_ISREG(o.st.st_mode), o.st.st_size,
                      apputil::IdentityOf(o.st).mtime_ns);
  };
  return looks(a) < looks(b);
}

// An orphan that stands for a file of size and mtime, to look for others.
Orphan file_key(int64_t size, int64_t mtime_ns) {
  Orphan key;
  key.st.st_mode = S_IFREG;
  key.st.st_size = size;
  key.st.st_mtim.tv_sec = mtime_ns / 1000000000;
  key.st.st_mtim.tv_nsec = mtime_ns % 1000000000;
  return key;
}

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
        std::binary_search(slots.begin(), slots.end(), SlotNumber(name)) ||
        ::fstatat(g.area.get(), e->d_name, &o.st, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;
    }
    o.slot = name;
    orphans.push_back(std::move(o));
  }
  if (errno != 0) {
    return LastError("read", g.area_path);
  }
  std::sort(orphans.begin(), orphans.end(), by_looks);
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
// link), a copy of it (the kept copy has its size, times and digest; a
// copy without a digest to tell it is nobody's), or a link with its text.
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
  if (now.inode == before.identity->inode) {
    return true;
  }
  if (before.sha256.empty()) {
    return false;
  }
  Fd fd(retry_eintr([&] {
    return ::openat(g.area.get(), o.slot.c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  }));
  auto digest = fd ? apputil::Sha256OfFile(fd.get(), o.slot)
                   : apputil::Result<std::string>(LastError("open", o.slot));
  return digest && *digest == before.sha256;
}

// The orphans that hold what before describes. orphans: ordered by kind,
// size and modification time, which a file's kept version shares with it.
std::vector<size_t> fitting(const Generation& g,
                            const std::vector<Orphan>& orphans,
                            const ManifestEntry& before) {
  auto first = orphans.begin();
  auto last = orphans.end();
  if (is_file(before.kind) && before.identity) {
    const Orphan key =
        file_key(before.identity->size, before.identity->mtime_ns);
    std::tie(first, last) =
        std::equal_range(orphans.begin(), orphans.end(), key, by_looks);
  }
  std::vector<size_t> fits;
  for (auto it = first; it != last; ++it) {
    if (holds(g, *it, before)) {
      fits.push_back(static_cast<size_t>(it - orphans.begin()));
    }
  }
  return fits;
}

// A path the last run replaced or removed that the journal has no line
// for, and the orphans that could be what stood there.
struct Unjournaled {
  std::string path;
  std::vector<size_t> fits;
};

// Fills g.lost with the paths the last run replaced or removed that the
// journal has no line for. One that exactly one unjournaled entry of the
// area holds, an entry that holds no other such path, gets a journal entry
// of its own instead: where two paths could have the same entry, neither
// can be told.
void find_lost(Generation& g, const std::vector<Orphan>& orphans) {
  std::vector<Unjournaled> unjournaled;
  g.IndexEntries();
  for (size_t i = 0; i < g.current.size(); ++i) {
    const std::string path(g.current.PathAt(i));
    if (g.Journaled(path)) {
      continue;
    }
    const auto before = g.earlier.Find(path);
    if (before && replaced(*before, g.current.At(i))) {
      unjournaled.push_back({path, fitting(g, orphans, *before)});
    }
  }
  std::vector<uint32_t> claims(orphans.size());
  for (const Unjournaled& u : unjournaled) {
    for (size_t k : u.fits) {
      ++claims[k];
    }
  }
  std::vector<Generation::Lost> lost;
  for (const Unjournaled& u : unjournaled) {
    if (u.fits.size() == 1 && claims[u.fits.front()] == 1) {
      g.entries.Add(
          {PreviousEntry::Kind::kept, orphans[u.fits.front()].slot, u.path});
      continue;
    }
    lost.push_back({u.path,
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
  g.IndexEntries();
}

}  // namespace

apputil::Status FindLost(Generation& g) {
  auto orphans = unjournaled_entries(g, g.journal_slots);
  if (!orphans) {
    return orphans.error();
  }
  find_lost(g, *orphans);
  return {};
}

}  // namespace appctl
