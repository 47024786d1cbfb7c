// list: one line for each application the installer put on the system, or
// whose configuration a removal left, with what can be told of its last run.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "appctl/app_manifest.h"
#include "appctl/appctl.h"
#include "appctl/progress_file.h"
#include "appctl/progress_view.h"
#include "apputil/apputil.h"
#include "apputil/places.h"
#include "apputil/previous.h"
#include "apputil/run_lock.h"
#include "apputil/trusted_file.h"

namespace appctl {

std::string HumanSize(int64_t bytes) {
  static constexpr char kUnits[] = "BKMGTPE";
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  while (value >= 1024 && unit + 2 < sizeof kUnits) {
    value /= 1024;
    ++unit;
  }
  if (unit == 0) {
    return std::to_string(bytes) + "B";
  }
  // Rounded up, as "ls -sh" rounds: 9.96 is "10", 1023.5 the next unit's 1.0.
  double shown = std::ceil(value * 10) / 10;
  if (shown >= 10) {
    shown = std::ceil(value);
  }
  if (shown >= 1024 && unit + 2 < sizeof kUnits) {
    shown = 1;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, shown < 10 ? "%.1f%c" : "%.0f%c", shown,
                kUnits[unit]);
  return text;
}

namespace {

using apputil::Result;

// What list tells of one application, and whether it could tell it all
// (what it could not is said on standard error).
struct ListLine {
  std::string text;
  bool told = true;
};

// The version marker's modification time, "-" when there is none, or the
// refusal of a marker that cannot be trusted.
Result<std::string> installed_at(const std::string& app) {
  const std::string marker = apputil::kVersionDir + app;
  auto st = apputil::StatTrusted(marker);
  if (!st) {
    if (st.error().err == ENOENT) {
      return std::string("-");
    }
    return st.error();
  }
  return apputil::LogTimestamp(apputil::LocalTime(st->st_mtim.tv_sec));
}

// How the last run ended, by its progress file and its manifest: "failed"
// when it went through with failures, "unfinished" when it stopped early,
// "ok" otherwise; "unknown", said why, when the file cannot be believed.
std::string last_run(const std::string& app, const AppManifest* manifest,
                     bool& told) {
  auto text = ReadProgressFile(app, [](const struct stat&) { return true; });
  if (!text) {
    Complain("cannot tell how the last run of " + app +
             " ended: " + text.error().text());
    told = false;
    return "unknown";
  }
  const std::optional<Progress> doc =
      *text ? ParseProgress(**text) : std::nullopt;
  if ((doc && !doc->complete) ||
      (manifest != nullptr && !manifest->header.complete)) {
    return "unfinished";
  }
  return doc && !doc->error.empty() ? "failed" : "ok";
}

// "running" while a run of app holds the lock, "unfinished" while the
// configuration archive of an interrupted run waits, then how the last run
// ended; "unknown" when that cannot be told.
std::string state_of(const std::string& app, const Result<RunLock>& lock,
                     const Result<std::optional<AppManifest>>& manifest,
                     bool& told) {
  if (!lock || !manifest) {
    told = false;
    return "unknown";
  }
  if (lock->held && (lock->app.empty() || lock->app == app)) {
    return "running";
  }
  const std::string archive =
      std::string(apputil::kStateDir) + "/" + apputil::ConfigArchiveName(app);
  struct stat st {};
  if (::lstat(archive.c_str(), &st) == 0) {
    return "unfinished";
  }
  if (errno != ENOENT) {
    Complain("cannot tell whether a run of " + app +
             " was interrupted: " + apputil::LastError("stat", archive).text());
    told = false;
    return "unknown";
  }
  return last_run(app, *manifest ? &**manifest : nullptr, told);
}

// The space the kept previous version holds, "-" when there is none to go
// back to, "?" when that cannot be told.
std::string kept_size(const std::string& app, bool& told) {
  if (auto bytes = apputil::PreviousBytes(apputil::kStateDir, app)) {
    return HumanSize(*bytes);
  }
  const std::string index =
      apputil::PreviousArea(apputil::kStateDir, app) + "/" +
      apputil::kPreviousIndex;
  struct stat st {};
  if (::lstat(index.c_str(), &st) != 0 && errno != ENOENT) {
    if (told) {
      Complain("cannot tell whether a previous version of " + app +
               " is kept: " + apputil::LastError("stat", index).text());
    }
    told = false;
    return "?";
  }
  return "-";
}

// The version of the package the kept previous version came from: its
// manifest's header, "-" when none is kept or the package had none.
std::string kept_version(const std::string& app) {
  const std::string manifest =
      apputil::PreviousArea(apputil::kStateDir, app) + "/" +
      apputil::kPreviousManifest;
  std::string version = "-";
  std::ignore = apputil::ReadManifest(
      manifest,
      [&](const apputil::ManifestHeader& h) {
        if (!h.package_version.empty()) {
          version = h.package_version;
        }
      },
      [](const apputil::ManifestEntry&) {}, apputil::TornLine::ignore);
  return version;
}

// The version of the package the last run installed, "-" when it had none.
std::string version_of(const std::optional<AppManifest>* manifest) {
  if (manifest == nullptr || !*manifest ||
      (*manifest)->header.package_version.empty()) {
    return "-";
  }
  return Printable((*manifest)->header.package_version);
}

ListLine list_line(const std::string& app, const Result<RunLock>& lock) {
  ListLine line;
  auto record = ReadRecord(app);
  auto manifest = ReadAppManifest(app);
  for (const apputil::SysError* error :
       {record ? nullptr : &record.error(),
        manifest ? nullptr : &manifest.error()}) {
    if (error != nullptr) {
      Complain(error->text());
      line.told = false;
    }
  }
  std::string count = "?";
  if (record && manifest) {
    count = std::to_string(
        OwnPathsOf(*record, *manifest ? &**manifest : nullptr).size());
  }
  auto when = installed_at(app);
  if (!when) {
    Complain(when.error().text());
    line.told = false;
  }
  const std::string state = state_of(app, lock, manifest, line.told);
  const std::string kept = kept_size(app, line.told);
  const std::string kept_from =
      kept == "-" || kept == "?" ? kept : Printable(kept_version(app));
  const std::string version = manifest ? version_of(&*manifest) : "?";
  line.text = app + "\t" + (when ? *when : "?") + "\t" + count + "\t" + state +
              "\t" + kept + "\t" + version + "\t" + kept_from + "\n";
  return line;
}

// An application that a removal left only its configuration of: the paths
// its manifest still names.
ListLine config_line(const std::string& app) {
  auto manifest = ReadAppManifest(app);
  if (!manifest) {
    Complain(manifest.error().text());
    return {app + "\t-\t?\tunknown\t-\t-\t-\n", false};
  }
  if (!*manifest) {
    return {};  // purged since it was listed
  }
  return {app + "\t-\t" + std::to_string((*manifest)->entries.size()) +
          "\tconfig\t-\t" + version_of(&*manifest) + "\t-\n"};
}

}  // namespace

int List() {
  auto apps = RecordedApps();
  if (!apps) {
    Complain(apps.error().text());
    return kExitNegative;
  }
  bool all_told = true;
  auto config_only = ConfigOnlyApps();
  if (!config_only) {
    Complain(config_only.error().text());
    all_told = false;
  }
  std::vector<std::pair<std::string, bool>> names;
  for (const std::string& app : *apps) {
    names.emplace_back(app, true);
  }
  if (config_only) {
    for (const std::string& app : *config_only) {
      names.emplace_back(app, false);
    }
  }
  std::sort(names.begin(), names.end());
  if (names.empty()) {
    return all_told ? kExitDone : kExitNegative;
  }
  const Result<RunLock> lock = LookAtLock();
  if (!lock) {
    Complain("cannot tell whether a run goes on: " + lock.error().text());
    all_told = false;
  }
  std::string out;
  if (::isatty(STDOUT_FILENO) == 1) {
    out = "NAME\tINSTALLED\tPATHS\tSTATE\tKEPT\tVERSION\tKEPT-VERSION\n";
  }
  for (const auto& [app, recorded] : names) {
    ListLine line = recorded ? list_line(app, lock) : config_line(app);
    out += line.text;
    all_told = all_told && line.told;
  }
  Print(out);
  return all_told ? kExitDone : kExitNegative;
}

}  // namespace appctl
