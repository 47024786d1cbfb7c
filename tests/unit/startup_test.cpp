/*
 * Covers the start and the stopped end of a run: finding the package's directory from the program
 * path, filling the run state from it, making the state directories, and reporting why a run
 * stopped. Much of this depends on state that belongs to the whole process, namely the working
 * directory, PWD and the umask, so the tests set these explicitly. PWD and the umask are put back
 * afterwards. Failures are checked by their full message, since that is what the user gets to see.
 */
#include "installer/startup.h"

#include <gmock/gmock.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "unit/run_state_dir.h"
#include "unit/test_util.h"

namespace {

using testutil::MakeDir;
using testutil::MakeLink;
using testutil::ReadFile;
using testutil::WriteFile;

// Sets PWD for the scope of one case and puts it back afterwards.
class ScopedPwd {
 public:
  // The old value is copied into a string because the pointer from getenv may no longer be valid
  // after setenv.
  explicit ScopedPwd(const char* value) {
    if (const char* old = getenv("PWD")) {
      old_ = old;
    }
    if (value) {
      setenv("PWD", value, 1);
    } else {
      unsetenv("PWD");
    }
  }
  ~ScopedPwd() {
    if (old_) {
      setenv("PWD", old_->c_str(), 1);
    } else {
      unsetenv("PWD");
    }
  }

 private:
  // Empty when PWD was not set, which is not the same as set to an empty string; the destructor
  // then unsets it again.
  std::optional<std::string> old_;
};

class StartupTest : public testutil::TempDir {};

TEST_F(StartupTest, BasePathFromProgramPath) {
  // real/pkg is the package; link -> real reaches it through a symbolic link.
  MakeDir("real");
  MakeDir("real/pkg");
  MakeDir("other");
  MakeLink(Abs("real"), "link");
  // The kernel knows the working directory only by its real path, so PWD is the sole source of the
  // name through the link.
  ASSERT_EQ(chdir(Abs("link").c_str()), 0);
  std::string via_link = Abs("link");
  std::string lying = Abs("other");
  // An absolute program path is cleaned as text and need not exist: /opt/pkg/./demo//installapp
  // gives /opt/pkg/demo. For a relative one PWD counts only if it is absolute and names the actual
  // working directory; otherwise the real path is used.
  struct Case {
    const char* name;
    std::string argv0;
    const char* pwd;
    std::string want;
  } cases[] = {
      {"absolute", "/opt/pkg/./demo//installapp", via_link.c_str(),
       "/opt/pkg/demo"},
      {"absolute at the root", "/installapp", nullptr, "/"},
      {"relative keeps PWD's link", "pkg/installapp", via_link.c_str(),
       Abs("link/pkg")},
      {"relative with dots", "./pkg/../pkg/installapp", via_link.c_str(),
       Abs("link/pkg")},
      {"PWD naming another directory is not believed", "pkg/installapp",
       lying.c_str(), Abs("real/pkg")},
      {"relative PWD is not believed", "pkg/installapp", "link",
       Abs("real/pkg")},
      {"no PWD", "pkg/installapp", nullptr, Abs("real/pkg")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedPwd pwd(c.pwd);
    auto got = find_base_path(c.argv0.c_str());
    ASSERT_OK(got);
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(StartupTest, BareNameUsesTheExecutablesDirectory) {
  // Started by bare name from "/", the package is where the program lies,
  // never the working directory.
  ASSERT_EQ(chdir("/"), 0);
  ScopedPwd pwd("/");
  auto exe = apputil::ReadLink("/proc/self/exe");
  ASSERT_OK(exe);
  // A null program name is handled like a bare one: neither holds a directory, so the executable's
  // own link in /proc decides.
  for (const char* argv0 : {"installapp", static_cast<const char*>(nullptr)}) {
    auto got = find_base_path(argv0);
    ASSERT_OK(got);
    EXPECT_EQ(*got, apputil::DirPart(*exe));
  }
}

TEST_F(StartupTest, StartUpDerivesTheRunState) {
  MakeDir("demo");
  WriteFile("demo/installapp", "x", 0755);
  // Holds spaces, a carriage return, an empty line, a repeated path, a line with only a tab, and a
  // last line without a newline. Trimming and dropping blanks and repeats leaves two paths.
  WriteFile("demo/skip_list", " /etc/a \r\n\n/etc/a\n\t\n/usr/b");
  MakeDir("demo/usr");
  WriteFile("demo/usr/f", "y");
  MakeLink("f", "demo/usr/l");
  RunState state;
  // The two directories differ here so that the paths below show which one each file goes to: the
  // backup to the state directory, the progress document to the staging directory.
  state.staging_dir = Abs("stage");
  state.state_dir = Abs("state");
  ASSERT_TRUE(start_up(state, Abs("demo/installapp").c_str(), nullptr));
  EXPECT_EQ(state.base_path, Abs("demo"));
  EXPECT_EQ(state.base_len, Abs("demo").size());
  EXPECT_EQ(state.app_name, "demo");
  EXPECT_EQ(state.backup_path, Abs("state/app-config-demo.bz2"));
  EXPECT_EQ(state.json_path, Abs("stage/json-demo"));
  EXPECT_EQ(state.skip_set,
            (std::unordered_set<std::string>{"/etc/a", "/usr/b"}));
  // The installer, the skip list and usr/f; not the link.
  settle_total(state);
  EXPECT_EQ(state.loger.Total, 3);
  EXPECT_EQ(state.loger.Now, 0);
  EXPECT_TRUE(state.record.first);
}

TEST_F(StartupTest, UnnamableWorkingDirectoryStopsTheRun) {
  MakeDir("gone");
  ASSERT_EQ(chdir("gone"), 0);
  ASSERT_EQ(rmdir(Abs("gone").c_str()), 0);
  // Without PWD a relative program path can be resolved only through the working directory, which
  // has just been removed.
  ScopedPwd pwd(nullptr);
  RunState state;
  Outcome started = start_up(state, "pkg/installapp", nullptr);
  // Back to a directory that exists before any check can end the test.
  ASSERT_EQ(chdir(dir().c_str()), 0);
  EXPECT_FALSE(started);
  EXPECT_TRUE(started.text() == "stat .: no such file or directory" ||
              started.text() == "getwd .: no such file or directory")
      << started.text();
}

// The record's and the marker's directories are made with their parents,
// 0755 whatever the umask; what stands in their way stops the run.
TEST_F(StartupTest, StateDirectoriesAreMadeWhenMissing) {
  RunState state;
  state.uninstall_dir = Abs("usr/local/uninstall/");
  state.version_dir = Abs("usr/local/version/");
  // Under this umask a plain mkdir with 0755 would give 0700. The old mask returns before the
  // checks, so a failing one cannot leave it behind.
  mode_t old = umask(077);
  Outcome prepared = prepare_state_dirs(state);
  umask(old);
  EXPECT_TRUE(prepared) << prepared.text();
  for (const char* dir :
       {"usr", "usr/local", "usr/local/uninstall", "usr/local/version"}) {
    struct stat st {};
    ASSERT_EQ(stat(Abs(dir).c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode, S_IFDIR | 0755u) << dir;
  }
  EXPECT_TRUE(prepare_state_dirs(state));  // present: nothing to do
}

// First a plain file stands where the version directory belongs; then one stands in for the parent
// of the uninstall directory, so mkdir itself fails. In the second call both paths are blocked,
// and the uninstall directory's failure is the one reported. The messages drop the trailing slash.
TEST_F(StartupTest, StateDirectoryInTheWayStopsTheRun) {
  MakeDir(Abs("local"));
  WriteFile(Abs("local/version"), "");
  RunState state;
  state.uninstall_dir = Abs("local/uninstall/");
  state.version_dir = Abs("local/version/");
  EXPECT_EQ(prepare_state_dirs(state).text(),
            "unsafe state directory " + Abs("local/version") +
                ": is not a directory");
  WriteFile(Abs("file"), "");
  state.uninstall_dir = Abs("file/uninstall/");
  EXPECT_EQ(prepare_state_dirs(state).text(),
            "state directory " + Abs("file/uninstall") + ": mkdir " +
                Abs("file/uninstall") + ": not a directory");
}

class EndStoppedRunTest : public testutil::RunStateDir {};

// Ending a stopped run: the pending temporary copies go, the message is
// timestamped on standard error, and a program showing the progress learns
// why the run ended, but only from a staging directory this run owns.
TEST_F(EndStoppedRunTest, StoppedRunEndsWithItsMessage) {
  // The case without ownership must come first: the other one writes the progress document, whose
  // absence is checked here.
  for (bool ready : {false, true}) {
    SCOPED_TRACE(ready);
    WriteFile("tmp-copy", "partial");
    state_.temps.pending = {Abs("tmp-copy")};
    state_.progress.ours = ready;
    state_.loger.Total = 4;
    state_.loger.Step = "update sys app";
    testing::internal::CaptureStderr();
    EXPECT_EQ(end_stopped_run(state_, Outcome::Stop("open /x: no reason")),
              kExitFatal);
    EXPECT_TRUE(testing::Matches(testing::MatchesRegex(
        "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
        "open /x: no reason\n"))(testing::internal::GetCapturedStderr()));
    EXPECT_NE(access("tmp-copy", F_OK), 0);
    // Built separately from the run's own progress: the total and step must survive, with only the
    // error added.
    Loger want;
    want.Total = 4;
    want.Step = "update sys app";
    want.Error = "open /x: no reason";
    if (ready) {
      EXPECT_EQ(ReadFile("stage/json-demo"), progress_document(want));
    } else {
      EXPECT_NE(access("stage/json-demo", F_OK), 0);
    }
  }
}

}  // namespace
