// The fixed system places that the installer writes and its companion
// appctl reads: one definition, so that the two always agree.
#pragma once

#include <string>
#include <string_view>

namespace apputil {

// Where a run stages its progress documents and temporary files.
inline constexpr char kStagingDir[] = "/tmp/databack";
// What must outlive a reboot: the lock, the configuration archive and the
// journal of temporary copies.
inline constexpr char kStateDir[] = "/var/lib/installapp";
// The install records and the version markers, one file per application.
inline constexpr char kUninstallDir[] = "/usr/local/uninstall/";
inline constexpr char kVersionDir[] = "/usr/local/version/";
inline constexpr char kInitDir[] = "/etc/init.d/";
// The file in the state directory that a running installer holds locked.
inline constexpr char kLockName[] = "lock";

// The name, in the state directory, of the configuration archive a run of
// app leaves when it does not finish.
inline std::string ConfigArchiveName(std::string_view app) {
  return "app-config-" + std::string(app) + ".bz2";
}

// The name, in the state directory, of the journal of app's temporary
// copies in flight.
inline std::string JournalName(std::string_view app) {
  return "temps-" + std::string(app);
}

// The name, in the staging directory, of the progress file of a run of app;
// its next document is written as "." and this name, then renamed.
inline std::string ProgressFileName(std::string_view app) {
  return "json-" + std::string(app);
}

}  // namespace apputil
