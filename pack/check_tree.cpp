// The findings about the package's tree.
#include <sys/stat.h>

#include <algorithm>
#include <string_view>

#include "apputil/own_files.h"
#include "apputil/standard_dirs.h"
#include "check.h"

using apputil::EntryKind;
using apputil::PackageEntry;

namespace {

// Why the installer refuses an entry that another user could change.
constexpr char kRefusedSealed[] =
    "the installer refuses the package once it is sealed, as another user "
    "could change the entry between the seal's check and the install";

// Names are relative to the package, and "." is the package itself: "usr" is at the top, "usr/bin"
// is not.
bool at_top(const std::string& name) {
  return name != "." && name.find('/') == std::string::npos;
}

// Whether "/" + name is a directory of a standard Debian root.
bool standard_top_dir(const std::string& name) {
  const std::string path = "/" + name;
  auto list = apputil::StandardDirList();
  return std::find(list.begin(), list.end(), path) != list.end();
}

// Whether "/" + name is a directory whose content the kernel makes, or
// that boot empties.
bool volatile_top_dir(const std::string& name) {
  constexpr std::string_view kVolatile[] = {"dev", "proc", "run", "sys", "tmp"};
  return std::find(std::begin(kVolatile), std::end(kVolatile), name) !=
         std::end(kVolatile);
}

// Whether the text of a link at name, taken from the link's directory as
// the system takes it, climbs above the package's top. An absolute text
// names a place on the machine the package is installed on, not in the
// package: it leaves nothing.
bool leaves_package(const std::string& name, const std::string& text) {
  if (text.starts_with('/')) {
    return false;
  }
  // The number of directories between the package's top and the link. For "usr/bin/x" it is 2, so
  // "../../lib" goes 1, 0, 1 and stays inside, while "../../../etc" reaches -1 and leaves.
  long depth = static_cast<long>(std::count(name.begin(), name.end(), '/'));
  // The bound is <= so that the last element, which no slash follows, ends the loop by setting at
  // to size + 1. Doubled and trailing slashes give empty elements, which do not change the depth.
  for (size_t at = 0; at <= text.size();) {
    size_t slash = text.find('/', at);
    size_t end = slash == std::string::npos ? text.size() : slash;
    std::string_view element(text.data() + at, end - at);
    if (element == "..") {
      // Tested at each step, not at the end: a text that climbs out and then names something
      // deeper has still left the package.
      if (--depth < 0) {
        return true;
      }
    } else if (!element.empty() && element != ".") {
      ++depth;
    }
    at = end + 1;
  }
  return false;
}

// The tests down to the top-level ones are independent, so one entry can get several findings.
// Messages use the encoded name, while comparisons use the raw one.
void check_entry(const PackageEntry& e, const apputil::StateDirs& state,
                 std::vector<Finding>& out) {
  const std::string where = apputil::EncodeName(e.name);
  if (e.name.find('\n') != std::string::npos) {
    out.push_back({where, "its name holds a newline: the run refuses it"});
  }
  if (e.kind == EntryKind::other) {
    out.push_back({where,
                   "is a FIFO, a device or a socket: the run never installs "
                   "it, and no manifest can hold it"});
  }
  const bool sticky_dir = e.kind == EntryKind::dir && (e.mode & S_ISVTX) != 0;
  // The package directory and its own files have their modes judged by check_own_files; leaving
  // them out here avoids a second finding for the same mode.
  const bool own = e.name == "." || (at_top(e.name) && is_own_name(e.name));
  // Links are left out because a link's own permission bits do not control who can change it.
  if (e.kind != EntryKind::link && !own) {
    // Mode 0777 takes the first branch and 0775 the second. A sticky directory of mode 1777 skips
    // the first but still takes the second, whose mask includes the write bit for others: the
    // sticky bit softens the reason, not the refusal.
    if ((e.mode & S_IWOTH) != 0 && !sticky_dir) {
      out.push_back({where, "is writable by anyone (mode " +
                                apputil::FormatMode(e.mode) +
                                "): installed so, anyone could change it"});
    } else if ((e.mode & (S_IWGRP | S_IWOTH)) != 0) {
      out.push_back({where, "is writable by group or others (mode " +
                                apputil::FormatMode(e.mode) +
                                "): " + kRefusedSealed});
    }
  }
  if (e.kind == EntryKind::link && leaves_package(e.name, e.link)) {
    out.push_back({where, "is a link whose text " +
                              apputil::EncodeName(e.link) +
                              " leads out of the package"});
  }
  // The leading slash turns the package's name into the place it would take on the target.
  // Directories are passed over here, so only what would be put inside the state is reported.
  if (e.kind != EntryKind::dir && !at_top(e.name) &&
      state.Reaches("/" + e.name)) {
    out.push_back({where,
                   "lies in the installer's own state: installed, it would "
                   "change what the installer knows of this machine"});
  }
  // Everything below concerns what the package would place directly under "/". This also ends the
  // work for ".", which at_top does not count as a top entry.
  if (!at_top(e.name) || is_own_name(e.name)) {
    return;
  }
  if (e.kind == EntryKind::file) {
    out.push_back({where,
                   "is a file at the package's top, where files are never "
                   "installed"});
  }
  // The wording depends on whether the name is already taken on a standard root: a link there
  // competes with an existing directory, while another name adds a new entry under "/".
  if (e.kind == EntryKind::link) {
    out.push_back(
        {where,
         "is a link at the package's top: " +
             (standard_top_dir(e.name)
                  ? "the run would put it in place of /" + where +
                        ", a directory of a standard Debian root (or "
                        "the link to one), or fail where that is a "
                        "directory with content"
                  : "the run would make /" + where + " directly under \"/\"")});
  }
  if (e.kind == EntryKind::dir && volatile_top_dir(e.name)) {
    out.push_back({where, "/" + where +
                              " is the kernel's or is emptied at boot: what "
                              "the run installs there fails or does not "
                              "last"});
  }
  // Separate from the volatile test above, not an alternative to it: a directory that meets both
  // conditions gets both findings.
  if (e.kind == EntryKind::dir && !standard_top_dir(e.name)) {
    out.push_back({where, "/" + where +
                              " is no directory of a standard Debian root: "
                              "the run would create it directly under \"/\""});
  }
}

}  // namespace

// Compares the whole name and ignores the entry's kind, so a directory that bears one of these
// names also counts as the package's own.
bool is_own_name(const std::string& name) {
  if (name == kInstallerName || name == apputil::kManifestName ||
      name == apputil::kSignatureName) {
    return true;
  }
  return std::any_of(std::begin(kListNames), std::end(kListNames),
                     [&](const char* n) { return name == n; }) ||
         std::any_of(std::begin(kHookNames), std::end(kHookNames),
                     [&](const char* n) { return name == n; });
}

std::vector<Finding> check_tree(const apputil::PackageScan& scan) {
  std::vector<Finding> out;
  // Built once from the default places and shared by all entries of the scan.
  const apputil::StateDirs state{apputil::StatePlaces{}};
  for (const PackageEntry& e : scan.entries) {
    check_entry(e, state, out);
  }
  // The modes are judged above; an owner only the scan saw.
  constexpr std::string_view kOwned = " is owned by another user";
  for (const std::string& open : scan.open_to_others) {
    // The name is what stands before the first space: "usr/bin is owned by another user" gives
    // "usr/bin". Lines with another ending are skipped.
    const std::string name = open.substr(0, open.find(' '));
    if (open.ends_with(kOwned) && name != "." &&
        !(at_top(name) && is_own_name(name))) {
      out.push_back(
          {name, std::string("is owned by another user: ") + kRefusedSealed});
    }
  }
  for (const std::string& failure : scan.failures) {
    // Splits "etc/x: Permission denied" into the place "etc/x" and the reason; the 2 steps over
    // the colon and the space. This relies on the separator being in every failure text.
    size_t colon = failure.find(": ");
    out.push_back({failure.substr(0, colon),
                   "cannot be read: " + failure.substr(colon + 2)});
  }
  return out;
}
