// "appctl watch" following real runs of the installer in a sandbox: the line
// it redraws on a terminal (tmux gives it one), the lines it prints into a
// file, and the exit status by which it tells how each run ended.
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "system/case_setup.h"
#include "system/expected_output.h"
#include "system/sandbox_case.h"

namespace systest {
namespace {

// tar as the installer finds it first on PATH: it waits before the backup
// until /tmp/go-backup exists, and before the restore until /tmp/go-restore
// exists, and then fails when that file says "fail". The run is thus held at
// a known document for as long as the test needs.
const std::string kGatedTar = R"sh(#!/bin/sh
case $1 in
-jcf) gate=/tmp/go-backup ;;
*) gate=/tmp/go-restore ;;
esac
n=0
until [ -e $gate ]; do
  n=$((n + 1)); [ $n -lt 1200 ] || exit 9; sleep 0.05
done
[ "$(cat $gate)" != fail ] || exit 2
PATH=${PATH#/opt/gate:} exec tar "$@"
)sh";

// A hook that waits until /tmp/go-hook exists.
const std::string kGatedHook = R"sh(#!/bin/sh
n=0
until [ -e /tmp/go-hook ]; do
  n=$((n + 1)); [ $n -lt 1200 ] || exit 9; sleep 0.05
done
)sh";

// Shell functions for the terminal cases: "screen_shows TEXT" reads the
// tmux pane into /tmp/screen until it holds TEXT, adding each screen to
// $log (/out/screens unless set), ended by a line "<<<"; "wait_for PATH"
// waits until PATH exists.
const std::string kScreenFunctions = R"sh(
export TERM=xterm
S=/tmp/tmux-watch
mkdir -p /out
screen_shows() {
  n=0
  while :; do
    tmux -S $S capture-pane -p >/tmp/screen || return 1
    { cat /tmp/screen; echo '<<<'; } >>"${log:-/out/screens}"
    grep -q -e "$1" /tmp/screen && return 0
    n=$((n + 1)); [ $n -lt 400 ] || return 1
    sleep 0.05
  done
}
wait_for() {
  n=0
  until [ -e "$1" ]; do
    n=$((n + 1)); [ $n -lt 1200 ] || return 1; sleep 0.05
  done
}
)sh";

// A package at /opt/pkg/<name>: the installer, and as many files as files
// says below /opt/watch-<name>.
void AddWatchedPackage(SandboxCase& box, const std::string& name, int files) {
  box.AddInstaller("/opt/pkg/" + name);
  for (int i = 0; i < files; ++i) {
    box.WriteFile(
        "/opt/pkg/" + name + "/opt/watch-" + name + "/f" + std::to_string(i),
        std::to_string(i) + "\n");
  }
}

// A script line that leaves doc as the progress file of app. The staging
// directory is made afresh by each run (see Fresh), so a case's documents
// are written by its script.
std::string PutDocument(const std::string& app, const std::string& doc) {
  return "mkdir -p /tmp/databack && printf '%s' '" + doc +
         "' >/tmp/databack/json-" + app + "\n";
}

// Whether a case's sandbox has pseudo-terminals, for tmux.
enum class Terminals { none, own };

RunOptions ScriptRun(const std::string& script, Terminals terminals) {
  RunOptions run = Fresh();
  run.program = "/bin/sh";
  run.args = {"-c", script};
  run.devpts = terminals == Terminals::own;
  return run;
}

// The screens the script read, each as its lines.
std::vector<std::vector<std::string>> Screens(const std::string& text) {
  std::vector<std::vector<std::string>> screens(1);
  for (const std::string& line : SplitLines(text)) {
    if (line == "<<<") {
      screens.emplace_back();
    } else {
      screens.back().push_back(line);
    }
  }
  screens.pop_back();
  return screens;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    text += line + "\n";
  }
  return text;
}

class WatchTest : public SandboxTest {};

TEST_F(WatchTest, OnATerminalOneLineMovesToTheFinalState) {
  // 2000 files and the configuration below the top, and the installer,
  // back_list and install.sh at it.
  const int total = 2004;
  SandboxCase box;
  AddPackage(box);
  box.AddAppctl();
  AddWatchedPackage(box, "demo", 2000);
  box.WriteFile(kPkg + "/etc/watch-demo.conf", "new\n");
  box.WriteFile("/etc/watch-demo.conf", "old\n");
  box.WriteFile(kPkg + "/back_list", "/etc/watch-demo.conf\n");
  box.WriteFile(kPkg + "/install.sh", kGatedHook, 0755);
  box.WriteFile("/opt/gate/tar", kGatedTar, 0755);
  RunResult r = box.Run(ScriptRun(kScreenFunctions + R"sh(
touch /tmp/go-restore
tmux -S $S new-session -d -x 100 -y 10 \
  "/usr/local/bin/appctl watch demo --wait 60; echo \$? >/out/watch.status; echo after; sleep 600" ||
  exit 10
PATH=/opt/gate:$PATH /opt/pkg/demo/installapp >/out/install.out 2>&1 &
installer=$!
screen_shows '   0%  0/2004  clean base space' || exit 11
touch /tmp/go-backup
screen_shows '  99%  2001/2004  running install.sh, [0-9]* s$' || exit 12
touch /tmp/go-hook
log=/out/end-screens
screen_shows '^after$' || exit 13
cp /tmp/screen /out/final
wait $installer
echo $? >/out/install.status
)sh",
                                  Terminals::own));
  ASSERT_EQ(r.exit, 0) << r.err << box.ReadUpper("/out/screens").value_or("");
  EXPECT_EQ(box.ReadUpper("/out/install.status"), "0\n");
  EXPECT_EQ(box.ReadUpper("/out/watch.status"), "0\n");

  // Every screen shows one whole line at its top, redrawn in place, and
  // nothing below it.
  // While the hook runs, the line names it and how long it has run.
  const std::regex drawn(
      R"(\[([#.]{20})\] +(\d+)%  (\d+)/2004  ((clean base space|update sys app))"
      R"(  (--|[0-9.]+) files/s  (--|[0-9:]+) left|running install\.sh, \d+ s))");
  std::set<int> percentages;
  std::set<std::string> bars;
  const auto screens = Screens(box.ReadUpper("/out/screens").value_or(""));
  ASSERT_GE(screens.size(), 2u);
  for (const auto& screen : screens) {
    SCOPED_TRACE(Joined(screen));
    ASSERT_EQ(screen.size(), 10u);
    for (size_t i = 1; i < screen.size(); ++i) {
      EXPECT_EQ(screen[i], "");
    }
    std::smatch m;
    if (screen[0].empty()) {
      continue;  // watch had not drawn yet
    }
    ASSERT_TRUE(std::regex_match(screen[0], m, drawn));
    bars.insert(m[1]);
    percentages.insert(std::stoi(m[2]));
  }
  EXPECT_TRUE(percentages.contains(0) && percentages.contains(99))
      << percentages.size();
  EXPECT_TRUE(bars.contains(std::string(20, '.')) &&
              bars.contains(std::string(19, '#') + "."));

  // The final state stays on the screen, and what comes after it starts on
  // a line of its own.
  const std::vector<std::string> final_screen =
      SplitLines(box.ReadUpper("/out/final").value_or(""));
  ASSERT_EQ(final_screen.size(), 10u);
  EXPECT_TRUE(LineMatches(final_screen[0],
                          R"(\[#{20}\] 100%  2004/2004  update sys app  )"
                          R"((--|[0-9.]+) files/s  (--|0:00) left)"))
      << final_screen[0];
  EXPECT_EQ(Joined({final_screen.begin() + 1, final_screen.end()}),
            "after\n" + std::string(8, '\n'));
  EXPECT_EQ(box.ReadUpper("/tmp/databack/json-demo"), FinalDoc(total));
  EXPECT_EQ(box.ReadUpper("/etc/watch-demo.conf"), "old\n");
}

TEST_F(WatchTest, InterruptedOnATerminalItLeavesTheLineAndDiesOfTheSignal) {
  SandboxCase box;
  box.AddAppctl();
  RunResult r = box.Run(
      ScriptRun(kScreenFunctions + PutDocument("demo", MirrorDoc(5, 12)) + R"sh(
mkdir -p /var/lib/installapp
flock /var/lib/installapp/lock sleep 600 &
n=0
while flock -n /var/lib/installapp/lock true; do
  n=$((n + 1)); [ $n -lt 1200 ] || exit 10; sleep 0.05
done
tmux -S $S new-session -d -x 100 -y 10 \
  "trap 'echo trapped' INT; /usr/local/bin/appctl watch demo; echo \$? >/out/watch.status; echo after; sleep 600" ||
  exit 11
screen_shows '  41%  5/12  update sys app' || exit 12
tmux -S $S send-keys C-c
wait_for /out/watch.status || exit 13
screen_shows '^after$' || exit 14
tmux -S $S capture-pane -p >/out/final
)sh",
                Terminals::own));
  ASSERT_EQ(r.exit, 0) << r.err << box.ReadUpper("/out/screens").value_or("");
  EXPECT_EQ(box.ReadUpper("/out/watch.status"), "130\n");
  std::vector<std::string> screen =
      SplitLines(box.ReadUpper("/out/final").value_or(""));
  ASSERT_GE(screen.size(), 3u);
  // The terminal may echo the interrupt as "^C" after the line.
  EXPECT_TRUE(LineMatches(screen[0],
                          R"(\[#{8}\.{12}\]  41%  5/12  update sys app  )"
                          R"(-- files/s  -- left(\^C)?)"))
      << screen[0];
  EXPECT_EQ(screen[1], "trapped");
  EXPECT_EQ(screen[2], "after");
}

TEST_F(WatchTest, AReaderThatWentAwayEndsTheWatchAtItsNextLine) {
  SandboxCase box;
  box.AddAppctl();
  RunResult r = box.Run(
      ScriptRun(kScreenFunctions + PutDocument("demo", MirrorDoc(5, 12)) + R"sh(
mkdir -p /var/lib/installapp
flock /var/lib/installapp/lock sleep 600 &
n=0
while flock -n /var/lib/installapp/lock true; do
  n=$((n + 1)); [ $n -lt 1200 ] || exit 10; sleep 0.05
done
# The reader reads one line through a pipe and closes it.
mkfifo /tmp/lines
{ /usr/local/bin/appctl watch demo >/tmp/lines 2>/out/watch.err; echo $? >/out/watch.status; } &
read -r line </tmp/lines
echo "$line" >/out/first
)sh" + PutDocument("demo.next", MirrorDoc(6, 12)) +
                    R"sh(
mv /tmp/databack/json-demo.next /tmp/databack/json-demo
wait_for /out/watch.status || exit 11
)sh",
                Terminals::none));
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(box.ReadUpper("/out/first"), "5/12\t41%\tupdate sys app\n");
  EXPECT_EQ(box.ReadUpper("/out/watch.status"), "1\n");
  EXPECT_EQ(box.ReadUpper("/out/watch.err"), "");
}

TEST_F(WatchTest, IntoAFileOneLinePerDocumentAndTheStatusOfHowTheRunEnded) {
  SandboxCase box;
  AddSystemDirs(box);
  box.AddAppctl();
  box.WriteFile("/opt/gate/tar", kGatedTar, 0755);
  // Completes: three files and the installer.
  AddWatchedPackage(box, "complete", 3);
  // One file cannot be installed.
  AddWatchedPackage(box, "failing", 2);
  box.MakeFifo("/opt/pkg/failing/opt/watch-failing/pipe");
  // Killed by its own hook once the mirror is done.
  AddWatchedPackage(box, "killed", 3);
  box.WriteFile("/opt/pkg/killed/install.sh", "#!/bin/sh\nkill -9 $PPID\n",
                0755);
  // Stopped at start-up: its kill list cannot be read.
  AddWatchedPackage(box, "fatal", 3);
  box.MakeDir("/opt/pkg/fatal/kill_list");
  // The restore of its configuration fails: a hook put a directory where
  // the saved file goes. The final document tells of it.
  AddWatchedPackage(box, "restore", 3);
  box.WriteFile("/etc/watch-restore.conf", "old\n");
  box.WriteFile("/opt/pkg/restore/back_list", "/etc/watch-restore.conf\n");
  box.WriteFile("/opt/pkg/restore/makeinstall",
                "rm /etc/watch-restore.conf && "
                "mkdir -p /etc/watch-restore.conf/busy\n",
                0755);
  RunResult r = box.Run(ScriptRun(R"sh(
mkdir /out
touch /tmp/go-backup
watch_run() {
  /usr/local/bin/appctl watch $1 --wait 60 >/out/$1 2>/out/$1.err &
  w=$!
  PATH=/opt/gate:$PATH /opt/pkg/$1/installapp >/out/$1.install 2>&1
  echo $? >/out/$1.install.status
  wait $w
  echo $? >/out/$1.status
}
watch_run complete
watch_run failing
watch_run killed
watch_run fatal
watch_run restore
)sh",
                                  Terminals::none));
  ASSERT_EQ(r.exit, 0) << r.err;

  const std::string mirror_line =
      R"(\d+/(\d+)\t\d+%\t(clean base space|update sys app))";
  const struct {
    const char* app;
    int installer_status;
    // The last lines watch printed, and its status.
    std::vector<std::string> last_lines;
    int status;
    bool explains;  // whether watch said on standard error how it ended
  } cases[] = {
      {"complete", 0, {"4/4\t100%\tupdate sys app"}, 0, false},
      {"failing",
       3,
       {"4/4\t100%\tupdate sys app\t" +
        Failures(1,
                 "can't update /opt/pkg/failing/opt/watch-failing/pipe -> "
                 "/opt/watch-failing/pipe: invalid argument")},
       3,
       false},
      // Killed in its hook, which the last document names.
      {"killed", 128 + 9, {"3/5\t60%\texec install.sh"}, 1, true},
      {"fatal",
       1,
       {"0/4\t0%\t\tread /opt/pkg/fatal/kill_list: is a directory"},
       3,
       false},
      {"restore",
       3,
       {"6/6\t100%\tupdate sys app\t" +
        Failures(1,
                 "can't restore /etc/watch-restore.conf: is a directory")},
       // Its archive still waits: the run did not finish.
       1,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app);
    const std::string base = std::string("/out/") + c.app;
    EXPECT_EQ(box.ReadUpper(base + ".install.status"),
              std::to_string(c.installer_status) + "\n")
        << box.ReadUpper(base + ".install").value_or("");
    EXPECT_EQ(box.ReadUpper(base + ".status"), std::to_string(c.status) + "\n");
    const std::string err = box.ReadUpper(base + ".err").value_or("");
    EXPECT_EQ(!err.empty(), c.explains) << err;
    std::vector<std::string> lines =
        SplitLines(box.ReadUpper(base).value_or(""));
    ASSERT_GE(lines.size(), c.last_lines.size());
    const size_t first_last = lines.size() - c.last_lines.size();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + first_last, lines.end()),
              c.last_lines);
    for (size_t i = 0; i < first_last; ++i) {
      EXPECT_TRUE(LineMatches(lines[i], mirror_line)) << lines[i];
    }
  }
  EXPECT_TRUE(LineMatches(box.ReadUpper("/out/killed.err").value_or(""),
                          "appctl: the run ended before it completed: .*\n"));
}

TEST_F(WatchTest, EarlierDocumentsEndTheWatchAtOnceAndNoDocumentEndsItByTime) {
  SandboxCase box;
  box.AddAppctl();
  const std::string documents =
      PutDocument("was-complete", FinalDoc(7)) +
      PutDocument("was-failed", FinalDoc(7, Failures(2, "x <y>"))) +
      PutDocument("was-stopped", MirrorDoc(3, 7)) +
      PutDocument("was-garbage", MirrorDoc(3, 7).substr(0, 30));
  RunResult r = box.Run(ScriptRun(documents + R"sh(
mkdir /out
query() {
  n=$1; shift
  "$@" >/out/$n 2>/out/$n.err; echo $? >/out/$n.status
}
A="/usr/local/bin/appctl watch"
query complete $A was-complete
query failed $A was-failed --wait 0
query stopped $A was-stopped
query garbage $A --wait 1 was-garbage
query none $A none --wait 1
query no-name $A
query bad-name $A ../databack/json-was-complete
query bad-wait $A was-complete --wait soon
mkdir -p /var/lib/installapp && chmod 700 /var/lib/installapp
query no-access setpriv --reuid=65534 --regid=65534 --clear-groups $A was-stopped
)sh",
                                  Terminals::none));
  ASSERT_EQ(r.exit, 0) << r.err;
  const struct {
    const char* name;
    std::string out;
    int status;
    std::string err;  // a pattern
  } cases[] = {
      {"complete", "7/7\t100%\tupdate sys app\n", 0, ""},
      {"failed", "7/7\t100%\tupdate sys app\t2 failures; first: x <y>\n", 3,
       ""},
      {"stopped", "3/7\t42%\tupdate sys app\n", 1,
       "appctl: the run ended before it completed: no run holds "
       "/var/lib/installapp/lock\n"},
      {"garbage", "", 1,
       "appctl: no progress document in /tmp/databack/json-was-garbage "
       "within 1 s\n"},
      {"none", "", 1,
       "appctl: no progress document in /tmp/databack/json-none within 1 s\n"},
      {"no-name", "", 2, "appctl: 'watch' needs NAME\n.*\n"},
      {"bad-name", "", 2, "appctl: bad NAME .*\n.*\n"},
      {"bad-wait", "", 2, "appctl: bad SECONDS 'soon' for '--wait'\n.*\n"},
      {"no-access", "3/7\t42%\tupdate sys app\n", 1,
       "appctl: cannot tell whether a run goes on: open "
       "/var/lib/installapp/lock: permission denied\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = std::string("/out/") + c.name;
    EXPECT_EQ(box.ReadUpper(base), c.out);
    EXPECT_EQ(box.ReadUpper(base + ".status"), std::to_string(c.status) + "\n");
    const std::string err = box.ReadUpper(base + ".err").value_or("?");
    EXPECT_TRUE(std::regex_match(err, std::regex(c.err))) << err;
  }
}

}  // namespace
}  // namespace systest
