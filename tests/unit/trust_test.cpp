/*
 * Checks which directories, files and package parts are accepted, judging by type, permission
 * bits, owner and link count. The functions work on a struct stat, so the tables use made-up
 * records and need neither real files nor a second user. Each row names the expected reason for
 * refusal, with an empty text for acceptance.
 */
#include "apputil/trust.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using apputil::PackagePart;

// Passed to the checks as the running user. Rows owned by 0 stand for root and those owned by 4321
// for some third user.
constexpr uid_t kUser = 1000;

// Fields not set here stay zero. The link count defaults to 1 so that only a row asking for 2
// meets the rule on hard links.
struct stat Status(mode_t mode, uid_t owner, nlink_t links = 1) {
  struct stat st {};
  st.st_mode = mode;
  st.st_uid = owner;
  st.st_nlink = links;
  return st;
}

// The checks return a null pointer for acceptance, and a std::string must not be built from one.
std::string Text(const char* why) { return why == nullptr ? "" : why; }

// The owner must be the running user; even root's directory is refused. What counts in the mode is
// write permission for group or others: 02755 & 022 is 0 and passes, 02775 & 022 is 020 and does
// not. The sticky bit is no excuse here. A link with mode 0777 is reported as a link, so the type
// is judged before the write bits.
TEST(UntrustedStateDir, Table) {
  struct Case {
    const char* name;
    struct stat st;
    std::string want;
  };
  const Case cases[] = {
      {"own, 0755", Status(S_IFDIR | 0755, kUser), ""},
      {"own, 0700", Status(S_IFDIR | 0700, kUser), ""},
      // The group does not matter unless it may write: /usr/local's
      // directories on a traditional system are group "staff".
      {"own, setgid 02755", Status(S_IFDIR | 02755, kUser), ""},
      {"link", Status(S_IFLNK | 0777, kUser), "is a symbolic link"},
      {"file", Status(S_IFREG | 0644, kUser), "is not a directory"},
      {"root's, not the running user's", Status(S_IFDIR | 0755, 0),
       "is not owned by the running user"},
      {"another user's", Status(S_IFDIR | 0755, 4321),
       "is not owned by the running user"},
      {"group-writable 02775", Status(S_IFDIR | 02775, kUser),
       "is writable by group or others"},
      {"sticky and writable by all", Status(S_IFDIR | 01777, kUser),
       "is writable by group or others"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Text(apputil::UntrustedStateDir(c.st, kUser)), c.want);
  }
}

// Either write bit is enough for refusal: 0664 & 022 leaves 020, and 0646 & 022 leaves 002. The
// device with mode 0666 is reported for its type, not its mode. A file with a second hard link is
// refused although its mode and owner are fine, since it can also be reached under another name.
TEST(UntrustedStateFile, Table) {
  struct Case {
    const char* name;
    struct stat st;
    std::string want;
  };
  const Case cases[] = {
      {"own, 0644", Status(S_IFREG | 0644, kUser), ""},
      {"own, 0600", Status(S_IFREG | 0600, kUser), ""},
      {"link", Status(S_IFLNK | 0777, kUser), "is a symbolic link"},
      {"pipe", Status(S_IFIFO | 0644, kUser), "is not a regular file"},
      {"device", Status(S_IFCHR | 0666, kUser), "is not a regular file"},
      {"directory", Status(S_IFDIR | 0755, kUser), "is not a regular file"},
      {"another user's", Status(S_IFREG | 0644, 4321),
       "is not owned by the running user"},
      {"writable by group", Status(S_IFREG | 0664, kUser),
       "is writable by group or others"},
      {"writable by others", Status(S_IFREG | 0646, kUser),
       "is writable by group or others"},
      {"a second hard link", Status(S_IFREG | 0644, kUser, 2),
       "has other hard links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Text(apputil::UntrustedStateFile(c.st, kUser)), c.want);
  }
}

// Unlike the state checks, this one accepts root as owner besides the running user, and it accepts
// symbolic links, judging them by owner alone.
TEST(UntrustedPackagePart, Table) {
  struct Case {
    const char* name;
    struct stat st;
    // Tells the package itself from a directory above it. It decides the sticky case: mode 01777
    // owned by root passes as above but is refused as package.
    PackagePart part;
    std::string want;
  };
  const std::string owner = "is owned by another user";
  const std::string writable = "is writable by group or others";
  const Case cases[] = {
      {"root's directory above", Status(S_IFDIR | 0755, 0), PackagePart::above,
       ""},
      {"the user's own package", Status(S_IFDIR | 0755, kUser),
       PackagePart::package, ""},
      {"another user's package", Status(S_IFDIR | 0755, 4321),
       PackagePart::package, owner},
      {"another user's directory above", Status(S_IFDIR | 0755, 4321),
       PackagePart::above, owner},
      {"another user's list", Status(S_IFREG | 0644, 4321),
       PackagePart::package, owner},
      // Like /tmp: only an entry's owner may rename or remove it.
      {"sticky directory above, writable by all", Status(S_IFDIR | 01777, 0),
       PackagePart::above, ""},
      {"sticky package, writable by all", Status(S_IFDIR | 01777, 0),
       PackagePart::package, writable},
      {"group-writable directory above", Status(S_IFDIR | 02775, 0),
       PackagePart::above, writable},
      {"hook writable by others", Status(S_IFREG | 0757, 0),
       PackagePart::package, writable},
      // A link's mode is always 0777 and means nothing; its owner counts.
      {"root's link", Status(S_IFLNK | 0777, 0), PackagePart::above, ""},
      {"another user's link", Status(S_IFLNK | 0777, 4321), PackagePart::above,
       owner},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Text(apputil::UntrustedPackagePart(c.st, kUser, c.part)), c.want);
  }
}

}  // namespace
