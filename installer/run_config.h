// What every module of the run reads: the fixed system places, the run's
// configuration settled at start-up, the progress record, how a step ends.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "apputil/apputil.h"
#include "apputil/places.h"
#include "apputil/seal.h"

// The fixed system places (apputil/places.h). They are fields of the run
// state so that tests can point them at a temporary directory; the installer
// itself has no setting for them.
using apputil::kInitDir;
using apputil::kStagingDir;
using apputil::kStateDir;
using apputil::kUninstallDir;
using apputil::kVersionDir;
using apputil::kAllowDowngradeFile;
using apputil::kRevokedKeysDir;
using apputil::kTrustedKeysDir;

// The progress record, published as the progress document.
struct Loger {
  int64_t Now = 0;
  int64_t Total = 0;
  long Complete = 0;
  long Reboot = 0;
  std::string Error;
  std::string Step;
  std::string Description;
};

// What start-up settles and every module reads: the fixed places, the
// package, its name and the paths made from it, the skip set and the umask.
// Read-only once the run's steps begin.
struct RunConfig {
  std::string staging_dir = kStagingDir;
  std::string state_dir = kStateDir;
  std::string uninstall_dir = kUninstallDir;
  std::string version_dir = kVersionDir;
  std::string init_dir = kInitDir;
  // The keys a package's seal is judged by, and the administrator's setting
  // that lets an older package replace a newer one.
  std::string trusted_keys_dir = kTrustedKeysDir;
  std::string revoked_keys_dir = kRevokedKeysDir;
  std::string allow_downgrade_file = kAllowDowngradeFile;

  std::string base_path;
  size_t base_len = 0;
  std::string app_name;
  std::string backup_path;
  std::string json_path;
  std::unordered_set<std::string> skip_set;
  // The share, in percent, of the free space of the state directory's file
  // system that the previous version may take.
  int previous_share = 25;
  // The process's file-creation mask, read once at start-up.
  mode_t umask = 022;
};

// Exit statuses of a run.
inline constexpr int kExitDone = 0;
inline constexpr int kExitFatal = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitFailures = 3;

// How a step that may end the run went: on, or stopped early with the text
// of the fatal message. A stop travels back to the run sequence by ordinary
// returns, so that what must be cleaned up is cleaned up by its owner.
class [[nodiscard]] Outcome {
 public:
  Outcome() = default;
  static Outcome Stop(std::string text) {
    Outcome o;
    o.stopped_ = true;
    o.text_ = std::move(text);
    return o;
  }
  static Outcome Stop(const apputil::SysError& error) {
    return Stop(error.text());
  }

  // True when the run goes on.
  explicit operator bool() const { return !stopped_; }
  const std::string& text() const { return text_; }

 private:
  bool stopped_ = false;
  std::string text_;
};

// Returns from the calling step when expr stopped the run.
#define RETURN_IF_STOPPED(expr)                 \
  do {                                          \
    if (Outcome outcome_ = (expr); !outcome_) { \
      return outcome_;                          \
    }                                           \
  } while (false)
