// One removal's work: what it acts on, what it keeps and why, and the lines
// that tell it, for "appctl remove".
#pragma once

#include <sys/stat.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "appctl/app_manifest.h"
#include "appctl/appctl.h"
#include "appctl/dpkg_owners.h"
#include "appctl/path_set.h"
#include "appctl/removal_rules.h"
#include "apputil/fd.h"
#include "apputil/own_files.h"
#include "apputil/resolved_paths.h"
#include "apputil/result.h"

namespace appctl {

// What decides what stays, gathered before anything is removed: the
// installer's places, the other applications' records, the installer's own
// files, dpkg's owners.
struct Keepers {
  Keepers() = default;
  // standard refers to resolved: a copy would refer to the original's.
  Keepers(const Keepers&) = delete;
  Keepers& operator=(const Keepers&) = delete;

  apputil::StatePlaces places;
  // The standard directories, each by the file it names.
  apputil::ResolvedPaths resolved;
  StandardDirs standard{resolved};
  OtherRecords others;
  apputil::OwnFileSet own{{}};
  DpkgOwners dpkg;
};

// Reads what keeps paths: every record but app's, the installer's own files,
// dpkg's lists for the cleaned paths of candidates. Fails when any of them
// cannot be read, as a path that must stay could then be taken.
apputil::Status GatherKeepers(const std::string& app,
                              const std::vector<std::string_view>& candidates,
                              Keepers& k);

// Whether dpkg's lists count among what keeps a path.
enum class AskDpkg { no, yes };

// Why path (absolute, cleaned) stays whatever stands there, from its name
// alone: the installer's own state, a standard directory, another
// application's record, a Debian package (when asked); nothing when none
// keeps it.
std::optional<std::string> KeptByName(const Keepers& k, const std::string& path,
                                      AskDpkg ask = AskDpkg::yes);

// What keeps a directory even when it is empty, beyond its name: another
// application's paths below it.
std::optional<std::string> KeptDir(const Keepers& k, const std::string& path);

// The whole of one removal: the lines it prints, what it removed so far and
// what it must still look at. Each step prints one line per path it looks
// at: "removed", "kept" with the reason, "absent" or "failed" with the
// reason (which also goes to standard error).
class Removal {
 public:
  // manifest: what the runs made, or nullptr when there is none; then only
  // the record tells what is the application's.
  Removal(const Keepers& keepers, RemoveMode mode, Purge purge,
          const AppManifest* manifest)
      : k_(keepers), mode_(mode), purge_(purge), manifest_(manifest) {}

  // Runs app's init script with "stop", when there is one.
  void StopApplication(const std::string& app);
  // Removes the file or link a record line names, or notes the directory it
  // names for RemoveEmptiedDirs; each path once, which is the caller's to
  // see to.
  void RemovePath(const std::string& line);
  // Removes the paths the manifest names that recorded (the record's paths,
  // cleaned) does not: the links the runs made, noting the directories
  // they created.
  void RemoveMadePaths(const PathSet& recorded);
  // Removes the directories the record names and those its removed paths
  // leave empty, the deepest first, up to the first one that stays.
  void RemoveEmptiedDirs();
  // Removes the previous version kept for app, so that nothing can be
  // rolled back to once the application is gone; keeps it when anything
  // failed.
  void ForgetPrevious(const std::string& app);
  // Removes app's version marker and install record, or keeps both when
  // anything failed.
  void RemoveRecord(const std::string& app);
  // Removes app's manifest; without purge, when it names configuration,
  // leaves it naming only that and the directories the runs made that
  // still stand, for a later purge. Keeps it whole when anything failed.
  void SettleManifest(const std::string& app);
  // The exit status; says on standard error how many things failed.
  int Finish() const;

 private:
  // A path reached from "/": the directory holding it, its last element
  // and its own status.
  struct Entry {
    apputil::Fd parent;
    std::string name;
    struct stat st {};
    // Reached through a link that the installer follows too.
    bool via_link = false;
  };
  enum class Reach { found, absent, link, failed };

  void Say(const std::string& word, const std::string& path,
           const std::string& why = "");
  void Fail(const std::string& path, const apputil::SysError& error);
  std::optional<std::string> KeptByKind(
      const apputil::ManifestEntry& made) const;
  std::optional<std::string> KeptAsChanged(const apputil::ManifestEntry* made,
                                           const Entry& entry) const;
  bool Vouched(const apputil::ManifestEntry* made, const Entry& entry) const;
  static Reach ReachPath(const std::string& path, Entry& entry,
                         apputil::SysError& error);
  apputil::Status RemoveEntry(const Entry& entry, const std::string& path);
  bool WouldBeEmpty(const Entry& entry, const std::string& path,
                    apputil::SysError& error) const;
  void RemoveDir(const std::string& dir);
  bool LeftFor(const apputil::ManifestEntry& e) const;
  bool HasConfig() const;

  // Orders the directories to look at the deepest first, so that each is
  // looked at once whatever lay below it is gone.
  struct DeeperFirst {
    bool operator()(const std::string& a, const std::string& b) const;
  };

  const Keepers& k_;
  RemoveMode mode_;
  Purge purge_;
  const AppManifest* manifest_;
  int failures_ = 0;
  // The paths removed: in a dry run, all of them, which the directories'
  // emptiness is told by; otherwise the directories.
  std::set<std::string> removed_;
  std::set<std::string> recorded_dirs_;
  std::set<std::string, DeeperFirst> dirs_;
  std::set<std::string> dirs_seen_;
};

}  // namespace appctl
