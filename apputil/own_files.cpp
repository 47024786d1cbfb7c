#include "apputil/own_files.h"

#include <sys/stat.h>

#include "apputil/apputil.h"
#include "apputil/manifest.h"

namespace apputil {

std::vector<std::string> OwnFiles(const StatePlaces& places,
                                  std::string_view app) {
  const std::string name(app);
  return {places.state_dir + "/" + ConfigArchiveName(app),
          places.state_dir + "/" + JournalName(app),
          places.state_dir + "/" + ManifestName(app),
          places.state_dir + "/." + ManifestName(app),
          places.state_dir + "/.killed-" + ManifestName(app),
          places.state_dir + "/" + kLockName,
          places.staging_dir + "/" + ProgressFileName(app),
          places.uninstall_dir + name,
          places.version_dir + name,
          places.state_dir,
          places.staging_dir,
          places.uninstall_dir,
          places.version_dir};
}

OwnFileSet::OwnFileSet(const std::vector<std::string>& files) {
  for (const std::string& file : files) {
    names_.insert(CleanPath(file));
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0) {
      files_.emplace(st.st_dev, st.st_ino);
    }
  }
}

bool OwnFileSet::Holds(std::string_view cleaned,
                       const struct stat* named) const {
  return names_.find(cleaned) != names_.end() ||
         (named != nullptr &&
          files_.count({named->st_dev, named->st_ino}) != 0);
}

}  // namespace apputil
