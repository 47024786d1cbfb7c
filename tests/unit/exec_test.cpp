#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <string>
#include <vector>

#include "apputil/apputil.h"
#include "test_util.h"

namespace apputil {
namespace {

class ExecTest : public testutil::TempDir {};

// The pid a snippet printed on its first line.
pid_t PrintedPid(const std::string& out) {
  // strtol stops at the newline, so output after the first line does no harm. Text without a
  // number gives 0, which callers must refuse before they pass the result to kill, where 0 means
  // the caller's whole process group.
  return static_cast<pid_t>(std::strtol(out.c_str(), nullptr, 10));
}

TEST(Mexec, OutputOnlyAndWhole) {
  const struct {
    const char* name;
    const char* line;
    // A std::string and not a char pointer, because the binary row holds a NUL byte and gives its
    // length, 5, explicitly.
    std::string want;
  } cases[] = {
      {"trailing newline and status", "printf 'a\\n'; exit 3", "a\n"},
      {"stderr dropped", "echo only-err >&2", ""},
      {"both channels", "echo out; echo err >&2; echo more", "out\nmore\n"},
      {"stdin is empty", "cat", ""},
      {"stdin reads end of file", "read x; echo \"[$x] $?\"", "[] 1\n"},
      {"binary bytes", "printf 'a\\000\\377\\r\\n'",
       std::string("a\0\377\r\n", 5)},
      {"shell text is shell text", "x=1; echo $((x + 1)) | tr 2 z", "z\n"},
      {"killed shell", "echo before; kill -9 $$", "before\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Mexec(c.line), c.want);
  }
}

TEST(RunCommand, ReportsTheWaitStatus) {
  // The status is the raw value from wait, so WIFEXITED or WIFSIGNALED has to hold before the exit
  // code or signal number is taken out of it.
  CommandResult r = RunShell("printf 'a\\n'; echo err >&2; exit 3");
  EXPECT_FALSE(r.error.has_value());
  EXPECT_EQ(r.out, "a\n");
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 3);

  r = RunShell("kill -9 $$");
  ASSERT_TRUE(WIFSIGNALED(r.status));
  EXPECT_EQ(WTERMSIG(r.status), SIGKILL);

  // No shell is involved here: the format is reused for each argument, and "in PATH" stays one
  // argument despite its space.
  r = RunCommand({"printf", "%s|", "searched", "in PATH"});
  EXPECT_FALSE(r.error.has_value());
  EXPECT_EQ(r.out, "searched|in PATH|");
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 0);
}

TEST(RunCommand, ProgramThatCannotStart) {
  CommandResult r = RunCommand({"/nonexistent/program", "arg"});
  ASSERT_TRUE(r.error.has_value());
  // The text is built from the operation, the path and the reason for the errno value.
  EXPECT_EQ(r.error->text(),
            "spawn /nonexistent/program: no such file or directory");
  EXPECT_EQ(r.out, "");

  // The reason depends on the directories in PATH (an unreadable one gives
  // "permission denied"), only the failure itself is certain.
  r = RunCommand({"no-such-program-here"});
  ASSERT_TRUE(r.error.has_value());
  EXPECT_NE(r.error->err, 0);
  EXPECT_EQ(r.error->path, "no-such-program-here");
  EXPECT_EQ(r.out, "");
}

// The explicit length 10 counts "keepd", the NUL and "tail". Without it the string would end at
// the NUL and the call would see a plain "keepd".
TEST(RunCommand, ArgumentHoldingNulIsRefused) {
  // Cut at the NUL, "keepd\0tail" would name the program keepd.
  CommandResult r = RunCommand({"/bin/echo", std::string("keepd\0tail", 10)});
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->err, EINVAL);
  EXPECT_EQ(r.out, "");
}

TEST(RunCommand, ProgramsGetTheDefaultReactionToAClosedPipe) {
  // The installer ignores SIGPIPE for itself; what it starts must not.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  // An ignored signal stays ignored across exec, so a child would inherit this setting unless the
  // runner resets it. The inner shell must then die of its own SIGPIPE before it reaches the echo,
  // which leaves the output empty.
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  CommandResult r = RunShell("sh -c 'kill -PIPE $$; echo ignored'");
  ::sigaction(SIGPIPE, &old, nullptr);
  EXPECT_FALSE(r.error.has_value());
  EXPECT_EQ(r.out, "");
}

TEST(RunCommand, MegabyteOnBothChannelsAtOnce) {
  // Either side would block on a full pipe if the other were read alone.
  CommandResult r = RunShell(
      "head -c 2097152 /dev/zero >&2 & head -c 1048576 /dev/zero; "
      "head -c 1048576 /dev/zero >&2; wait");
  EXPECT_FALSE(r.error.has_value());
  EXPECT_EQ(r.out.size(), 1048576u);
  EXPECT_EQ(r.out, std::string(1048576, '\0'));
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 0);
}

// The sleeper inherits the shell's standard output, so end of file on that pipe would come only
// after 30 seconds. The call has to return on the shell's exit instead, and the 15-second bound
// tells the two apart even on a slow machine.
TEST(RunCommand, BackgroundProcessHoldingOutputDoesNotHangTheCall) {
  auto start = std::chrono::steady_clock::now();
  CommandResult r = RunShell("sleep 30 & echo $!; echo done");
  auto took = std::chrono::steady_clock::now() - start;
  pid_t sleeper = PrintedPid(r.out);
  // Guards the kill below: a pid of 0, 1 or less would reach something other than the sleeper.
  ASSERT_GT(sleeper, 1) << r.out;
  // Success also shows that the sleeper was still there, so the runner left the background process
  // alone.
  EXPECT_EQ(::kill(sleeper, SIGKILL), 0);
  EXPECT_EQ(r.out, std::to_string(sleeper) + "\ndone\n");
  EXPECT_LT(took, std::chrono::seconds(15));
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 0);
}

TEST_F(ExecTest, OutsideValuesStayLiteral) {
  // Holds a command separator, both forms of command substitution, quotes, a variable, a glob, a
  // backslash, a newline and a pipe. The value travels as a positional parameter and is never
  // parsed as shell text.
  const std::string nasty = "a;$(touch x)`touch y`'\"$HOME * \\ \n|z";
  EXPECT_EQ(RunShell("printf %s \"$1\"", {nasty}).out, nasty);
  // printf repeats its format for each parameter, so the empty one shows up as [] and would be
  // missed if it were dropped.
  EXPECT_EQ(RunShell("printf '[%s]' \"$@\"", {"a b", "*", "", "$HOME"}).out,
            "[a b][*][][$HOME]");
  EXPECT_EQ(RunShell("printf %s \"$0\"").out, "sh");
  // The files x and y would exist if either command substitution in the value had run.
  EXPECT_FALSE(Exists("x"));
  EXPECT_FALSE(Exists("y"));
}

TEST_F(ExecTest, EnvironmentAndDirectoryPassThrough) {
  ASSERT_EQ(::setenv("APPUTIL_TEST_VALUE", "v a;l", 1), 0);
  std::string got = Mexec("printf %s \"$APPUTIL_TEST_VALUE\"");
  ::unsetenv("APPUTIL_TEST_VALUE");
  EXPECT_EQ(got, "v a;l");

  char real[PATH_MAX];
  // pwd -P prints the path with links resolved, so the temporary directory has to be resolved as
  // well before the two are compared.
  ASSERT_NE(::realpath(dir().c_str(), real), nullptr);
  EXPECT_EQ(Mexec("pwd -P"), std::string(real) + "\n");
}

// The runner keeps the tail of standard error for failure messages, runs
// where it is told, and says how a program ended.
TEST_F(ExecTest, ErrorTailDirectoryAndEnd) {
  CommandResult r = RunShell("echo out; printf 'first\\nlast\\n' >&2; exit 4");
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "first\nlast\n");
  EXPECT_EQ(LastLine(r.err), "last");
  EXPECT_EQ(DescribeEnd(r), "exit status 4");

  // The shell writes 100005 bytes to standard error: 100000 times "e" and then "tail" with its
  // newline. Only the last kErrTail bytes are kept, so the end survives and the beginning is lost.
  r = RunShell("head -c 100000 /dev/zero | tr '\\0' e >&2; echo tail >&2");
  EXPECT_EQ(r.err.size(), kErrTail);
  EXPECT_TRUE(r.err.ends_with("eeetail\n"));

  EXPECT_EQ(DescribeEnd(RunShell("kill -TERM $$")), "killed by signal 15");
  EXPECT_EQ(DescribeEnd(RunCommand({"/nonexistent/program"})),
            "spawn /nonexistent/program: no such file or directory");

  testutil::MakeDir("sub");
  CommandOptions in_sub;
  in_sub.cwd = Abs("sub");
  EXPECT_EQ(RunShell("pwd", {}, in_sub).out, Abs("sub") + "\n");
  in_sub.cwd = Abs("missing");
  // A working directory that cannot be entered is a start failure; the command does not run
  // somewhere else.
  EXPECT_TRUE(RunShell("pwd", {}, in_sub).error.has_value());
}

// The file whose appearance makes PassTermOnceReady give SIGTERM.
std::string g_ready_file;

int PassTermOnceReady() {
  return ::access(g_ready_file.c_str(), F_OK) == 0 ? SIGTERM : 0;
}

// A signal to pass on reaches the program's whole process group, whether
// its output channels are still open or it closed them, and the program is
// still waited for: its trap's output and status count, and a background
// process that held the channels went with the signal (no 5 s wait).
TEST_F(ExecTest, SignalIsPassedOnToTheProgramsGroup) {
  g_ready_file = Abs("ready");
  const struct {
    const char* name;
    const char* script;
    const char* want_out;
  } cases[] = {
      {"channels open", "trap 'echo caught; exit 5' TERM; sleep 30 & "
       ": > ready; wait", "caught\n"},
      {"channels closed", "exec >/dev/null 2>&1; trap 'exit 5' TERM; "
       ": > ready; while :; do sleep 0.05; done", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ignore = ::unlink(g_ready_file.c_str());
    CommandOptions options;
    options.pass_on = PassTermOnceReady;
    auto start = std::chrono::steady_clock::now();
    CommandResult r = RunShell(c.script, {}, options);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.out, c.want_out);
    EXPECT_EQ(DescribeEnd(r), "exit status 5");
    EXPECT_LT(took, std::chrono::seconds(3));
  }
}

// Blank lines at the end are passed over and a carriage return is dropped with its newline, so
// "a\nb\n\n" gives "b". Text of nothing but newlines gives an empty result.
TEST(LastLine, Table) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"", ""},          {"one", "one"},      {"one\n", "one"},
      {"a\nb\n\n", "b"}, {"a\r\nb\r\n", "b"}, {"\n\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(LastLine(c.text), c.want);
  }
}

// Finds programs as the shell does: the first executable regular file of the
// name along PATH.
TEST_F(ExecTest, FindProgram) {
  testutil::MakeDir("a");
  testutil::MakeDir("b");
  testutil::MakeDir("b/tool-dir");
  testutil::WriteFile(Abs("a/tool"), "#!/bin/sh\n", 0644);  // not executable
  testutil::WriteFile(Abs("b/tool"), "#!/bin/sh\n", 0755);
  const char* old = ::getenv("PATH");
  // Copied before setenv, which may invalidate the pointer that getenv returned.
  const std::string saved = old != nullptr ? old : "";
  ASSERT_EQ(::setenv("PATH", (Abs("a") + ":" + Abs("b")).c_str(), 1), 0);
  // The file a/tool comes first in PATH but lacks the execute bit, so the search moves on to b.
  EXPECT_EQ(FindProgram("tool"), Abs("b/tool"));
  EXPECT_EQ(FindProgram("tool-dir"), std::nullopt);
  EXPECT_EQ(FindProgram("sh"), std::nullopt);
  // A name with a slash is not searched for, although b/tool does exist relative to the current
  // directory.
  EXPECT_EQ(FindProgram("b/tool"), std::nullopt);
  EXPECT_EQ(FindProgram(""), std::nullopt);
  ::unsetenv("PATH");
  EXPECT_TRUE(FindProgram("sh").has_value());  // the system's default path
  ::setenv("PATH", saved.c_str(), 1);
}

// A signal that interrupts the runner's waits now and then.
TEST(RunCommand, InterruptedBySignals) {
  struct sigaction quiet {};
  // The handler does nothing but must exist, since an ignored signal would not interrupt any call.
  quiet.sa_handler = [](int) {};
  sigemptyset(&quiet.sa_mask);
  quiet.sa_flags = 0;  // no SA_RESTART: blocking calls fail with EINTR
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGALRM, &quiet, &old), 0);
  // Both the first expiry and the interval are 2000 microseconds, so the 0.3 seconds of sleep
  // alone bring about 150 interruptions. A child does not inherit the timer, so only the runner is
  // hit.
  itimerval every{{0, 2000}, {0, 2000}};
  ASSERT_EQ(::setitimer(ITIMER_REAL, &every, nullptr), 0);

  CommandResult r = RunShell("sleep 0.3; head -c 300000 /dev/zero; echo end");

  // The timer stops before the old action returns, because a late SIGALRM with the default action
  // would end the test process.
  itimerval off{};
  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::sigaction(SIGALRM, &old, nullptr);
  EXPECT_FALSE(r.error.has_value());
  EXPECT_EQ(r.out, std::string(300000, '\0') + "end\n");
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 0);
}

TEST_F(ExecTest, Mpidof) {
  EXPECT_EQ(Mpidof("apputil-no-such-process-name"), "");
  EXPECT_EQ(Mpidof(""), "");
  EXPECT_EQ(Mpidof(" \t "), "");

  // A sleeper under a name no other process has.
  const std::string name = "apputil-sleeper-" + std::to_string(::getpid());
  // Mexec does not report an exit status, so the echoed "ok" stands for a copy that worked.
  ASSERT_EQ(Mexec("cp /bin/sleep ./" + name + " && echo ok"), "ok\n");
  // The sleeper's output goes to /dev/null so that it does not hold the pipe to the runner open;
  // the echo then prints its pid.
  std::string out = Mexec("./" + name + " 30 >/dev/null 2>&1 & echo $!");
  pid_t sleeper = PrintedPid(out);
  ASSERT_GT(sleeper, 1) << out;
  std::string one = Mpidof(name);
  // Names may be separated by spaces and tabs, and one without a process adds nothing to the
  // result.
  std::string among = Mpidof(" apputil-no-such-process-name\t" + name + " ");
  EXPECT_EQ(::kill(sleeper, SIGKILL), 0);
  EXPECT_EQ(one, std::to_string(sleeper) + "\n");
  EXPECT_EQ(among, std::to_string(sleeper) + "\n");
}

}  // namespace
}  // namespace apputil
