// One rollback's work over a generation (appctl/rollback_generation.h) and
// the lines that tell it, as remove's: "restored", "removed", "saved",
// "kept" with the reason, "failed" with the reason. Every path is reached
// from "/" without links (apputil/safe_walk.h) and changed through the
// handle of its directory only (appctl/put_back.h); what another
// application, the standard hierarchy or the installer itself needs is kept
// as "appctl remove" keeps it.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "appctl/appctl.h"
#include "appctl/put_back.h"
#include "appctl/removal.h"
#include "appctl/rollback_generation.h"
#include "apputil/fd.h"
#include "apputil/manifest.h"
#include "apputil/places.h"
#include "apputil/previous.h"
#include "apputil/result.h"

namespace appctl {

// A path reached without links: the directory that holds it, its last
// element, and its status when something stands there.
struct Spot {
  apputil::Fd parent;
  std::string name;
  bool exists = false;
  struct stat st {};
  // Reached through a link that the installer follows too.
  bool via_link = false;
};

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

// What a path whose directory is gone means: a failure where something must
// be put, nothing where something was to go.
enum class Missing { fails, gone };
enum class Reached { here, gone, failed };

class Rollback {
 public:
  Rollback(const Generation& g, const Keepers& k, RemoveMode mode)
      : g_(g), k_(k), mode_(mode), placed_(g.entries.size()) {}

  // Runs app's init script with "stop", when there is one.
  void StopApplication(const std::string& app);
  // Puts back what the journal's entry kept.
  void PutBack(const apputil::PreviousEntry& entry);
  // Removes what the last run made where the previous version had nothing.
  void RemoveNew();
  // Says which paths the kept version lost, each with a "failed" line.
  void TellLost();
  // Puts app's record, version marker and manifest back as the previous
  // version had them (rollback_own.cpp).
  void PutBackOwnFiles(const std::string& app);
  // Whether every path of the previous version's manifest is in place as
  // it says, saying which are not (rollback_own.cpp).
  bool AllInPlace();
  int failures() const { return failures_; }

 private:
  void Say(const std::string& word, const std::string& path,
           const std::string& why = "");
  void Fail(const std::string& path, const apputil::SysError& error);
  bool dry() const { return mode_ == RemoveMode::dry_run; }
  Reached Reach(const std::string& path, Missing missing, Spot& spot);
  bool IsConfig(const std::string& path) const;
  bool ChangedSinceInstalled(const std::string& path, const Spot& spot) const;
  bool SaveAside(const std::string& path, const Spot& spot);
  bool AlreadyBack(const std::string& slot, const Spot& spot) const;
  bool Vouched(const apputil::PreviousEntry& entry, const Spot& spot) const;
  void RefuseLink(const std::string& path);
  void NotePlaced(const std::string& path, const struct stat& st);
  void PutBackDir(const apputil::PreviousEntry& entry, const Spot& spot);
  void PutBackKept(const apputil::PreviousEntry& entry, const Spot& spot);
  void RemoveNewPath(const std::string& path);
  void RemoveNewDir(const std::string& dir);
  void PutBackOwnFile(const std::string& path, bool had,
                      const std::function<apputil::Status(int)>& write,
                      const Looks& looks);
  void PutBackManifest(const std::string& path);
  std::optional<std::string> NotInPlace(const apputil::ManifestEntry& e);
  // The identity of the file put back at path, when one was.
  const apputil::FileIdentity* PlacedAt(std::string_view path) const;
  // e with the identity of the file put back at its path, when that looks
  // the same as e says (a copy from another file system is another inode
  // with the same size and times).
  apputil::ManifestEntry WithPlacedIdentity(apputil::ManifestEntry e) const;

  const Generation& g_;
  const Keepers& k_;
  RemoveMode mode_;
  int failures_ = 0;
  // By the index of their journal entries: the identities of the files put
  // back, which the manifest put back says of them.
  // A file put back has an inode; those not put back have none (0).
  std::vector<apputil::FileIdentity> placed_;
};

}  // namespace appctl
