/*
 * Tells whether a path touches the installer's own files or state directories. Names are compared
 * after CleanPath, and device and inode pairs catch the same object under another name. OwnFiles
 * lists the paths from which an OwnFileSet can be built, while StateDirs looks both ways, at or
 * below a state directory and above one. The constructors record the pairs once, so something
 * created later is known by its name alone.
 */
#include "apputil/own_files.h"

#include <sys/stat.h>

#include "apputil/apputil.h"
#include "apputil/manifest.h"

namespace apputil {

std::vector<std::string> OwnFiles(const StatePlaces& places,
                                  std::string_view app) {
  const std::string name(app);
  // The manifest appears under its final name and under the dotted one a run writes before
  // renaming. The four directories themselves close the list.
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
    // With lstat a link is recorded as itself, not its target. A missing file is still held by
    // name.
    if (::lstat(file.c_str(), &st) == 0) {
      files_.emplace(st.st_dev, st.st_ino);
    }
  }
}

// The caller must pass a name already put through CleanPath. With named null only names are
// compared; otherwise a hard link to an own file is found too.
bool OwnFileSet::Holds(std::string_view cleaned,
                       const struct stat* named) const {
  return names_.find(cleaned) != names_.end() ||
         (named != nullptr &&
          files_.count({named->st_dev, named->st_ino}) != 0);
}

StateDirs::StateDirs(const StatePlaces& places) {
  for (const std::string* dir : {&places.staging_dir, &places.state_dir,
                                 &places.uninstall_dir, &places.version_dir}) {
    names_.push_back(CleanPath(*dir));
    struct stat st {};
    if (::stat(dir->c_str(), &st) == 0) {
      dirs_.emplace(st.st_dev, st.st_ino);
    }
    // Every directory above it, up to the root: what holds it.
    for (std::string up = DirPart(names_.back()); up.size() > 1;
         up = DirPart(up)) {
      if (::stat(up.c_str(), &st) == 0) {
        above_.emplace(st.st_dev, st.st_ino);
      }
    }
    // The walk ends before a one-character name, so the root is added separately.
    if (::stat("/", &st) == 0) {
      above_.emplace(st.st_dev, st.st_ino);
    }
  }
}

bool StateDirs::IsStateDir(dev_t dev, ino_t ino) const {
  return dirs_.count({dev, ino}) != 0;
}

bool StateDirs::IsAboveStateDir(const struct stat& st) const {
  return above_.count({st.st_dev, st.st_ino}) != 0;
}

bool StateDirs::Reaches(const std::string& path) const {
  const std::string cleaned = CleanPath(path);
  for (const std::string& name : names_) {
    // The added slash keeps "/var/lib2" from counting as below "/var/lib".
    if (cleaned == name || cleaned.starts_with(name + "/")) {
      return true;
    }
  }
  // c_str() would end at the embedded zero byte, and the calls below would examine a different
  // path.
  if (path.find('\0') != std::string::npos) {
    return false;
  }
  // The path itself, as a link and as what it points to: "link/" reaches
  // what the link names.
  struct stat st {};
  if ((::lstat(path.c_str(), &st) == 0 && IsStateDir(st.st_dev, st.st_ino)) ||
      (::stat(path.c_str(), &st) == 0 && IsStateDir(st.st_dev, st.st_ino))) {
    return true;
  }
  // Finds a path that does not exist yet but lies under a link to a state directory, where both
  // calls above fail.
  for (std::string up = DirPart(cleaned); up.size() > 1; up = DirPart(up)) {
    if (::stat(up.c_str(), &st) == 0 && IsStateDir(st.st_dev, st.st_ino)) {
      return true;
    }
  }
  return false;
}

bool StateDirs::Holds(const std::string& path) const {
  const std::string cleaned = CleanPath(path);
  for (const std::string& name : names_) {
    // The root needs its own test, as adding a slash makes "//", which starts no cleaned name. A
    // state directory does not hold itself by name.
    if (cleaned == "/" || name.starts_with(cleaned + "/")) {
      return true;
    }
  }
  if (path.find('\0') != std::string::npos) {
    return false;
  }
  struct stat st {};
  return (::lstat(path.c_str(), &st) == 0 && IsAboveStateDir(st)) ||
         (::stat(path.c_str(), &st) == 0 && IsAboveStateDir(st));
}

}  // namespace apputil
