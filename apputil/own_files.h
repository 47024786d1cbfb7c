// The installer's own files: what it keeps in its state, staging and record
// directories, and the test that a path names none of them. The installer
// refuses to clean them, and appctl refuses to remove them.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apputil/places.h"

namespace apputil {

// The directories that hold the installer's own files, the fixed places by
// default; fields so that tests can point them at a temporary directory.
struct StatePlaces {
  std::string staging_dir = kStagingDir;
  std::string state_dir = kStateDir;
  std::string uninstall_dir = kUninstallDir;
  std::string version_dir = kVersionDir;
};

// The files the installer keeps for app (the configuration archive, the
// journal, the manifest and its next one, the lock, the progress file, the install record, the version
// marker), then the four directories of places.
std::vector<std::string> OwnFiles(const StatePlaces& places,
                                  std::string_view app);

// A set of such files, by cleaned name and, for those that exist when the
// set is made, by file (device and inode), so that a hard link or a mount
// that reaches one under another name is caught too.
class OwnFileSet {
 public:
  explicit OwnFileSet(const std::vector<std::string>& files);

  // Whether the cleaned path names one of the files, or named (path's own
  // status, links not followed; null when it does not exist) is one.
  bool Holds(std::string_view cleaned, const struct stat* named) const;

 private:
  std::set<std::string, std::less<>> names_;
  std::set<std::pair<dev_t, ino_t>> files_;
};

// The directories where the installer keeps the state of every application
// (the staging, state, record and marker directories), so that a list entry
// or a restored file reaching any of them is refused: removing or rolling
// back another application's archive, lock, record or marker would make the
// machine lie about what is installed.
class StateDirs {
 public:
  explicit StateDirs(const StatePlaces& places);

  // Whether the absolute path is one of the directories or lies below one,
  // by its cleaned name or by the directories it and its parents resolve to
  // (links followed), so that a linked parent does not hide one. A path
  // with ".." elements is the caller's to refuse: they are taken lexically.
  bool Reaches(const std::string& path) const;

  // Whether the absolute path holds one of the directories below it, by
  // name or by the file it names (the link itself or what it points to).
  bool Holds(const std::string& path) const;

 private:
  bool IsStateDir(dev_t dev, ino_t ino) const;
  bool IsAboveStateDir(const struct stat& st) const;

  std::vector<std::string> names_;
  std::set<std::pair<dev_t, ino_t>> dirs_;
  std::set<std::pair<dev_t, ino_t>> above_;
};

}  // namespace apputil
