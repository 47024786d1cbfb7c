// remove: takes away what the installer put on the system for one
// application, keeping whatever another application, a Debian package, the
// administrator or the installer itself still needs, and never reaching a
// path through a symbolic link. The work itself is removal.cpp's; here are
// the lock and what must be read before anything goes.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "appctl/appctl.h"
#include "appctl/removal.h"
#include "apputil/apputil.h"
#include "apputil/places.h"
#include "apputil/run_lock.h"

namespace appctl {
namespace {

using apputil::Fd;
using apputil::Result;
using apputil::retry_eintr;

// Takes the installer's lock, so that no run of the installer starts in the
// middle of the removal. A system without the lock file has never had a run
// that could still be going: the removal goes on without it. Fails with
// EWOULDBLOCK while a run holds it.
Result<Fd> take_lock(const apputil::StatePlaces& places, RemoveMode mode) {
  const std::string path = places.state_dir + "/" + apputil::kLockName;
  // A dry run changes nothing, not even the lock's content.
  const int access = mode == RemoveMode::dry_run ? O_RDONLY : O_RDWR;
  Fd fd(retry_eintr(
      [&] { return ::open(path.c_str(), access | O_NOFOLLOW | O_CLOEXEC); }));
  if (!fd) {
    if (errno == ENOENT) {
      return Fd();
    }
    return apputil::LastError("open", path);
  }
  if (apputil::Status locked = apputil::LockRun(fd.get(), path); !locked) {
    return locked.error();
  }
  if (mode == RemoveMode::remove) {
    apputil::WriteLockHolder(fd.get());
  }
  return fd;
}

// The paths that dpkg's lists are searched for: the record's and every
// directory above them, which an emptied directory's removal may reach.
std::vector<std::string> dpkg_candidates(
    const std::vector<std::string>& lines) {
  std::set<std::string> paths;
  for (const std::string& line : lines) {
    if (RefusedLine(line) != nullptr) {
      continue;
    }
    for (std::string path = apputil::CleanPath(line); path != "/";
         path = apputil::DirPart(path)) {
      if (!paths.insert(path).second) {
        break;
      }
    }
  }
  return {paths.begin(), paths.end()};
}

// Takes in the records of every application but app. Another record may
// name a file by the name a linked directory gives it ("/bin/x" where /bin
// links to /usr/bin): its paths count also with their directory resolved.
// The removal's own paths need no such form, as one reached through a link
// is kept anyway.
apputil::Status read_other_records(const std::string& app,
                                   const std::vector<std::string>& apps,
                                   Keepers& k) {
  ResolvedPaths resolved;
  for (const std::string& other : apps) {
    if (other == app) {
      continue;
    }
    auto record = ReadRecord(other);
    if (!record) {
      return record.error();
    }
    k.others.Add(other, *record);
    std::vector<std::string> aliases;
    for (const std::string& line : *record) {
      if (RefusedLine(line) == nullptr) {
        aliases.push_back(resolved.Of(apputil::CleanPath(line)));
      }
    }
    k.others.Add(other, aliases);
  }
  return {};
}

// Reads what keeps paths: every other record, the installer's own files,
// dpkg's lists. Fails when any of them cannot be read, as a path that must
// stay could then be taken.
apputil::Status gather_keepers(const std::string& app,
                               const std::vector<std::string>& lines,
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
  auto dpkg = DpkgOwners::Read(kDpkgInfoDir, dpkg_candidates(lines));
  if (!dpkg) {
    return dpkg.error();
  }
  k.dpkg = std::move(*dpkg);
  return {};
}

}  // namespace

int Remove(const std::string& app, RemoveMode mode) {
  Keepers keepers;
  auto lock = take_lock(keepers.places, mode);
  if (!lock) {
    if (lock.error().err == EWOULDBLOCK) {
      Complain("a run of installapp holds " + lock.error().path +
               "; nothing removed, try again when it has ended");
    } else {
      Complain(lock.error().text() + "; nothing removed");
    }
    return kExitNegative;
  }
  auto lines = ReadRecord(app);
  if (!lines) {
    Complain(lines.error().err == ENOENT ? "no install record for " + app +
                                               " (" + lines.error().path + ")"
                                         : lines.error().text());
    return kExitNegative;
  }
  if (auto gathered = gather_keepers(app, *lines, keepers); !gathered) {
    Complain(gathered.error().text() + "; nothing removed");
    return kExitNegative;
  }
  Removal removal(keepers, mode);
  removal.StopApplication(app);
  for (const std::string& line : *lines) {
    removal.RemovePath(line);
  }
  removal.RemoveEmptiedDirs();
  removal.RemoveRecord(app);
  return removal.Finish();
}

}  // namespace appctl
