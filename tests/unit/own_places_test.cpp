/*
 * Checks the rules under which the installer opens its record and marker, which are to be regular
 * files with a single name that group and others cannot write, in directories that those cannot
 * write either. check_own_places looks at the places beforehand, and open_own_file judges again at
 * the open, because a path can change in between. touch_version_marker and untrusted_leftover are
 * held to the same kind of rules. Each test works on a fresh temporary tree set up by the fixture.
 */
#include "installer/own_places.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "unit/test_util.h"

namespace {

using testutil::MakeDir;
using testutil::MakeLink;
using testutil::ReadFile;
using testutil::WriteFile;

class OwnPlacesTest : public testutil::TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    MakeDir(Abs("uninstall"));
    MakeDir(Abs("version"));
    MakeDir(Abs("state"), 0700);
    config_.state_dir = Abs("state");
    config_.uninstall_dir = Abs("uninstall/");
    config_.version_dir = Abs("version/");
    config_.app_name = "demo";
  }
  RunConfig config_;
};

// What may stand where the record or the marker goes, and what the run
// makes of it: every refusal names the path and why, and nothing it names
// is written.
TEST_F(OwnPlacesTest, RecordAndMarkerOpenOnlyAsTrustedRegularFiles) {
  struct Case {
    const char* name;
    const char* setup;  // what stands at uninstall/demo
    std::string want;   // the stop's text after the path; "" to open
  };
  const Case cases[] = {
      {"missing", "", ""},
      {"own file", "file", ""},
      {"link to a file elsewhere", "link", ": is a symbolic link"},
      {"pipe", "fifo", ": is not a regular file"},
      {"second hard link", "hardlink", ": has other hard links"},
      {"writable by others", "0666", ": is writable by group or others"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string record = Abs("uninstall/demo");
    const std::string victim = Abs("victim");
    // Clears what the row before left at this path. The result is ignored because the first row
    // finds nothing to remove.
    std::ignore = unlink(record.c_str());
    // The victim is what the link and the hard link lead to; its text is compared at the end of
    // the row to show that a refused open changed nothing.
    WriteFile(victim, "precious\n");
    std::string setup = c.setup;
    if (setup == "file") {
      WriteFile(record, "/old\n");
    } else if (setup == "link") {
      MakeLink(victim, record);
    } else if (setup == "fifo") {
      // A plain write-only open of a pipe without a reader waits for one, so this row also shows
      // that the open returns.
      ASSERT_EQ(mkfifo(record.c_str(), 0644), 0);
    } else if (setup == "hardlink") {
      ASSERT_EQ(link(victim.c_str(), record.c_str()), 0);
    } else if (setup == "0666") {
      WriteFile(record, "/old\n");
      ASSERT_EQ(chmod(record.c_str(), 0666), 0);
    }
    // Both calls see the same setup and must agree. With nothing at the path the check passes, and
    // the open makes the file through O_CREAT.
    Outcome checked = check_own_places(config_);
    apputil::Fd fd;
    Outcome opened =
        open_own_file(config_.uninstall_dir, "demo", "install record",
                      O_WRONLY | O_APPEND | O_CREAT, fd);
    if (c.want.empty()) {
      EXPECT_TRUE(checked) << checked.text();
      ASSERT_TRUE(opened) << opened.text();
      struct stat st {};
      ASSERT_EQ(fstat(fd.get(), &st), 0);
      // st_mode holds the type and the permission bits together, so equality also rules out
      // setuid, setgid and sticky bits.
      EXPECT_EQ(st.st_mode, S_IFREG | 0644u);
      // Writes block again, as on any regular file.
      EXPECT_EQ(fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
    } else {
      EXPECT_EQ(checked.text(), "unsafe install record " + record + c.want);
      EXPECT_FALSE(opened);
      // A refusal must leave the caller without a descriptor, not with one it might write to.
      EXPECT_FALSE(fd.valid());
      EXPECT_EQ(opened.text(), "unsafe install record " + record + c.want);
    }
    EXPECT_EQ(ReadFile(victim), "precious\n");
  }
}

TEST_F(OwnPlacesTest, UnsafeDirectoriesStopBeforeAnythingIsOpened) {
  struct Case {
    const char* name;
    const char* dir;
    const char* label;
    mode_t mode;
  };
  // One write bit is enough to stop: 02775 has the group's 0020, while 0757 and 0707 have just the
  // others' 0002. The setgid bit in 02775 plays no part in the message.
  const Case cases[] = {
      {"record directory writable by group", "uninstall", "record directory",
       02775},
      {"marker directory writable by others", "version", "marker directory",
       0757},
      {"state directory writable by others", "state", "state directory", 0707},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(chmod(Abs(c.dir).c_str(), c.mode), 0);
    EXPECT_EQ(check_own_places(config_).text(),
              std::string("unsafe ") + c.label + " " + Abs(c.dir) +
                  ": is writable by group or others");
    // Put right again, or a later row could stop at this directory instead of its own.
    ASSERT_EQ(chmod(Abs(c.dir).c_str(), 0755), 0);
  }
  // Swapped for a link after the check: the open does not go through it.
  MakeDir(Abs("elsewhere"));
  ASSERT_EQ(rename(Abs("version").c_str(), Abs("version.old").c_str()), 0);
  MakeLink(Abs("elsewhere"), Abs("version"));
  EXPECT_FALSE(touch_version_marker(config_));
  // access failing here means that no marker was made through the link; the false result above
  // would not show that alone.
  EXPECT_NE(access(Abs("elsewhere/demo").c_str(), F_OK), 0);
}

TEST_F(OwnPlacesTest, MarkerIsMadeOrEmptied) {
  EXPECT_TRUE(touch_version_marker(config_));
  EXPECT_EQ(ReadFile(Abs("version/demo")), "");
  // An old marker with text in it and a narrower mode: the touch has to empty it and bring 0600 to
  // 0644.
  WriteFile(Abs("version/demo"), "left over\n", 0600);
  EXPECT_TRUE(touch_version_marker(config_));
  EXPECT_EQ(ReadFile(Abs("version/demo")), "");
  struct stat st {};
  ASSERT_EQ(stat(Abs("version/demo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, S_IFREG | 0644u);
}

TEST_F(OwnPlacesTest, LeftoversAreUsedOnlyWhenPrivate) {
  MakeDir(Abs("staging"));
  WriteFile(Abs("staging/archive"), "x", 0600);
  // An empty answer means the leftover may be used; otherwise the answer is the reason against it.
  EXPECT_EQ(untrusted_leftover(Abs("staging"), Abs("staging/archive")), "");
  ASSERT_EQ(chmod(Abs("staging/archive").c_str(), 0606), 0);
  EXPECT_EQ(untrusted_leftover(Abs("staging"), Abs("staging/archive")),
            "is writable by group or others");
  // The file is made private again first, so the next reason can come from the directory alone.
  ASSERT_EQ(chmod(Abs("staging/archive").c_str(), 0600), 0);
  ASSERT_EQ(chmod(Abs("staging").c_str(), 0777), 0);
  EXPECT_EQ(untrusted_leftover(Abs("staging"), Abs("staging/archive")),
            "its directory is writable by group or others");
}

}  // namespace
