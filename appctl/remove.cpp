// remove: takes away what the installer put on the system for one
// application, keeping whatever another application, a Debian package, the
// administrator or the installer itself still needs, and never reaching a
// path through a symbolic link. The work itself is removal.cpp's; here are
// the lock and what must be read before anything goes.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "appctl/app_manifest.h"
#include "appctl/appctl.h"
#include "appctl/path_set.h"
#include "appctl/removal.h"
#include "appctl/removal_rules.h"
#include "apputil/apputil.h"
#include "apputil/places.h"
#include "apputil/run_lock.h"
#include "apputil/trusted_file.h"

namespace appctl {
namespace {

using apputil::Fd;
using apputil::Result;
using apputil::retry_eintr;

// Takes the installer's lock, so that no run of the installer starts in the
// middle of the removal, creating it (and the state directory) as a run
// does. A dry run changes nothing, not even the lock: it takes it when it is
// there and goes on without it otherwise, as no run can then be going.
// Fails with EWOULDBLOCK while a run holds it.
}  // namespace

Result<Fd> TakeRunLock(const std::string& app, RemoveMode mode) {
  const apputil::StatePlaces places;
  const std::string path = places.state_dir + "/" + apputil::kLockName;
  Result<Fd> fd = mode == RemoveMode::dry_run
                      ? apputil::OpenTrusted(AT_FDCWD, path, O_RDONLY)
                      : apputil::OpenRunLock(places.state_dir);
  if (!fd) {
    if (mode == RemoveMode::dry_run && fd.error().err == ENOENT) {
      return Fd();
    }
    return fd.error();
  }
  if (apputil::Status locked = apputil::LockRun(fd->get(), path); !locked) {
    return locked.error();
  }
  if (mode == RemoveMode::remove) {
    apputil::WriteLockHolder(fd->get(), app);
  }
  return fd;
}

namespace {

// The paths this removal may take, cleaned, for dpkg's lists to be searched
// for: the record's and the manifest's. The directories above them are
// found with them.
std::vector<std::string_view> dpkg_candidates(const PathSet& recorded,
                                              const AppManifest* manifest) {
  std::vector<std::string_view> paths;
  for (size_t i = 0; i < recorded.size(); ++i) {
    paths.push_back(recorded.At(i));
  }
  if (manifest != nullptr) {
    for (size_t i = 0; i < manifest->entries.size(); ++i) {
      if (!recorded.Contains(manifest->entries.PathAt(i))) {
        paths.push_back(manifest->entries.PathAt(i));
      }
    }
  }
  return paths;
}

// The record's paths that a removal may act on, cleaned, into recorded;
// for each line, whether it is to be looked at: the first that names its
// path, and every refused one, which is told as such.
std::vector<bool> lines_to_look_at(const RecordLines& lines,
                                   PathSet& recorded) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (RefusedLine(lines[i]) == nullptr) {
      recorded.Add(apputil::CleanPath(lines[i]));
    }
  }
  const std::vector<bool> first = recorded.SealMarkingFirsts();
  std::vector<bool> look(lines.size(), true);
  size_t added = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (RefusedLine(lines[i]) == nullptr) {
      look[i] = first[added++];
    }
  }
  return look;
}

// Takes in the records of every application but app, and the paths the
// manifests of those that only their configuration is left of still name;
// OtherRecords compares them by the files they name, whatever their
// spelling.
apputil::Status read_other_records(const std::string& app,
                                   const std::vector<std::string>& apps,
                                   Keepers& k) {
  for (const std::string& other : apps) {
    if (other == app) {
      continue;
    }
    auto record = ReadRecord(other);
    if (!record) {
      return record.error();
    }
    k.others.Add(other, *record);
  }
  auto config_only = ConfigOnlyApps();
  if (!config_only) {
    return config_only.error();
  }
  for (const std::string& other : *config_only) {
    if (other == app) {
      continue;
    }
    auto manifest = ReadAppManifest(other);
    if (!manifest) {
      return manifest.error();
    }
    std::vector<std::string> paths;
    if (*manifest) {
      const ManifestEntries& entries = (*manifest)->entries;
      for (size_t i = 0; i < entries.size(); ++i) {
        paths.emplace_back(entries.PathAt(i));
      }
    }
    k.others.Add(other, paths);
  }
  return {};
}

// Says why nothing is removed, and gives the exit status.
int nothing_removed(const std::string& why) {
  Complain(why + "; nothing removed");
  return kExitNegative;
}

}  // namespace

apputil::Status GatherKeepers(const std::string& app,
                              const std::vector<std::string_view>& candidates,
                              Keepers& k) {
  auto apps = RecordedApps();
  if (!apps) {
    return apps.error();
  }
  if (apputil::Status read = read_other_records(app, *apps, k); !read) {
    return read;
  }
  std::vector<std::string> own = apputil::OwnFiles(k.places, app);
  for (const std::string& other : *apps) {
    std::vector<std::string> theirs = apputil::OwnFiles(k.places, other);
    own.insert(own.end(), theirs.begin(), theirs.end());
  }
  k.own = apputil::OwnFileSet(own);
  auto dpkg = DpkgOwners::Read(kDpkgInfoDir, candidates);
  if (!dpkg) {
    return dpkg.error();
  }
  k.dpkg = std::move(*dpkg);
  return {};
}

int Remove(const std::string& app, RemoveMode mode, Purge purge) {
  Keepers keepers;
  auto lock = TakeRunLock(app, mode);
  if (!lock) {
    if (lock.error().err == EWOULDBLOCK) {
      Complain("a run of installapp holds " + lock.error().path +
               "; nothing removed, try again when it has ended");
      return kExitNegative;
    }
    return nothing_removed(lock.error().text());
  }
  auto lines = ReadRecordLines(app);
  if (!lines && lines.error().err != ENOENT) {
    Complain(lines.error().text());
    return kExitNegative;
  }
  auto manifest = ReadAppManifest(app);
  if (!manifest) {
    return nothing_removed(manifest.error().text());
  }
  const AppManifest* made = *manifest ? &**manifest : nullptr;
  // Without a record only the configuration a removal kept is left, which
  // only a purge takes.
  const bool config_only = !lines;
  if (config_only) {
    if (made == nullptr) {
      Complain(NotInstalled(app));
      return kExitNegative;
    }
    if (purge == Purge::no) {
      Complain(NotInstalled(app) +
               "; its configuration stays until 'appctl "
               "remove --purge " +
               app + "'");
      return kExitNegative;
    }
    lines = RecordLines();
  }
  PathSet recorded;
  const std::vector<bool> look = lines_to_look_at(*lines, recorded);
  if (auto gathered =
          GatherKeepers(app, dpkg_candidates(recorded, made), keepers);
      !gathered) {
    return nothing_removed(gathered.error().text());
  }
  Removal removal(keepers, mode, purge, made);
  if (made == nullptr) {
    // Installed by an earlier version: the record alone tells what is the
    // application's, as it did then.
    Print("absent\t" + ManifestPath(app) +
          "\tinstalled by an earlier version: removed by its record alone\n");
  }
  if (!config_only) {
    removal.StopApplication(app);
  }
  for (size_t i = 0; i < lines->size(); ++i) {
    if (look[i]) {
      removal.RemovePath(std::string((*lines)[i]));
    }
  }
  removal.RemoveMadePaths(recorded);
  removal.RemoveEmptiedDirs();
  removal.ForgetPrevious(app);
  if (!config_only) {
    removal.RemoveRecord(app);
  }
  removal.SettleManifest(app);
  return removal.Finish();
}

}  // namespace appctl
