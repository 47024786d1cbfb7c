// rollback and forget: put back, or let go of, the previous version that the
// last run of the installer kept (apputil/previous.h).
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

#include "appctl/appctl.h"
#include "apputil/apputil.h"
#include "apputil/manifest.h"
#include "apputil/places.h"
#include "apputil/previous.h"
#include "apputil/temp_file.h"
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

constexpr char kSavedSuffix[] = ".appctl-saved";
// The most a kept record or manifest is read of.
constexpr size_t kMaxOwnFile = size_t{1} << 30;

// Whether dir is root's alone: a directory, owned by this user, that no one
// else may enter.
bool private_dir(const std::string& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// What one rollback reads before it changes anything.
struct Generation {
  std::string area;
  // The journal's entries, the first for each path only: what stood there
  // before the last run.
  std::vector<PreviousEntry> entries;
  // The last run's manifest, by path.
  std::map<std::string, ManifestEntry> current;
  // The paths the previous version had: its manifest's and its record's.
  std::set<std::string> earlier;
};

Status read_generation(const std::string& app, Generation& g) {
  g.area = apputil::PreviousArea(apputil::kStateDir, app);
  std::set<std::string> seen;
  auto read = apputil::ReadPreviousJournal(
      g.area + "/" + apputil::kPreviousJournal, [&](const PreviousEntry& e) {
        if (seen.insert(e.path).second) {
          g.entries.push_back(e);
        }
      });
  if (!read) {
    return read.error();
  }
  const std::string manifest =
      std::string(apputil::kStateDir) + "/" + apputil::ManifestName(app);
  if (apputil::Exists(manifest)) {
    Status m = apputil::ReadManifest(
        manifest, [](const apputil::ManifestHeader&) {},
        [&](const ManifestEntry& e) { g.current[e.path] = e; });
    if (!m) {
      return m;
    }
  }
  const std::string earlier = g.area + "/" + apputil::kPreviousManifest;
  if (apputil::Exists(earlier)) {
    Status m = apputil::ReadManifest(
        earlier, [](const apputil::ManifestHeader&) {},
        [&](const ManifestEntry& e) { g.earlier.insert(e.path); });
    if (!m) {
      return m;
    }
  }
  const std::string record = g.area + "/" + apputil::kPreviousRecord;
  if (apputil::Exists(record)) {
    return apputil::ReadLines(record, [&](std::string_view line) {
      if (!line.empty()) {
        g.earlier.insert(apputil::CleanPath(std::string(line)));
      }
    });
  }
  return {};
}

// Writes the bytes of kept (the area's, read as trusted) to path under a
// temporary name, with kept's times, and renames it into place.
Status put_copy(const std::string& kept, const std::string& path) {
  auto bytes = apputil::ReadTrusted(kept, kMaxOwnFile);
  if (!bytes) {
    return bytes.error();
  }
  struct stat st {};
  if (::lstat(kept.c_str(), &st) != 0) {
    return LastError("stat", kept);
  }
  apputil::TempFile temp(apputil::Getnewfile(path), path);
  auto fd = temp.CreateFile(0644);
  if (!fd) {
    return fd.error();
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (Status w = apputil::WriteAll(fd->get(), *bytes, temp.path()); !w) {
    return w;
  }
  if (::futimens(fd->get(), times) != 0) {
    return LastError("touch", temp.path());
  }
  if (Status closed = fd->close(temp.path()); !closed) {
    return closed;
  }
  return temp.Commit(apputil::Flush::yes);
}

// One rollback's work and the lines that tell it, as remove's: "restored",
// "removed", "saved", "kept" with the reason, "failed" with the reason.
class Rollback {
 public:
  Rollback(const Generation& g, RemoveMode mode) : g_(g), mode_(mode) {}

  void StopApplication(const std::string& app);
  void PutBack(const PreviousEntry& entry);
  void RemoveNew();
  void PutBackOwnFiles(const std::string& app);
  int failures() const { return failures_; }

 private:
  void Say(const std::string& word, const std::string& path,
           const std::string& why = "") {
    Print(word + "\t" + path + (why.empty() ? "" : "\t" + why) + "\n");
  }
  void Fail(const std::string& path, const SysError& error) {
    Say("failed", path, apputil::ErrorReason(error.err));
    Complain(error.text());
    ++failures_;
  }
  bool dry() const { return mode_ == RemoveMode::dry_run; }
  bool IsConfig(const std::string& path) const;
  bool ChangedSinceInstalled(const std::string& path,
                             const struct stat& st) const;
  bool SaveAside(const std::string& path);
  // Why what stands at path is saved aside.
  std::string SaveReason(const std::string& path) const;
  bool AlreadyBack(const std::string& slot, const struct stat& now) const;
  Status PlaceKept(const std::string& slot, const std::string& path);
  void PutBackDir(const std::string& path);
  void PutBackCopy(const std::string& name, const std::string& path);

  const Generation& g_;
  RemoveMode mode_;
  int failures_ = 0;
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

bool Rollback::IsConfig(const std::string& path) const {
  auto it = g_.current.find(path);
  return it != g_.current.end() && it->second.kind == ManifestKind::config;
}

// Whether what stands at path is not what the last run left there.
bool Rollback::ChangedSinceInstalled(const std::string& path,
                                     const struct stat& st) const {
  auto it = g_.current.find(path);
  if (it == g_.current.end()) {
    return true;  // nothing of the last run's stood here
  }
  const ManifestEntry& e = it->second;
  switch (e.kind) {
    case ManifestKind::file:
    case ManifestKind::found:
      return !S_ISREG(st.st_mode) || !e.identity ||
             *e.identity != apputil::IdentityOf(st);
    case ManifestKind::link:
    case ManifestKind::found_link: {
      auto text = apputil::ReadLink(path);
      return !S_ISLNK(st.st_mode) || !text || *text != e.text;
    }
    case ManifestKind::removed:
      return true;  // the last run removed it: someone made it since
    default:
      return false;
  }
}

// Moves what stands at path to PATH.appctl-saved; false when it could not.
bool Rollback::SaveAside(const std::string& path) {
  const std::string saved = path + kSavedSuffix;
  if (!dry() && ::rename(path.c_str(), saved.c_str()) != 0) {
    Fail(path, LastError("rename", path));
    return false;
  }
  Say("saved", saved, SaveReason(path));
  return true;
}

std::string Rollback::SaveReason(const std::string& path) const {
  // The skip list's paths are written but neither recorded nor in the
  // manifest: what stands there cannot be told from an edit.
  return g_.current.contains(path) ? "changed since installed"
                                   : "not in the manifest";
}

// Whether the file at path is already the kept one (a rollback run again).
bool Rollback::AlreadyBack(const std::string& slot,
                           const struct stat& now) const {
  struct stat kept {};
  if (::lstat((g_.area + "/" + slot).c_str(), &kept) != 0) {
    return false;
  }
  if (kept.st_dev == now.st_dev && kept.st_ino == now.st_ino) {
    return true;
  }
  return (kept.st_mode & S_IFMT) == (now.st_mode & S_IFMT) &&
         S_ISREG(now.st_mode) && kept.st_mode == now.st_mode &&
         kept.st_size == now.st_size &&
         kept.st_mtim.tv_sec == now.st_mtim.tv_sec &&
         kept.st_mtim.tv_nsec == now.st_mtim.tv_nsec;
}

// Puts the kept slot at path: linked (or copied) under a temporary name,
// then renamed over path.
Status Rollback::PlaceKept(const std::string& slot, const std::string& path) {
  const std::string kept = g_.area + "/" + slot;
  const std::string tmp = apputil::Getnewfile(path);
  if (::link(kept.c_str(), tmp.c_str()) != 0) {
    if (errno != EXDEV) {
      return LastError("link", path);
    }
    apputil::CommandResult r = apputil::RunShell(
        "exec cp -a -- \"$1\" \"$2\"", {kept, tmp});
    if (r.error || !WIFEXITED(r.status) || WEXITSTATUS(r.status) != 0) {
      ::unlink(tmp.c_str());
      return SysError{EIO, "copy", path};
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    SysError error = LastError("rename", path);
    ::unlink(tmp.c_str());
    return error;
  }
  return {};
}

void Rollback::PutBackDir(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      Say("restored", path);
      return;
    }
    if (ChangedSinceInstalled(path, st)) {
      if (!SaveAside(path)) {
        return;
      }
    } else if (!dry() && ::unlink(path.c_str()) != 0) {
      Fail(path, LastError("unlink", path));
      return;
    }
  }
  if (!dry() && ::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    Fail(path, LastError("mkdir", path));
    return;
  }
  Say("restored", path);
}

void Rollback::PutBack(const PreviousEntry& entry) {
  const std::string& path = entry.path;
  if (IsConfig(path)) {
    Say("kept", path, "configuration");
    return;
  }
  if (entry.kind == PreviousEntry::Kind::dir) {
    PutBackDir(path);
    return;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (AlreadyBack(entry.slot, st)) {
      Say("restored", path);
      return;
    }
    if (ChangedSinceInstalled(path, st) && !SaveAside(path)) {
      return;
    }
  }
  if (!dry()) {
    if (Status placed = PlaceKept(entry.slot, path); !placed) {
      Fail(path, placed.error());
      return;
    }
  }
  Say("restored", path);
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
    if (e.kind == ManifestKind::dir) {
      dirs.push_back(path);
      continue;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      continue;  // gone already
    }
    if (ChangedSinceInstalled(path, st)) {
      SaveAside(path);
    } else if (!dry() && ::unlink(path.c_str()) != 0) {
      Fail(path, LastError("unlink", path));
    } else {
      Say("removed", path);
    }
  }
  // The deepest first; one that holds anything else stays.
  std::sort(dirs.begin(), dirs.end(), [](const auto& a, const auto& b) {
    return std::count(a.begin(), a.end(), '/') >
           std::count(b.begin(), b.end(), '/');
  });
  for (const std::string& dir : dirs) {
    if (dry() || ::rmdir(dir.c_str()) == 0) {
      Say("removed", dir);
    } else if (errno == ENOTEMPTY || errno == EEXIST) {
      Say("kept", dir, "not empty");
    }
  }
}

// Copies the area's file name to path under a temporary name, then renames
// it; removes path when the area has none (the previous version had none).
void Rollback::PutBackCopy(const std::string& name, const std::string& path) {
  const std::string kept = g_.area + "/" + name;
  if (!apputil::Exists(kept)) {
    if (!dry() && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
      Fail(path, LastError("unlink", path));
    } else {
      Say("removed", path);
    }
    return;
  }
  if (!dry()) {
    if (Status put = put_copy(kept, path); !put) {
      Fail(path, put.error());
      return;
    }
  }
  Say("restored", path);
}

void Rollback::PutBackOwnFiles(const std::string& app) {
  PutBackCopy(apputil::kPreviousRecord, apputil::kUninstallDir + app);
  PutBackCopy(apputil::kPreviousMarker, apputil::kVersionDir + app);
  PutBackCopy(apputil::kPreviousManifest, std::string(apputil::kStateDir) +
                                              "/" + apputil::ManifestName(app));
}

// Removes app's area, its index first: cut short, it is no generation.
Status forget_area(const std::string& area) {
  if (::unlink((area + "/" + apputil::kPreviousIndex).c_str()) != 0 &&
      errno != ENOENT) {
    return LastError("unlink", area + "/" + apputil::kPreviousIndex);
  }
  return apputil::RemoveTree(area);
}

// The lock and a whole, trusted generation; says why not and gives the exit
// status otherwise.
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
  const std::string top =
      std::string(apputil::kStateDir) + "/" + apputil::kPreviousDirName;
  const std::string area = apputil::PreviousArea(apputil::kStateDir, app);
  if (!apputil::PreviousBytes(apputil::kStateDir, app)) {
    Complain(app + ": nothing to go back to" +
             (apputil::Exists(area)
                  ? ": the last run of installapp did not finish; run it "
                    "again, then roll back"
                  : ""));
    return kExitNegative;
  }
  if (!private_dir(top) || !private_dir(area)) {
    Complain(area + ": not root's alone; nothing done");
    return kExitNegative;
  }
  return std::nullopt;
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
  Rollback rollback(g, mode);
  rollback.StopApplication(app);
  for (const PreviousEntry& entry : g.entries) {
    rollback.PutBack(entry);
  }
  rollback.RemoveNew();
  if (rollback.failures() > 0) {
    Complain(std::to_string(rollback.failures()) +
             " could not be put back; the previous version is kept, so that "
             "the rollback can be run again");
    return kExitFailures;
  }
  rollback.PutBackOwnFiles(app);
  if (rollback.failures() > 0) {
    return kExitFailures;
  }
  if (mode == RemoveMode::remove) {
    if (Status gone = forget_area(g.area); !gone) {
      Complain(gone.error().text());
      return kExitFailures;
    }
  }
  return kExitDone;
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
  if (Status gone = forget_area(area); !gone) {
    Complain(gone.error().text());
    return kExitFailures;
  }
  Print("forgot\t" + area + "\n");
  return kExitDone;
}

}  // namespace appctl
