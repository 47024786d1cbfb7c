// rollback and forget: put back, or let go of, the previous version that the
// last run of the installer kept (apputil/previous.h): under the lock, the
// generation read whole (appctl/rollback_generation.h) before anything is
// changed, then its paths put back (appctl/rollback_steps.h).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "appctl/appctl.h"
#include "appctl/put_back.h"
#include "appctl/removal.h"
#include "appctl/rollback_generation.h"
#include "appctl/rollback_lost.h"
#include "appctl/rollback_steps.h"
#include "apputil/apputil.h"
#include "apputil/places.h"
#include "apputil/previous.h"
#include "apputil/safe_walk.h"

namespace appctl {
namespace {

using apputil::Fd;
using apputil::LastError;
using apputil::PreviousEntry;
using apputil::Status;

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
std::vector<std::string_view> manifest_paths(const Generation& g) {
  std::vector<std::string_view> paths;
  for (size_t i = 0; i < g.current.size(); ++i) {
    paths.emplace_back(g.current.PathAt(i));
  }
  return paths;
}

// Puts the files, links and directories back; false when any failed.
bool put_back_paths(Rollback& rollback, const Generation& g) {
  for (size_t i = 0; i < g.entries.size(); ++i) {
    rollback.PutBack(g.entries.At(i));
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
  if (Status read = ReadGeneration(app, g); !read) {
    Complain(read.error().text() + "; nothing done");
    return kExitNegative;
  }
  if (Status found = FindLost(g); !found) {
    Complain(found.error().text() + "; nothing done");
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
  const bool put_back = put_back_paths(rollback, g);
  rollback.TellLost();
  if (!put_back) {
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
  return rollback.AllInPlace() && g.lost.empty() ? kExitDone : kExitFailures;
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
