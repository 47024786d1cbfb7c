// What the package's lists may not reach: the installer's own files and
// every application's state, with the directories that hold them.
#pragma once

#include <string>

#include "apputil/own_files.h"
#include "run_config.h"

// What the lists may not reach: the installer's own files, and the state of
// every application (archives, journals, the lock, progress files, records,
// markers) with the directories that hold it. Made once for a whole list.
class ListGuard {
 public:
  explicit ListGuard(const RunConfig& state);

  // A remove-list entry that would take the root, the working directory, a
  // path reached by climbing, or any application's state. The entry is
  // compared by name and, when it exists, by the file it names, so that a
  // linked parent directory does not hide one.
  bool must_not_remove(const std::string& entry) const;

  // A back-list word whose saving would take any application's state into
  // the archive, whence the restore would roll it back: one of the state
  // directories, a path below one, or one that holds one (the root, /usr).
  bool must_not_save(const std::string& word) const;

  // Relative entries are taken against the directory the run started in.
  std::string absolute(const std::string& path) const;

 private:
  apputil::OwnFileSet own_;
  apputil::StateDirs state_dirs_;
  std::string cwd_;
};
