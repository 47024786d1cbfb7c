/*
 * Checks, as a table, the verdict on whether a directory looks like a package. The inputs are its
 * path, its top-level directory names and whether each exists at "/"; the result is a reason to
 * stop, empty if there is none, and a list of warnings.
 */
#include "installer/package_checks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(JudgePackageShape, Table) {
  struct Case {
    const char* name;
    std::string base;
    std::vector<std::string> top_dirs;
    // Runs parallel to top_dirs: element i tells whether top_dirs[i] exists at "/".
    std::vector<bool> at_root;
    std::string stop;
    std::vector<std::string> warnings;
  };
  const std::string hierarchy =
      " is a directory of the system's hierarchy, not a package (the "
      "installer installs the directory it lies in, or the one it is given)";
  // A system directory is refused by its path alone, even when its names are all known. Otherwise
  // one known name is enough: the unknown ones beside it only warn, and the package is stopped
  // when none is known. An empty list passes. The message shows five names at most, so six end in
  // "...".
  const Case cases[] = {
      {"a package", "/opt/pkg/demo", {"etc", "usr"}, {true, true}, "", {}},
      {"only the installer and its lists", "/opt/pkg/demo", {}, {}, "", {}},
      {"the root directory",
       "/",
       {"etc", "usr"},
       {true, true},
       "not a package: /" + hierarchy,
       {}},
      {"where the installer was installed",
       "/usr/local/bin",
       {},
       {},
       "not a package: /usr/local/bin" + hierarchy,
       {}},
      {"the installer's own state directory",
       "/var/lib/installapp",
       {},
       {},
       "not a package: /var/lib/installapp" + hierarchy,
       {}},
      {"a build tree",
       "/src/installapp/build",
       {"CMakeFiles", "appctl", "installer", "tests"},
       {false, false, false, false},
       "not a package: none of the top-level directories of "
       "/src/installapp/build (CMakeFiles, appctl, installer, tests) exists "
       "at \"/\" (is it a build tree?)",
       {}},
      {"a long list of names is cut",
       "/b",
       {"a", "b", "c", "d", "e", "f"},
       {false, false, false, false, false, false},
       "not a package: none of the top-level directories of /b (a, b, c, d, "
       "e, ...) exists at \"/\" (is it a build tree?)",
       {}},
      {"one new directory beside known ones",
       "/opt/pkg/demo",
       {"appdata", "etc", "usr"},
       {false, true, true},
       "",
       {"[Warning] the package creates /appdata directly under \"/\"\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PackageShape shape = judge_package_shape(c.base, c.top_dirs, c.at_root);
    EXPECT_EQ(shape.stop, c.stop);
    EXPECT_EQ(shape.warnings, c.warnings);
  }
}

}  // namespace
