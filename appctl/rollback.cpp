// rollback and forget: put back, or let go of, the previous version that the
// last run of the installer kept (apputil/previous.h). Every path is reached
// from "/" without links (apputil/safe_walk.h) and changed through the
// handle of its directory only (appctl/put_back.h); what another
// application, the standard hierarchy or the installer itself needs is kept
// as "appctl remove" keeps it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "appctl/app_manifest.h"
#include "appctl/appctl.h"
#include "appctl/put_back.h"
#include "appctl/removal.h"
#include "apputil/apputil.h"
#include "apputil/manifest.h"
#include "apputil/places.h"
#include "apputil/previous.h"
#include "apputil/safe_walk.h"
#include "apputil/trust.h"
#include "apputil/trusted_file.h"

namespace appctl {
namespace {

using apputil::Fd;
using apputil::FileIdentity;
using apputil::LastError;
using apputil::ManifestEntry;
using apputil::ManifestKind;
using apputil::PreviousEntry;
using apputil::Result;
using apputil::retry_eintr;
using apputil::Status;
using apputil::SysError;

constexpr char kSavedSuffix[] = ".appctl-saved";
// The most a kept record or manifest is read of.
constexpr size_t kMaxOwnFile = size_t{1} << 30;

// Calls on_line with each line of data, without its "\n".
template <typename Fn>
void for_each_line(std::string_view data, Fn on_line) {
  while (!data.empty()) {
    const size_t nl = data.find('\n');
    on_line(data.substr(0, nl));
    data.remove_prefix(nl == std::string_view::npos ? data.size() : nl + 1);
  }
}

// Opens the directory name in at, never through a link, when it is root's
// alone: owned by this user, and no one else may enter it.
Result<Fd> open_private_dir(int at, const std::string& name,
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

// A file of the area, read through its handle; nothing when it has none.
Result<std::optional<std::string>> read_area_file(int area,
                                                  const std::string& name,
                                                  const std::string& shown) {
  auto fd = apputil::OpenTrusted(area, name, O_RDONLY);
  if (!fd) {
    if (fd.error().err == ENOENT) {
      return std::optional<std::string>();
    }
    return fd.error();
  }
  auto bytes = apputil::ReadBounded(fd->get(), shown, kMaxOwnFile);
  if (!bytes) {
    return bytes.error();
  }
  return std::optional<std::string>(std::move(*bytes));
}

// What one rollback reads before it changes anything.
struct Generation {
  std::string area_path;
  Fd area;
  // The journal's entries, the first for each path only: what stood there
  // before the last run.
  std::vector<PreviousEntry> entries;
  // The last run's manifest, by path.
  std::map<std::string, ManifestEntry> current;
  // The paths the previous version had: its manifest's and its record's.
  std::set<std::string> earlier;
  // The previous version's record and manifest, as kept.
  std::optional<std::string> record;
  std::optional<std::string> manifest;
};

// The journal's entries; a last line cut short is passed over.
Status read_journal(Generation& g) {
  const std::string shown = g.area_path + "/" + apputil::kPreviousJournal;
  auto fd = apputil::OpenTrusted(g.area.get(), apputil::kPreviousJournal,
                                 O_RDONLY);
  if (!fd) {
    return fd.error().err == ENOENT ? Status() : Status(fd.error());
  }
  std::set<std::string> seen;
  auto read = apputil::ReadPreviousJournal(
      fd->get(), shown, [&](const PreviousEntry& e) {
        if (seen.insert(e.path).second) {
          g.entries.push_back(e);
        }
      });
  if (!read) {
    return read.error();
  }
  return {};
}

// The previous version's record and manifest, and the paths they name.
Status read_earlier(Generation& g) {
  for (auto [name, text] :
       {std::pair{apputil::kPreviousRecord, &g.record},
        std::pair{apputil::kPreviousManifest, &g.manifest}}) {
    auto read = read_area_file(g.area.get(), name, g.area_path + "/" + name);
    if (!read) {
      return read.error();
    }
    *text = std::move(*read);
  }
  for_each_line(g.record.value_or(""), [&](std::string_view line) {
    if (!line.empty()) {
      g.earlier.insert(apputil::CleanPath(std::string(line)));
    }
  });
  for_each_line(g.manifest.value_or(""), [&](std::string_view line) {
    if (auto entry = apputil::ParseManifestEntry(line)) {
      g.earlier.insert(apputil::CleanPath(entry->path));
    }
  });
  return {};
}

Status read_generation(const std::string& app, Generation& g) {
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
  if (Status read = read_journal(g); !read) {
    return read;
  }
  auto current = ReadAppManifest(app);
  if (!current) {
    return current.error();
  }
  if (*current) {
    g.current = std::move((*current)->entries);
  }
  return read_earlier(g);
}

// The kept manifest with the identities of the files put back: a file
// copied from another file system is another inode, with the same size and
// times as the one the manifest describes.
std::string with_identities(const std::string& manifest,
                            const std::map<std::string, FileIdentity>& placed) {
  std::string out;
  out.reserve(manifest.size());
  for_each_line(manifest, [&](std::string_view line) {
    auto entry = apputil::ParseManifestEntry(line);
    auto it = entry ? placed.find(apputil::CleanPath(entry->path))
                    : placed.end();
    if (it == placed.end() || !entry->identity ||
        entry->identity->size != it->second.size ||
        entry->identity->mtime_ns != it->second.mtime_ns) {
      out.append(line).push_back('\n');
      return;
    }
    entry->identity = it->second;
    out += apputil::FormatManifestEntry(*entry);
  });
  return out;
}

// A path reached without links: the directory that holds it, its last
// element, and its status when something stands there.
struct Spot {
  Fd parent;
  std::string name;
  bool exists = false;
  struct stat st {};
  // Reached through a link that the installer follows too.
  bool via_link = false;
};

// What a path whose directory is gone means: a failure where something must
// be put, nothing where something was to go.
enum class Missing { fails, gone };
enum class Reached { here, gone, failed };

// One rollback's work and the lines that tell it, as remove's: "restored",
// "removed", "saved", "kept" with the reason, "failed" with the reason.
class Rollback {
 public:
  Rollback(const Generation& g, const Keepers& k, RemoveMode mode)
      : g_(g), k_(k), mode_(mode) {}

  void StopApplication(const std::string& app);
  void PutBack(const PreviousEntry& entry);
  void RemoveNew();
  void PutBackOwnFiles(const std::string& app);
  bool AllInPlace();
  int failures() const { return failures_; }

 private:
  void Say(const std::string& word, const std::string& path,
           const std::string& why = "") {
    Print(word + "\t" + path + (why.empty() ? "" : "\t" + why) + "\n");
  }
  void Fail(const std::string& path, const SysError& error) {
    Say("failed", path,
        error.reason.empty() ? apputil::ErrorReason(error.err) : error.reason);
    Complain(error.text());
    ++failures_;
  }
  bool dry() const { return mode_ == RemoveMode::dry_run; }
  Reached Reach(const std::string& path, Missing missing, Spot& spot);
  bool IsConfig(const std::string& path) const;
  bool ChangedSinceInstalled(const std::string& path, const Spot& spot) const;
  bool SaveAside(const std::string& path, const Spot& spot);
  bool AlreadyBack(const std::string& slot, const Spot& spot) const;
  bool Vouched(const PreviousEntry& entry, const Spot& spot) const;
  void RefuseLink(const std::string& path);
  void NotePlaced(const std::string& path, const struct stat& st);
  void PutBackDir(const PreviousEntry& entry, const Spot& spot);
  void PutBackKept(const PreviousEntry& entry, const Spot& spot);
  void RemoveNewPath(const std::string& path);
  void RemoveNewDir(const std::string& dir);
  void PutBackOwnFile(const std::string& path,
                      const std::optional<std::string>& bytes,
                      const Looks& looks);
  std::optional<std::string> NotInPlace(const ManifestEntry& e);

  const Generation& g_;
  const Keepers& k_;
  RemoveMode mode_;
  int failures_ = 0;
  // The files put back, by path: what the manifest put back says of them.
  std::map<std::string, FileIdentity> placed_;
};

void Rollback::StopApplication(const std::string& app) {
  const std::string script = apputil::kInitDir + app;
  if (!apputil::Exists(script)) {
    return;
  }
  if (!dry()) {
    apputil::CommandResult r = apputil::RunShell("exec \"$1\" stop", {script});
    if (r.error || !WIFEXITED(r.status) || WEXITSTATUS(r.status) != 0) {
      Fail(script, SysError{EIO, "stop", script});
      return;
    }
  }
  Say("stopped", script);
}

// Reaches path's directory without links: failed, having said why, when it
// cannot, or, with Missing::gone, gone when the directory is.
Reached Rollback::Reach(const std::string& path, Missing missing,
                        Spot& spot) {
  auto parent = apputil::OpenParentSafely(path, apputil::Links::system_only);
  if (!parent && parent.error().err == ELOOP) {
    // A link the installer follows too (an administrator's, that no other
    // user could have steered): reached, but changed only where what stands
    // there is what the runs left (Vouched).
    parent = apputil::OpenParentSafely(path);
    spot.via_link = true;
  }
  if (!parent) {
    SysError error = parent.error();
    if (missing == Missing::gone &&
        (error.err == ENOENT || error.err == ENOTDIR)) {
      return Reached::gone;
    }
    if (error.err == ELOOP) {
      error.reason = "a link in its parent directories";
    }
    Fail(path, error);
    return Reached::failed;
  }
  spot.parent = std::move(*parent);
  spot.name = apputil::LastElement(path);
  if (::fstatat(spot.parent.get(), spot.name.c_str(), &spot.st,
                AT_SYMLINK_NOFOLLOW) == 0) {
    spot.exists = true;
  } else if (errno != ENOENT) {
    Fail(path, LastError("stat", path));
    return Reached::failed;
  }
  return Reached::here;
}

bool Rollback::IsConfig(const std::string& path) const {
  auto it = g_.current.find(path);
  return it != g_.current.end() && it->second.kind == ManifestKind::config;
}

// Whether what stands at the spot is not what the last run left there.
bool Rollback::ChangedSinceInstalled(const std::string& path,
                                     const Spot& spot) const {
  auto it = g_.current.find(path);
  if (it == g_.current.end()) {
    return true;  // nothing of the last run's stood here
  }
  const ManifestEntry& e = it->second;
  switch (e.kind) {
    case ManifestKind::file:
    case ManifestKind::found:
      return appctl::ChangedSinceInstalled(e, spot.st, spot.parent.get(),
                                           spot.name);
    case ManifestKind::link:
    case ManifestKind::found_link:
      return apputil::LinkTextAt(spot.parent.get(), spot.name, spot.st) != e.text;
    case ManifestKind::removed:
      return true;  // the last run removed it: someone made it since
    default:
      return false;
  }
}

// Moves what stands at the spot to PATH.appctl-saved, in its directory;
// false when it could not.
bool Rollback::SaveAside(const std::string& path, const Spot& spot) {
  const std::string saved = spot.name + kSavedSuffix;
  if (!dry() && ::renameat(spot.parent.get(), spot.name.c_str(),
                           spot.parent.get(), saved.c_str()) != 0) {
    Fail(path, LastError("rename", path));
    return false;
  }
  // The skip list's paths are written but neither recorded nor in the
  // manifest: what stands there cannot be told from an edit.
  Say("saved", path + kSavedSuffix,
      g_.current.contains(path) ? "changed since installed"
                                : "not in the manifest");
  return true;
}

// Whether what stands at the spot is already the kept file or link (a
// rollback run again): the same file, or, copied from another file system,
// one that looks the same, or a link with the same text.
bool Rollback::AlreadyBack(const std::string& slot, const Spot& spot) const {
  struct stat kept {};
  const struct stat& now = spot.st;
  if (::fstatat(g_.area.get(), slot.c_str(), &kept, AT_SYMLINK_NOFOLLOW) !=
      0) {
    return false;
  }
  if (kept.st_dev == now.st_dev && kept.st_ino == now.st_ino) {
    return true;
  }
  if (S_ISLNK(kept.st_mode) && S_ISLNK(now.st_mode)) {
    auto text = apputil::LinkTextAt(spot.parent.get(), spot.name, now);
    return text && text == apputil::LinkTextAt(g_.area.get(), slot, kept);
  }
  return S_ISREG(now.st_mode) && kept.st_mode == now.st_mode &&
         kept.st_uid == now.st_uid && kept.st_gid == now.st_gid &&
         kept.st_size == now.st_size &&
         kept.st_mtim.tv_sec == now.st_mtim.tv_sec &&
         kept.st_mtim.tv_nsec == now.st_mtim.tv_nsec;
}

// Whether what stands at a spot reached through a link is what the last run
// left there (nothing, where it removed the path), or already the kept
// version (a rollback run again).
bool Rollback::Vouched(const PreviousEntry& entry, const Spot& spot) const {
  if (!spot.exists) {
    auto it = g_.current.find(entry.path);
    return it != g_.current.end() && it->second.kind == ManifestKind::removed;
  }
  return !ChangedSinceInstalled(entry.path, spot) ||
         (entry.kind == PreviousEntry::Kind::kept &&
          AlreadyBack(entry.slot, spot));
}

void Rollback::RefuseLink(const std::string& path) {
  Fail(path, SysError{ELOOP, "open", path, "a link in its parent directories"});
}

void Rollback::NotePlaced(const std::string& path, const struct stat& st) {
  if (S_ISREG(st.st_mode)) {
    placed_[path] = apputil::IdentityOf(st);
  }
}

// A directory that a link or the remove list took the place of: made again
// with its mode and owner.
void Rollback::PutBackDir(const PreviousEntry& entry, const Spot& spot) {
  const std::string& path = entry.path;
  if (spot.exists && !S_ISDIR(spot.st.st_mode)) {
    if (ChangedSinceInstalled(path, spot)) {
      if (!SaveAside(path, spot)) {
        return;
      }
    } else if (!dry() &&
               ::unlinkat(spot.parent.get(), spot.name.c_str(), 0) != 0) {
      Fail(path, LastError("unlink", path));
      return;
    }
  }
  // One that stands there already is root's when an interrupted rollback
  // made it; then it is given its mode and owner too.
  const bool made_here = !spot.exists || !S_ISDIR(spot.st.st_mode) ||
                         spot.st.st_uid == 0;
  if (!dry() && made_here) {
    Looks looks;
    looks.mode = entry.mode;
    looks.uid = entry.uid;
    looks.gid = entry.gid;
    if (Status made = PlaceDir(spot.parent.get(), spot.name, looks, path);
        !made) {
      Fail(path, made.error());
      return;
    }
  }
  Say("restored", path);
}

void Rollback::PutBack(const PreviousEntry& entry) {
  const std::string& path = entry.path;
  if (IsConfig(path)) {
    Say("kept", path, "configuration");
    return;
  }
  // Dpkg's files the run replaced are put back: the journal is the
  // installer's own record of what stood there.
  if (auto why = KeptByName(k_, path, AskDpkg::no)) {
    Say("kept", path, *why);
    return;
  }
  Spot spot;
  if (Reach(path, Missing::fails, spot) != Reached::here) {
    return;
  }
  if (spot.exists && k_.own.Holds(path, &spot.st)) {
    Say("kept", path, "the installer's own file");
    return;
  }
  if (spot.via_link && !Vouched(entry, spot)) {
    RefuseLink(path);
    return;
  }
  if (entry.kind == PreviousEntry::Kind::dir) {
    PutBackDir(entry, spot);
  } else {
    PutBackKept(entry, spot);
  }
}

// A kept file or link: put over what the last run left at its place, or
// beside what someone put there since, which is saved aside.
void Rollback::PutBackKept(const PreviousEntry& entry, const Spot& spot) {
  const std::string& path = entry.path;
  if (spot.exists) {
    if (AlreadyBack(entry.slot, spot)) {
      NotePlaced(path, spot.st);
      Say("restored", path);
      return;
    }
    if (ChangedSinceInstalled(path, spot) && !SaveAside(path, spot)) {
      return;
    }
  }
  if (!dry()) {
    struct stat now {};
    Status placed = PlaceKept(g_.area.get(), entry.slot, spot.parent.get(),
                              spot.name, path, now);
    if (!placed) {
      Fail(path, placed.error());
      return;
    }
    NotePlaced(path, now);
  }
  Say("restored", path);
}

void Rollback::RemoveNewPath(const std::string& path) {
  Spot spot;
  if (Reach(path, Missing::gone, spot) != Reached::here || !spot.exists) {
    return;  // gone already
  }
  if (k_.own.Holds(path, &spot.st)) {
    Say("kept", path, "the installer's own file");
  } else if (spot.via_link && ChangedSinceInstalled(path, spot)) {
    Say("kept", path, "a link in its parent directories");
  } else if (ChangedSinceInstalled(path, spot)) {
    SaveAside(path, spot);
  } else if (!dry() &&
             ::unlinkat(spot.parent.get(), spot.name.c_str(), 0) != 0) {
    Fail(path, LastError("unlink", path));
  } else {
    Say("removed", path);
  }
}

void Rollback::RemoveNewDir(const std::string& dir) {
  if (auto why = KeptDir(k_, dir)) {
    Say("kept", dir, *why);
    return;
  }
  Spot spot;
  if (Reach(dir, Missing::gone, spot) != Reached::here || !spot.exists ||
      !S_ISDIR(spot.st.st_mode)) {
    return;
  }
  if (dry() || ::unlinkat(spot.parent.get(), spot.name.c_str(),
                          AT_REMOVEDIR) == 0) {
    Say("removed", dir);
  } else if (errno == ENOTEMPTY || errno == EEXIST) {
    Say("kept", dir, "not empty");
  } else if (errno != ENOENT) {
    Fail(dir, LastError("rmdir", dir));
  }
}

void Rollback::RemoveNew() {
  std::set<std::string> journaled;
  for (const PreviousEntry& e : g_.entries) {
    journaled.insert(e.path);
  }
  std::vector<std::string> dirs;
  for (const auto& [path, e] : g_.current) {
    const bool made = e.kind == ManifestKind::file ||
                      e.kind == ManifestKind::link ||
                      e.kind == ManifestKind::dir;
    if (!made || journaled.contains(path) || g_.earlier.contains(path)) {
      continue;
    }
    if (auto why = KeptByName(k_, path)) {
      Say("kept", path, *why);
    } else if (e.kind == ManifestKind::dir) {
      dirs.push_back(path);
    } else {
      RemoveNewPath(path);
    }
  }
  // The deepest first; one that holds anything else stays.
  std::stable_sort(dirs.begin(), dirs.end(), [](const auto& a, const auto& b) {
    return std::count(a.begin(), a.end(), '/') >
           std::count(b.begin(), b.end(), '/');
  });
  for (const std::string& dir : dirs) {
    RemoveNewDir(dir);
  }
}

// Puts bytes at path, one of the installer's own files, or removes path
// when there are none (the previous version had none); through its
// directory, which must be one that only root can change.
void Rollback::PutBackOwnFile(const std::string& path,
                              const std::optional<std::string>& bytes,
                              const Looks& looks) {
  Spot spot;
  switch (Reach(path, bytes ? Missing::fails : Missing::gone, spot)) {
    case Reached::gone:
      Say("removed", path);  // its directory is gone: so is it
      return;
    case Reached::failed:
      return;
    case Reached::here:
      break;
  }
  struct stat dir {};
  if (::fstat(spot.parent.get(), &dir) != 0) {
    Fail(path, LastError("stat", apputil::DirPart(path)));
    return;
  }
  if (const char* why = apputil::UntrustedStateDir(dir, ::geteuid())) {
    Fail(path, apputil::Refusal(apputil::DirPart(path), why));
    return;
  }
  if (!bytes) {
    if (!dry() && spot.exists &&
        ::unlinkat(spot.parent.get(), spot.name.c_str(), 0) != 0) {
      Fail(path, LastError("unlink", path));
      return;
    }
    Say("removed", path);
    return;
  }
  if (!dry()) {
    if (Status put = PlaceBytes(spot.parent.get(), spot.name, *bytes, looks,
                                path);
        !put) {
      Fail(path, put.error());
      return;
    }
  }
  Say("restored", path);
}

// The status of the area's file name as the put-back copy of it is to have:
// root's, mode (or the kept file's own when mode is 0), the kept times.
Looks looks_of_kept(int area, const char* name, mode_t mode) {
  Looks looks;
  struct stat st {};
  if (::fstatat(area, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    looks.mode = mode != 0 ? mode : st.st_mode & 07777;
    looks.times[0] = st.st_atim;
    looks.times[1] = st.st_mtim;
  }
  return looks;
}

// app's install record, version marker and manifest.
struct OwnPaths {
  explicit OwnPaths(const std::string& app)
      : record(apputil::kUninstallDir + app),
        marker(apputil::kVersionDir + app),
        manifest(std::string(apputil::kStateDir) + "/" +
                 apputil::ManifestName(app)) {}
  std::string record;
  std::string marker;
  std::string manifest;
};

void Rollback::PutBackOwnFiles(const std::string& app) {
  const int area = g_.area.get();
  const OwnPaths own(app);
  PutBackOwnFile(own.record, g_.record,
                 looks_of_kept(area, apputil::kPreviousRecord, 0644));
  struct stat marker {};
  const bool had_marker = ::fstatat(area, apputil::kPreviousMarker, &marker,
                                    AT_SYMLINK_NOFOLLOW) == 0;
  PutBackOwnFile(own.marker,
                 had_marker ? std::optional<std::string>("") : std::nullopt,
                 looks_of_kept(area, apputil::kPreviousMarker, 0644));
  PutBackOwnFile(own.manifest,
                 g_.manifest
                     ? std::optional(with_identities(*g_.manifest, placed_))
                     : std::nullopt,
                 looks_of_kept(area, apputil::kPreviousManifest, 0));
}

// Why what stands at e's path is not what the previous version's manifest
// says was there; nothing when it is.
std::optional<std::string> Rollback::NotInPlace(const ManifestEntry& e) {
  Spot spot;
  switch (Reach(e.path, Missing::gone, spot)) {
    case Reached::gone:
      return "missing";
    case Reached::failed:
      return std::nullopt;  // told already
    case Reached::here:
      break;
  }
  if (!spot.exists) {
    return "missing";
  }
  switch (e.kind) {
    case ManifestKind::file:
    case ManifestKind::found:
      if (appctl::ChangedSinceInstalled(e, spot.st, spot.parent.get(),
                                        spot.name)) {
        return "not the previous version's file";
      }
      return std::nullopt;
    case ManifestKind::link:
    case ManifestKind::found_link:
      if (apputil::LinkTextAt(spot.parent.get(), spot.name, spot.st) != e.text) {
        return "not the previous version's link";
      }
      return std::nullopt;
    case ManifestKind::dir:
      if (!S_ISDIR(spot.st.st_mode)) {
        return "not a directory";
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// Whether every path of the previous version's manifest is in place as it
// says, the files by their identities (those put back as they are now);
// says which are not. The configuration stays as it is, and the remove
// list's paths are not the application's. A dry run takes what it would
// put back as in place.
bool Rollback::AllInPlace() {
  if (!g_.manifest) {
    return true;
  }
  std::set<std::string> journaled;
  for (const PreviousEntry& e : g_.entries) {
    journaled.insert(e.path);
  }
  std::map<std::string, ManifestEntry> earlier;
  for_each_line(with_identities(*g_.manifest, placed_),
                [&](std::string_view line) {
                  if (auto e = apputil::ParseManifestEntry(line)) {
                    const std::string path = apputil::CleanPath(e->path);
                    e->path = path;
                    earlier.insert_or_assign(path, std::move(*e));
                  }
                });
  int missing = 0;
  for (const auto& [path, e] : earlier) {
    if (e.kind == ManifestKind::removed || e.kind == ManifestKind::config ||
        (dry() && journaled.contains(path))) {
      continue;
    }
    if (auto why = NotInPlace(e)) {
      Fail(path, SysError{ENOENT, "put back", path, *why});
      ++missing;
    }
  }
  if (missing > 0) {
    Complain(std::to_string(missing) +
             (missing == 1 ? " path" : " paths") +
             " of the previous version not in place; it is back without "
             "them");
  }
  return missing == 0 && failures_ == 0;
}

// Removes what an interrupted rollback left beside app's record, marker and
// manifest, before the records are read: a record's temporary name would
// pass for another application's.
void remove_own_leftovers(const std::string& app) {
  const OwnPaths own(app);
  for (const std::string* path : {&own.record, &own.marker, &own.manifest}) {
    if (auto dir =
            apputil::OpenParentSafely(*path, apputil::Links::system_only)) {
      RemoveLeftover(dir->get(), apputil::LastElement(*path));
    }
  }
}

// The lock and a whole generation; says why not and gives the exit status
// otherwise.
std::optional<int> open_generation(const std::string& app, RemoveMode mode,
                                   Fd& lock) {
  auto taken = TakeRunLock(app, mode);
  if (!taken) {
    Complain(taken.error().err == EWOULDBLOCK
                 ? "a run of installapp holds " + taken.error().path +
                       "; try again when it has ended"
                 : taken.error().text());
    return kExitNegative;
  }
  lock = std::move(*taken);
  if (!apputil::PreviousBytes(apputil::kStateDir, app)) {
    struct stat st {};
    const std::string area = apputil::PreviousArea(apputil::kStateDir, app);
    const bool unfinished =
        ::lstat(area.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    Complain(app + ": nothing to go back to" +
             (unfinished
                  ? ": the last run of installapp did not finish; run it "
                    "again, then roll back"
                  : ""));
    return kExitNegative;
  }
  return std::nullopt;
}

// The paths of the last run's manifest, for dpkg's lists to be searched for.
std::vector<std::string> manifest_paths(const Generation& g) {
  std::vector<std::string> paths;
  for (const auto& [path, e] : g.current) {
    paths.push_back(path);
  }
  return paths;
}

// Puts the files, links and directories back; false when any failed.
bool put_back_paths(Rollback& rollback, const Generation& g) {
  for (const PreviousEntry& entry : g.entries) {
    rollback.PutBack(entry);
  }
  rollback.RemoveNew();
  if (rollback.failures() == 0) {
    return true;
  }
  Complain(std::to_string(rollback.failures()) +
           " could not be put back; the previous version is kept, so that "
           "the rollback can be run again");
  return false;
}

}  // namespace

int RollBack(const std::string& app, RemoveMode mode) {
  Fd lock;
  if (auto refused = open_generation(app, mode, lock)) {
    return *refused;
  }
  Generation g;
  if (Status read = read_generation(app, g); !read) {
    Complain(read.error().text() + "; nothing done");
    return kExitNegative;
  }
  if (mode == RemoveMode::remove) {
    remove_own_leftovers(app);
  }
  Keepers keepers;
  if (Status gathered = GatherKeepers(app, manifest_paths(g), keepers);
      !gathered) {
    Complain(gathered.error().text() + "; nothing done");
    return kExitNegative;
  }
  Rollback rollback(g, keepers, mode);
  rollback.StopApplication(app);
  if (!put_back_paths(rollback, g)) {
    return kExitFailures;
  }
  rollback.PutBackOwnFiles(app);
  if (rollback.failures() > 0) {
    return kExitFailures;
  }
  // What the kept version did not hold cannot come from it, however often
  // the rollback runs: it is forgotten all the same.
  if (mode == RemoveMode::remove) {
    if (Status gone = ForgetArea(g.area_path); !gone) {
      Complain(gone.error().text());
      return kExitFailures;
    }
  }
  return rollback.AllInPlace() ? kExitDone : kExitFailures;
}

Status ForgetArea(const std::string& area) {
  if (::unlink((area + "/" + apputil::kPreviousIndex).c_str()) != 0 &&
      errno != ENOENT) {
    return LastError("unlink", area + "/" + apputil::kPreviousIndex);
  }
  return apputil::RemoveTree(area);
}

int Forget(const std::string& app) {
  auto lock = TakeRunLock(app, RemoveMode::remove);
  if (!lock) {
    Complain(lock.error().text() + "; nothing freed");
    return kExitNegative;
  }
  const std::string area = apputil::PreviousArea(apputil::kStateDir, app);
  if (!apputil::Exists(area)) {
    Complain(app + ": no previous version is kept");
    return kExitNegative;
  }
  if (Status gone = ForgetArea(area); !gone) {
    Complain(gone.error().text());
    return kExitFailures;
  }
  Print("forgot\t" + area + "\n");
  return kExitDone;
}

}  // namespace appctl
