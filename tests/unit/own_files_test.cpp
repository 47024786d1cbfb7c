/*
 * Checks two guards around the installer's own state, both built from the same set of four
 * directories. OwnFileSet answers for a single application: its files, the shared lock and the
 * directories, by name or by the status of the file found. StateDirs answers for any application,
 * and tells paths inside a state directory from paths above one. The fixture lays the directories
 * out in a temporary tree, with opt as the place outside them.
 */
#include "apputil/own_files.h"

#include <unistd.h>

#include "apputil/apputil.h"
#include "unit/test_util.h"

namespace {

using testutil::MakeDir;
using testutil::WriteFile;

class OwnFilesTest : public testutil::TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    for (const char* d : {"stage", "state", "records", "markers", "opt"}) {
      MakeDir(d);
    }
    places_.staging_dir = Abs("stage");
    places_.state_dir = Abs("state");
    // The record and marker directories carry a trailing "/", the other two do not; the rows below
    // expect the same answers for both forms.
    places_.uninstall_dir = Abs("records") + "/";
    places_.version_dir = Abs("markers") + "/";
    WriteFile(Abs("state/lock"), "");
  }

  struct stat Status(const std::string& path) {
    // lstat describes a link itself, never what it points to; a test that needs the target calls
    // stat on its own.
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
  }

  apputil::StatePlaces places_;
};

TEST_F(OwnFilesTest, NamesTheFilesOfOneApplicationAndTheDirectories) {
  const apputil::OwnFileSet own(apputil::OwnFiles(places_, "demo"));
  // Most of the files named here were never created, and no status is passed, so the name alone
  // has to be enough. Another application's record, records/tool, is not demo's own, and opt/demo
  // shares just its last element with one.
  const struct {
    std::string path;
    bool own;
  } cases[] = {
      {Abs("state/app-config-demo.bz2"), true},
      {Abs("state/temps-demo"), true},
      {Abs("state/lock"), true},
      {Abs("stage/json-demo"), true},
      {Abs("records/demo"), true},
      {Abs("markers/demo"), true},
      {Abs("records"), true},
      {Abs("markers"), true},
      {Abs("state"), true},
      {Abs("stage"), true},
      {Abs("records/tool"), false},
      {Abs("state/app-config-tool.bz2"), false},
      {Abs("opt/demo"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(own.Holds(c.path, nullptr), c.own);
  }
}

TEST_F(OwnFilesTest, CatchesAnOwnFileUnderAnotherName) {
  // The lock reached through a hard link, and the state directory through a
  // link to it: the same files as the lock and the directory themselves.
  ASSERT_EQ(link(Abs("state/lock").c_str(), Abs("opt/lock-too").c_str()), 0);
  testutil::MakeLink(Abs("state"), Abs("opt/state-too"));
  const apputil::OwnFileSet own(apputil::OwnFiles(places_, "demo"));
  struct stat hard = Status(Abs("opt/lock-too"));
  EXPECT_TRUE(own.Holds(Abs("opt/lock-too"), &hard));
  // stat follows the link, so this is the status of the state directory; lstat would give the
  // link's own, which matches nothing in the set.
  struct stat followed {};
  ASSERT_EQ(stat(Abs("opt/state-too").c_str(), &followed), 0);
  EXPECT_TRUE(own.Holds(Abs("opt/state-too"), &followed));

  // The counterpart: a file of its own beside the two aliases must not match, even with its status
  // given.
  WriteFile(Abs("opt/other"), "");
  struct stat other = Status(Abs("opt/other"));
  EXPECT_FALSE(own.Holds(Abs("opt/other"), &other));
}

// Every application's state is out of the lists' reach, whatever names it:
// its own name, a linked parent, a link with a trailing "/"; and only the
// paths that hold a state directory hold one.
TEST_F(OwnFilesTest, StateDirsCatchEveryApplicationsStateAndWhatHoldsIt) {
  MakeDir("opt/sub");
  testutil::MakeLink(Abs("records"), Abs("opt/records-link"));
  testutil::MakeLink(Abs("opt"), Abs("opt/opt-link"));
  const apputil::StateDirs dirs(places_);
  // A path reaches when it is a state directory or lies below one, and holds when it lies above
  // one; no row does both. A link on the way decides nothing by itself: opt/records-link/tool
  // leads into records, opt/opt-link/sub merely back to opt/sub. recordsx shares letters with
  // records, not an element.
  const struct {
    std::string path;
    bool reaches;
    bool holds;
  } cases[] = {
      {Abs("records/tool"), true, false},
      {Abs("markers/tool"), true, false},
      {Abs("state/app-config-tool.bz2"), true, false},
      {Abs("state/temps-tool"), true, false},
      {Abs("stage/json-tool"), true, false},
      {Abs("stage/deeper/still"), true, false},
      {Abs("records"), true, false},
      {Abs("records//./"), true, false},
      {Abs("state"), true, false},
      {Abs("opt/records-link/tool"), true, false},
      {Abs("opt/records-link/"), true, false},
      {Abs("opt/records-link"), true, false},
      {Abs("opt/sub"), false, false},
      {Abs("opt/opt-link/sub"), false, false},
      {Abs("opt/records-two"), false, false},
      {Abs("recordsx"), false, false},
      {Abs(""), false, true},
      {"/", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(dirs.Reaches(c.path), c.reaches);
    EXPECT_EQ(dirs.Holds(c.path), c.holds);
  }
}

}  // namespace
