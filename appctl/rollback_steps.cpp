// The paths of a rollback: each journal entry put back, each path the last
// run made removed, through the handle of its directory.
#include "appctl/rollback_steps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "appctl/app_manifest.h"
#include "apputil/apputil.h"
#include "apputil/places.h"
#include "apputil/safe_walk.h"

namespace appctl {
namespace {

using apputil::LastError;
using apputil::ManifestEntry;
using apputil::ManifestKind;
using apputil::PreviousEntry;
using apputil::Status;
using apputil::SysError;

constexpr char kSavedSuffix[] = ".appctl-saved";

}  // namespace

void Rollback::Say(const std::string& word, const std::string& path,
                   const std::string& why) {
  Print(word + "\t" + path + (why.empty() ? "" : "\t" + why) + "\n");
}

void Rollback::Fail(const std::string& path, const SysError& error) {
  Say("failed", path,
      error.reason.empty() ? apputil::ErrorReason(error.err) : error.reason);
  Complain(error.text());
  ++failures_;
}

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
Reached Rollback::Reach(const std::string& path, Missing missing, Spot& spot) {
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
  auto e = g_.Current(path);
  return e && e->kind == ManifestKind::config;
}

// Whether what stands at the spot is not what the last run left there.
bool Rollback::ChangedSinceInstalled(const std::string& path,
                                     const Spot& spot) const {
  const std::optional<ManifestEntry> made = g_.Current(path);
  if (!made) {
    return true;  // nothing of the last run's stood here
  }
  const ManifestEntry& e = *made;
  switch (e.kind) {
    case ManifestKind::file:
    case ManifestKind::found:
      return appctl::ChangedSinceInstalled(e, spot.st, spot.parent.get(),
                                           spot.name,
                                           Unchanged::by_change_time);
    case ManifestKind::link:
    case ManifestKind::found_link:
      return apputil::LinkTextAt(spot.parent.get(), spot.name, spot.st) !=
             e.text;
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
      g_.current.LineOf(path) != 0 ? "changed since installed"
                                   : "not in the manifest");
  return true;
}

// Whether what stands at the spot is already the kept file or link (a
// rollback run again): the same file, or, copied from another file system,
// one that looks the same, or a link with the same text.
bool Rollback::AlreadyBack(const std::string& slot, const Spot& spot) const {
  struct stat kept {};
  const struct stat& now = spot.st;
  if (::fstatat(g_.area.get(), slot.c_str(), &kept, AT_SYMLINK_NOFOLLOW) != 0) {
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
    auto e = g_.Current(entry.path);
    return e && e->kind == ManifestKind::removed;
  }
  return !ChangedSinceInstalled(entry.path, spot) ||
         (entry.kind == PreviousEntry::Kind::kept &&
          AlreadyBack(entry.slot, spot));
}

void Rollback::RefuseLink(const std::string& path) {
  Fail(path, SysError{ELOOP, "open", path, "a link in its parent directories"});
}

void Rollback::NotePlaced(const std::string& path, const struct stat& st) {
  if (auto i = g_.Journaled(path); i && S_ISREG(st.st_mode)) {
    placed_[*i] = apputil::IdentityOf(st);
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
  const bool made_here =
      !spot.exists || !S_ISDIR(spot.st.st_mode) || spot.st.st_uid == 0;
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
  if (dry() ||
      ::unlinkat(spot.parent.get(), spot.name.c_str(), AT_REMOVEDIR) == 0) {
    Say("removed", dir);
  } else if (errno == ENOTEMPTY || errno == EEXIST) {
    Say("kept", dir, "not empty");
  } else if (errno != ENOENT) {
    Fail(dir, LastError("rmdir", dir));
  }
}

void Rollback::RemoveNew() {
  std::vector<std::string> dirs;
  for (size_t i = 0; i < g_.current.size(); ++i) {
    const ManifestKind kind = g_.current.KindAt(i);
    const bool made = kind == ManifestKind::file ||
                      kind == ManifestKind::link || kind == ManifestKind::dir;
    const std::string_view name = g_.current.PathAt(i);
    if (!made || g_.Journaled(name) || g_.Had(name)) {
      continue;
    }
    const std::string path(name);
    if (auto why = KeptByName(k_, path)) {
      Say("kept", path, *why);
    } else if (kind == ManifestKind::dir) {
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

}  // namespace appctl
