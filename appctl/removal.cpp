// One removal's work: each path reached from "/" without links, kept for
// what still needs it, removed otherwise; a dry run only looks.
#include "appctl/removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "apputil/apputil.h"
#include "apputil/manifest.h"
#include "apputil/previous.h"
#include "apputil/safe_walk.h"

namespace appctl {
namespace {

using apputil::Fd;
using apputil::retry_eintr;
using apputil::SysError;

std::string joined(const std::set<std::string>& apps) {
  std::string text;
  for (const std::string& app : apps) {
    text += (text.empty() ? "" : ", ") + app;
  }
  return text;
}

// A refused record line as it is shown: NUL bytes, which would end the line
// for many readers, as "\0".
std::string shown(const std::string& line) {
  std::string text;
  for (char c : line) {
    text += c == '\0' ? std::string("\\0") : std::string(1, c);
  }
  return text;
}

bool lies_in_state_dir(const apputil::StatePlaces& places,
                       const std::string& path) {
  for (const std::string* dir : {&places.staging_dir, &places.state_dir,
                                 &places.uninstall_dir, &places.version_dir}) {
    if (LiesBelow(path, apputil::CleanPath(*dir))) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool Removal::DeeperFirst::operator()(const std::string& a,
                                      const std::string& b) const {
  const auto depth_a = std::count(a.begin(), a.end(), '/');
  const auto depth_b = std::count(b.begin(), b.end(), '/');
  return depth_a != depth_b ? depth_a > depth_b : a < b;
}

void Removal::Say(const std::string& word, const std::string& path,
                  const std::string& why) {
  Print(word + "\t" + path + (why.empty() ? "" : "\t" + why) + "\n");
}

void Removal::Fail(const std::string& path, const SysError& error) {
  Say("failed", path, apputil::ErrorReason(error.err));
  Complain(error.text());
  ++failures_;
}

// The reasons that keep a path whatever it is: the installer's own state, a
// standard directory's name, another application's record, a Debian
// package.
std::optional<std::string> KeptByName(const Keepers& k, const std::string& path,
                                      AskDpkg ask) {
  if (k.own.Holds(path, nullptr) || lies_in_state_dir(k.places, path)) {
    return "the installer's own file";
  }
  if (k.standard.Holds(path)) {
    return "a standard directory";
  }
  if (std::set<std::string> apps = k.others.Naming(path); !apps.empty()) {
    return "recorded for " + joined(apps);
  }
  if (ask == AskDpkg::no) {
    return std::nullopt;
  }
  if (auto package = k.dpkg.Owner(path)) {
    return "owned by dpkg package " + *package;
  }
  return std::nullopt;
}

// What keeps a path for what the runs did to it, before it is looked at:
// a file or link found in place, configuration (until purged); "" for a
// path of the remove list, which is no longer the application's and is not
// told.
std::optional<std::string> Removal::KeptByKind(
    const apputil::ManifestEntry& made) const {
  using apputil::ManifestKind;
  switch (made.kind) {
    case ManifestKind::removed:
      return "";
    case ManifestKind::found:
    case ManifestKind::found_link:
      return "in place before the install";
    case ManifestKind::config:
      if (purge_ == Purge::no) {
        return "configuration";
      }
      return std::nullopt;
    case ManifestKind::file:
    case ManifestKind::link:
    case ManifestKind::dir:
      return std::nullopt;
  }
  return std::nullopt;
}

// What keeps a path found in place for what became of it since the runs:
// a file or link changed since (until purged), a directory the runs did not
// create, or that is no directory now. With no manifest, nothing.
std::optional<std::string> Removal::KeptAsChanged(
    const apputil::ManifestEntry* made, const Entry& entry) const {
  using apputil::ManifestKind;
  if (manifest_ == nullptr) {
    return std::nullopt;
  }
  const bool dir = S_ISDIR(entry.st.st_mode);
  if (made == nullptr) {
    return dir ? std::optional<std::string>("not made by the install")
               : std::nullopt;
  }
  bool changed = dir;
  if (made->kind == ManifestKind::dir) {
    changed = !dir;
  } else if (!dir && made->kind == ManifestKind::link) {
    changed = apputil::LinkTextAt(entry.parent.get(), entry.name, entry.st) !=
              made->text;
  } else if (!dir) {
    changed = ChangedSinceInstalled(*made, entry.st, entry.parent.get(),
                                    entry.name, Unchanged::by_change_time);
  }
  if (!changed ||
      (purge_ == Purge::yes && !dir && made->kind != ManifestKind::dir)) {
    return std::nullopt;
  }
  return "changed since installed";
}

// Whether what stands at a path reached through a followed link is what the
// runs left there, as the manifest describes it: a file by its identity, a
// link by its text, a directory the runs created. Without a manifest's word
// nothing is.
bool Removal::Vouched(const apputil::ManifestEntry* made,
                      const Entry& entry) const {
  using apputil::ManifestKind;
  if (made == nullptr) {
    return false;
  }
  switch (made->kind) {
    case ManifestKind::file:
      return !ChangedSinceInstalled(*made, entry.st, entry.parent.get(),
                                    entry.name, Unchanged::by_change_time);
    case ManifestKind::link:
      return apputil::LinkTextAt(entry.parent.get(), entry.name, entry.st) ==
             made->text;
    case ManifestKind::dir:
      return S_ISDIR(entry.st.st_mode);
    default:
      return false;
  }
}

std::optional<std::string> KeptDir(const Keepers& k, const std::string& path) {
  if (std::set<std::string> apps = k.others.Below(path); !apps.empty()) {
    return "holds paths recorded for " + joined(apps);
  }
  return std::nullopt;
}

Removal::Reach Removal::ReachPath(const std::string& path, Entry& entry,
                                  SysError& error) {
  auto parent = apputil::OpenParentSafely(path, apputil::Links::system_only);
  if (!parent && parent.error().err == ELOOP) {
    // Through a link the installer follows too (an administrator's, that no
    // other user could have steered): the path is reached, but only what
    // the manifest vouches for goes.
    parent = apputil::OpenParentSafely(path);
    entry.via_link = true;
  }
  if (!parent) {
    error = parent.error();
    if (error.err == ELOOP) {
      return Reach::link;
    }
    return error.err == ENOENT || error.err == ENOTDIR ? Reach::absent
                                                       : Reach::failed;
  }
  entry.parent = std::move(*parent);
  entry.name = apputil::LastElement(path);
  if (::fstatat(entry.parent.get(), entry.name.c_str(), &entry.st,
                AT_SYMLINK_NOFOLLOW) != 0) {
    error = apputil::LastError("stat", path);
    return errno == ENOENT ? Reach::absent : Reach::failed;
  }
  return Reach::found;
}

// Whether the directory would be empty once what this dry run "removed" is
// gone.
bool Removal::WouldBeEmpty(const Entry& entry, const std::string& path,
                           SysError& error) const {
  apputil::Dir listing(Fd(retry_eintr([&] {
    return ::openat(entry.parent.get(), entry.name.c_str(),
                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  })));
  if (!listing) {
    error = apputil::LastError("open", path);
    return false;
  }
  while (const dirent* e = ::readdir(listing.get())) {
    const std::string name = e->d_name;
    if (name != "." && name != ".." &&
        removed_.count(apputil::JoinPath(path, name)) == 0) {
      error = SysError{ENOTEMPTY, "rmdir", path};
      return false;
    }
  }
  return true;
}

// Removes a file, a link (the link itself) or an empty directory; a dry run
// only looks whether it could.
apputil::Status Removal::RemoveEntry(const Entry& entry,
                                     const std::string& path) {
  const bool dir = S_ISDIR(entry.st.st_mode);
  if (mode_ == RemoveMode::dry_run) {
    SysError error;
    if (dir && !WouldBeEmpty(entry, path, error)) {
      return error;
    }
    return {};
  }
  if (::unlinkat(entry.parent.get(), entry.name.c_str(),
                 dir ? AT_REMOVEDIR : 0) != 0) {
    return apputil::LastError(dir ? "rmdir" : "unlink", path);
  }
  return {};
}

void Removal::StopApplication(const std::string& app) {
  const std::string script = apputil::kInitDir + app;
  if (!apputil::Exists(script)) {
    return;
  }
  if (mode_ == RemoveMode::dry_run) {
    Say("stopped", script);
    return;
  }
  // The script takes the shell's place, so that its own exit status is what
  // counts; it reaches the shell as a parameter, never as shell text.
  apputil::CommandResult r = apputil::RunShell("exec \"$1\" stop", {script});
  if (!r.error && WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) {
    Say("stopped", script);
    return;
  }
  const std::string why = "stop: " + apputil::DescribeEnd(r);
  Say("failed", script, why);
  const std::string said = apputil::LastLine(r.err);
  Complain(script + " " + why + (said.empty() ? "" : ": " + said));
  ++failures_;
}

void Removal::RemovePath(const std::string& line) {
  if (const char* why = RefusedLine(line)) {
    Say("kept", shown(line), why);
    return;
  }
  const std::string path = apputil::CleanPath(line);
  const std::optional<apputil::ManifestEntry> found =
      manifest_ == nullptr ? std::nullopt : manifest_->Find(path);
  const apputil::ManifestEntry* made = found ? &*found : nullptr;
  if (auto why = made == nullptr ? std::nullopt : KeptByKind(*made)) {
    if (!why->empty()) {
      Say("kept", path, *why);
    }
    return;
  }
  if (auto why = KeptByName(k_, path)) {
    Say("kept", path, *why);
    return;
  }
  Entry entry;
  SysError error;
  switch (ReachPath(path, entry, error)) {
    case Reach::absent:
      Say("absent", path);
      return;
    case Reach::link:
      Say("kept", path, "a link in its parent directories");
      return;
    case Reach::failed:
      Fail(path, error);
      return;
    case Reach::found:
      break;
  }
  if (k_.own.Holds(path, &entry.st)) {
    Say("kept", path, "the installer's own file");
    return;
  }
  if (auto why = KeptAsChanged(made, entry)) {
    Say("kept", path, *why);
    return;
  }
  if (entry.via_link && !Vouched(made, entry)) {
    Say("kept", path, "a link in its parent directories");
    return;
  }
  if (S_ISDIR(entry.st.st_mode)) {
    // Looked at with the directories this removal empties, once the files
    // below it are gone.
    if (auto why = KeptDir(k_, path)) {
      Say("kept", path, *why);
      return;
    }
    recorded_dirs_.insert(path);
    dirs_.insert(path);
    return;
  }
  if (apputil::Status gone = RemoveEntry(entry, path); !gone) {
    Fail(path, gone.error());
    return;
  }
  Say("removed", path);
  if (mode_ == RemoveMode::dry_run) {
    removed_.insert(path);  // what the directories' emptiness is told by
  }
  dirs_.insert(apputil::DirPart(path));
}

void Removal::RemoveMadePaths(const PathSet& recorded) {
  if (manifest_ == nullptr) {
    return;
  }
  const ManifestEntries& entries = manifest_->entries;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!recorded.Contains(entries.PathAt(i))) {
      RemovePath(std::string(entries.PathAt(i)));
    }
  }
}

// A directory that a recorded path lay in, or that the record or the
// manifest names: removed when empty; a directory they name is reported
// whatever becomes of it, the others only when they go. With a manifest,
// only the directories the runs created go.
void Removal::RemoveDir(const std::string& dir) {
  const bool recorded = recorded_dirs_.count(dir) != 0;
  if (dir == "/" || (!recorded && (manifest_ != nullptr ||
                                   KeptByName(k_, dir) || KeptDir(k_, dir)))) {
    return;
  }
  Entry entry;
  SysError error;
  const Reach reach = ReachPath(dir, entry, error);
  if (reach == Reach::failed) {
    Fail(dir, error);
  }
  if (reach != Reach::found || !S_ISDIR(entry.st.st_mode) ||
      k_.own.Holds(dir, &entry.st) || (entry.via_link && !recorded)) {
    return;
  }
  if (apputil::Status gone = RemoveEntry(entry, dir); gone) {
    Say("removed", dir);
    removed_.insert(dir);
    dirs_.insert(apputil::DirPart(dir));
  } else if (gone.error().err == ENOTEMPTY || gone.error().err == EEXIST) {
    if (recorded) {
      Say("kept", dir, "directory not empty");
    }
  } else if (gone.error().err == EBUSY) {
    if (recorded) {
      Say("kept", dir, "a mount point");
    }
  } else {
    Fail(dir, gone.error());
  }
}

void Removal::RemoveEmptiedDirs() {
  while (!dirs_.empty()) {
    const std::string dir = *dirs_.begin();
    dirs_.erase(dirs_.begin());
    if (dirs_seen_.insert(dir).second) {
      RemoveDir(dir);
    }
  }
}

// The version marker goes first: a removal stopped between the two leaves
// the record, so that it can be run again. Both lie in the installer's own
// directories and are reached by name, as the installer reaches them.
void Removal::RemoveRecord(const std::string& app) {
  for (const std::string& path :
       {k_.places.version_dir + app, k_.places.uninstall_dir + app}) {
    const std::string cleaned = apputil::CleanPath(path);
    if (failures_ > 0) {
      Say("kept", cleaned, "not everything could be removed");
      continue;
    }
    struct stat st {};
    if (::lstat(cleaned.c_str(), &st) != 0 && errno == ENOENT) {
      Say("absent", cleaned);
    } else if (mode_ == RemoveMode::remove && ::unlink(cleaned.c_str()) != 0) {
      Fail(cleaned, apputil::LastError("unlink", cleaned));
    } else {
      Say("removed", cleaned);
    }
  }
}

void Removal::ForgetPrevious(const std::string& app) {
  const std::string area = apputil::PreviousArea(k_.places.state_dir, app);
  struct stat st {};
  if (::lstat(area.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      Fail(area, apputil::LastError("stat", area));
    }
    return;
  }
  if (failures_ > 0) {
    Say("kept", area, "not everything could be removed");
    return;
  }
  if (mode_ == RemoveMode::remove) {
    if (apputil::Status gone = ForgetArea(area); !gone) {
      Fail(area, gone.error());
      return;
    }
  }
  Say("removed", area);
}

// Whether a removal without purge leaves e in the manifest: the
// configuration, and the directories the runs made that stand still, so
// that a purge can take them.
bool Removal::LeftFor(const apputil::ManifestEntry& e) const {
  using apputil::ManifestKind;
  return e.kind == ManifestKind::config ||
         (e.kind == ManifestKind::dir &&
          removed_.count(apputil::CleanPath(e.path)) == 0);
}

// Whether the manifest names configuration, which a removal without purge
// leaves.
bool Removal::HasConfig() const {
  const ManifestEntries& entries = manifest_->entries;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries.KindAt(i) == apputil::ManifestKind::config) {
      return true;
    }
  }
  return false;
}

void Removal::SettleManifest(const std::string& app) {
  if (manifest_ == nullptr) {
    return;
  }
  const std::string path =
      k_.places.state_dir + "/" + apputil::ManifestName(app);
  if (failures_ > 0) {
    Say("kept", path, "not everything could be removed");
    return;
  }
  if (purge_ == Purge::yes || !HasConfig()) {
    if (mode_ == RemoveMode::remove && ::unlink(path.c_str()) != 0 &&
        errno != ENOENT) {
      Fail(path, apputil::LastError("unlink", path));
      return;
    }
    Say("removed", path);
    return;
  }
  if (mode_ == RemoveMode::remove) {
    if (apputil::Status written = RewriteManifest(
            k_.places.state_dir, app, *manifest_, manifest_->header,
            [&](const apputil::ManifestEntry& e) { return LeftFor(e); });
        !written) {
      Fail(path, written.error());
      return;
    }
  }
  Say("kept", path, "configuration");
}

int Removal::Finish() const {
  if (failures_ == 0) {
    return kExitDone;
  }
  Complain(std::to_string(failures_) +
           (failures_ == 1 ? " failure" : " failures") +
           "; the install record and the version marker are kept, so that "
           "the removal can be run again");
  return kExitFailures;
}

}  // namespace appctl
