// watch: follows an application's progress file until its run ends, as one
// line redrawn in place on a terminal or one line per document elsewhere.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "appctl/appctl.h"
#include "appctl/progress_view.h"
#include "apputil/apputil.h"
#include "apputil/places.h"

namespace appctl {
namespace {

using apputil::retry_eintr;

// How often the file and the lock are looked at.
constexpr int64_t kPollMs = 100;
// A document is one line of a few hundred bytes; a failure text holds up to
// two paths. Anything this large is no document.
constexpr size_t kMaxDocument = 1 << 20;
// The signals that end a watch early, its line finished first.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

int64_t monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1'000'000;
}

// The progress file's content, opened by name on every look: the installer
// replaces the file by a rename, and a descriptor kept open would go on
// reading the document it first found. Nothing when the file is missing, is
// no regular file (it is opened without following a link and without
// waiting on a pipe), or cannot be read whole.
std::optional<std::string> read_document(const std::string& path) {
  apputil::Fd fd(retry_eintr([&] {
    return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  }));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  std::string text;
  char buf[4096];
  while (text.size() <= kMaxDocument) {
    ssize_t n = retry_eintr([&] { return ::read(fd.get(), buf, sizeof buf); });
    if (n < 0) {
      return std::nullopt;
    }
    if (n == 0) {
      return text;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  return std::nullopt;
}

size_t terminal_columns() {
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) {
    return 80;
  }
  return ws.ws_col;
}

// What watch writes on standard output: on a terminal one line, redrawn in
// place (carriage return, the line, clear to its end) whenever its text
// changes; elsewhere one line for each new document.
class Display {
 public:
  Display() : terminal_(::isatty(STDOUT_FILENO) == 1) {}

  // Shows the follower's last document as of t_ms; changed says that it is
  // new. False when standard output can no longer be written.
  bool Show(const Follower& follower, bool changed, int64_t t_ms) {
    const std::optional<Progress>& last = follower.last();
    if (!last) {
      return true;
    }
    if (!terminal_) {
      return !changed || Write(PlainLine(*last) + "\n");
    }
    std::string line =
        TerminalLine(*last, follower.PerSecond(t_ms), terminal_columns());
    if (line == drawn_) {
      return true;
    }
    drawn_ = line;
    return Write("\r" + line + "\x1b[K");
  }

  // Leaves the line drawn so far on the screen, the cursor on a fresh line.
  void EndLine() {
    if (!drawn_.empty()) {
      std::ignore = Write("\n");
      drawn_.clear();
    }
  }

  // After the last document: on a terminal the error on a line of its own,
  // since the redrawn line is cut to the terminal's width; elsewhere the
  // document's line already holds it.
  void Finish(const std::optional<Progress>& last) {
    EndLine();
    if (terminal_ && last && !last->error.empty()) {
      std::ignore = Write("error: " + Printable(last->error) + "\n");
    }
  }

 private:
  bool Write(const std::string& text) {
    return apputil::WriteAll(STDOUT_FILENO, text, "standard output")
        .has_value();
  }

  bool terminal_;
  std::string drawn_;
};

// The stop signals that the caller did not ignore, blocked so that they are
// taken only while watch sleeps between looks; a signal ignored on entry (a
// background job's SIGINT, say) stays ignored.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    for (int sig : kStopSignals) {
      struct sigaction old {};
      if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) {
        sigaddset(&set_, sig);
      }
    }
    ::sigprocmask(SIG_BLOCK, &set_, nullptr);
  }

  // Sleeps for ms; returns the stop signal that came meanwhile, or 0.
  int Sleep(int64_t ms) const {
    const timespec wait{static_cast<time_t>(ms / 1000),
                        static_cast<long>(ms % 1000) * 1'000'000};
    const int sig = ::sigtimedwait(&set_, nullptr, &wait);
    return sig > 0 ? sig : 0;
  }

  // Ends the process by sig, as it would have without watch's blocking, so
  // that the caller learns how it ended.
  [[noreturn]] static void Die(int sig) {
    ::signal(sig, SIG_DFL);
    sigset_t just;
    sigemptyset(&just);
    sigaddset(&just, sig);
    ::sigprocmask(SIG_UNBLOCK, &just, nullptr);
    ::raise(sig);
    _exit(128 + sig);
  }

 private:
  sigset_t set_{};
};

std::string lock_path() {
  return std::string(apputil::kStateDir) + "/" + apputil::kLockName;
}

// Tells on standard error why a watch ended without its run completing,
// when its lines do not.
void explain_end(const Follower& follower, const std::string& path,
                 int64_t wait_seconds, const std::string& lock_failure) {
  switch (follower.why()) {
    case Ending::no_document:
      Complain("no progress document in " + path + " within " +
               std::to_string(wait_seconds) + " s");
      return;
    case Ending::lock_unknown:
      Complain("cannot tell whether a run goes on: " + lock_failure);
      return;
    case Ending::run_ended:
      if (follower.ended() == kExitNegative) {
        Complain("the run ended before it completed: no run holds " +
                 lock_path());
      }
      return;
  }
}

}  // namespace

int Watch(const std::string& app, int64_t wait_seconds) {
  const std::string path =
      std::string(apputil::kStagingDir) + "/" + apputil::ProgressFileName(app);
  // A reader that went away ends the watch by a failed write instead.
  ::signal(SIGPIPE, SIG_IGN);
  const StopSignals stop;
  Display display;
  constexpr int64_t kMaxWaitSeconds = INT64_MAX / 1000;
  Follower follower(std::min(wait_seconds, kMaxWaitSeconds) * 1000);
  std::string lock_failure;
  const auto lock_held = [&]() -> std::optional<bool> {
    apputil::Result<bool> held = LockHeld();
    if (!held) {
      lock_failure = held.error().text();
      return std::nullopt;
    }
    return *held;
  };
  const int64_t start = monotonic_ms();
  for (;;) {
    const int64_t t_ms = monotonic_ms() - start;
    const bool changed = follower.Look(
        t_ms, [&] { return read_document(path); }, lock_held);
    if (!display.Show(follower, changed, t_ms)) {
      return kExitNegative;
    }
    if (std::optional<int> status = follower.ended()) {
      display.Finish(follower.last());
      explain_end(follower, path, wait_seconds, lock_failure);
      return *status;
    }
    if (int sig = stop.Sleep(kPollMs); sig != 0) {
      display.EndLine();
      StopSignals::Die(sig);
    }
  }
}

}  // namespace appctl
