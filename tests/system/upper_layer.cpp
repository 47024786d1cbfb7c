/*
 * Reads what a run left in its case's upper layer and turns it into values a test can compare. The
 * functions keep no state and only query the case: two filter its path list, while Changes walks
 * the entries with their stat data to tell removals from other changes. ExpectConfined judges that
 * list against sets built from its arguments, and reports through test failures instead of a
 * return value.
 */
#include "system/upper_layer.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <unordered_set>

#include "system/expected_output.h"

namespace systest {

mode_t UpperMode(const SandboxCase& box, const std::string& path) {
  auto st = box.StatUpper(path);
  return st ? st->st_mode : 0;
}

std::vector<std::string> UpperPathsBelow(const SandboxCase& box,
                                         const std::string& dir) {
  // The trailing slash keeps out siblings: for "/tmp/databack" a path such as "/tmp/databack2"
  // does not match.
  const std::string prefix = dir + "/";
  std::vector<std::string> found;
  for (const std::string& path : box.UpperPaths()) {
    if (path.starts_with(prefix)) {
      found.push_back(path);
    }
  }
  return found;
}

std::vector<std::string> TempLeftovers(const SandboxCase& box) {
  std::vector<std::string> found;
  for (const std::string& path : box.UpperPaths()) {
    if (LooksLikeTemp(path)) {
      found.push_back(path);
    }
  }
  return found;
}

std::vector<Change> Changes(const SandboxCase& box) {
  std::vector<Change> changes;
  box.VisitUpper([&](const std::string& path, const struct stat& st) {
    // The overlay file system marks a removed path with a character device numbered 0/0; a device
    // with another number counts as an ordinary change.
    changes.push_back({path, S_ISCHR(st.st_mode) && st.st_rdev == makedev(0, 0)});
  });
  return changes;
}

void ExpectConfined(const SandboxCase& box,
                    const std::vector<std::string>& named,
                    const std::vector<std::string>& removable) {
  std::unordered_set<std::string> allowed = {"/tmp",
                                             "/tmp/databack",
                                             "/usr",
                                             "/usr/local",
                                             "/usr/local/uninstall",
                                             kRecord,
                                             "/usr/local/version",
                                             "/usr/local/version/demo"};
  for (const std::string& path : named) {
    // The search starts at 1 to skip the leading slash: "/usr/share/a" allows "/usr" and
    // "/usr/share", then itself.
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      allowed.insert(path.substr(0, slash));
    }
    allowed.insert(path);
  }
  // This does not widen the allowed set: a removable path must also be named, or it fails as
  // outside the package's paths.
  const std::unordered_set<std::string> may_go(removable.begin(),
                                               removable.end());
  int faults = 0;
  for (const Change& c : Changes(box)) {
    std::string why;
    if (c.path.starts_with("/pwned")) {
      why = "a command the package did not name ran and made";
    } else if (c.path.starts_with("/tmp/databack/") ||
               c.path.starts_with("/var/lib/installapp/") ||
               c.path == "/var" || c.path == "/var/lib" ||
               c.path == "/var/lib/installapp") {
      continue;  // the installer's own state
    } else if (allowed.count(c.path) == 0) {
      why = "changed outside the package's paths:";
    } else if (c.removed && may_go.count(c.path) == 0) {
      why = "removed:";
    } else if (LooksLikeTemp(c.path)) {
      why = "temporary copy left:";
    }
    // Every fault is counted but only ten are printed, so twelve give ten messages and a final
    // count of 12.
    if (!why.empty() && ++faults <= 10) {
      ADD_FAILURE() << why << " " << Printable(c.path);
    }
  }
  EXPECT_EQ(faults, 0);
}

}  // namespace systest
