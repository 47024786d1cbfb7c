/*
 * Judges list entries first by their spelling, then as absolute paths against two sets that the
 * constructor builds from the run's configuration. The save check includes the removal check, so a
 * word refused for removal is refused for saving too.
 */
#include "list_guard.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "apputil/apputil.h"
#include "own_places.h"

namespace {

// The working directory's name, against which relative entries are taken.
std::string working_dir() {
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0),
                                                  &std::free);
  // Should getcwd fail, relative entries are taken from the root: "etc/x" is then judged as
  // "/etc/x".
  return cwd ? cwd.get() : "/";
}

bool holds_nul(const std::string& s) {
  return s.find('\0') != std::string::npos;
}

}  // namespace

ListGuard::ListGuard(const RunConfig& state)
    : own_(apputil::OwnFiles(state_places(state), state.app_name)),
      state_dirs_(state_places(state)),
      cwd_(working_dir()) {}

bool ListGuard::must_not_remove(const std::string& entry) const {
  std::string cleaned = apputil::CleanPath(entry);
  // Tested before absolute(), which would turn "." into the working directory's full name and so
  // hide it from this comparison.
  if (cleaned == "/" || cleaned == "." || apputil::Climbs(entry)) {
    return true;
  }
  cleaned = absolute(cleaned);
  struct stat named {};
  // c_str() ends at the first NUL for lstat, which would then look up a shorter path than the
  // entry; such an entry is compared by name alone.
  const bool exists = !holds_nul(entry) && ::lstat(entry.c_str(), &named) == 0;
  return own_.Holds(cleaned, exists ? &named : nullptr) ||
         state_dirs_.Reaches(cleaned);
}

bool ListGuard::must_not_save(const std::string& word) const {
  if (apputil::Climbs(word)) {
    return true;
  }
  return must_not_remove(word) || state_dirs_.Holds(absolute(word));
}

std::string ListGuard::absolute(const std::string& path) const {
  return path.starts_with('/') ? apputil::CleanPath(path)
                               : apputil::JoinPath(cwd_, path);
}
