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
#include "appctl/progress_file.h"
#include "appctl/progress_view.h"
#include "apputil/apputil.h"
#include "apputil/places.h"
#include "apputil/run_lock.h"
#include "apputil/trusted_file.h"

namespace appctl {
namespace {

using apputil::retry_eintr;

// How often the file and the lock are looked at.
constexpr int64_t kPollMs = 100;
// The signals that end a watch early, its line finished first.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

int64_t monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1'000'000;
}

std::string lock_path() {
  return std::string(apputil::kStateDir) + "/" + apputil::kLockName;
}

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool not_before(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec >= b.tv_nsec;
}

// Who last took the lock: the time its holder wrote itself into it, and
// what it wrote. A run writes its holder as it takes the lock, so that a
// new time or a new holder means a new run (or removal).
struct LockMark {
  timespec written{};
  apputil::LockHolder holder;
  bool operator==(const LockMark& other) const {
    return same_time(written, other.written) &&
           holder.pid == other.holder.pid && holder.app == other.holder.app;
  }
};

// The lock's mark now; nothing when there is no lock file. Fails when it
// cannot be looked at or trusted.
apputil::Result<std::optional<LockMark>> mark_of_lock() {
  const std::string path = lock_path();
  auto fd = apputil::OpenTrusted(AT_FDCWD, path, O_RDONLY);
  if (!fd) {
    if (fd.error().err == ENOENT) {
      return std::optional<LockMark>();
    }
    return fd.error();
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) {
    return apputil::LastError("stat", path);
  }
  auto text = apputil::ReadBounded(fd->get(), path, apputil::kLockLimit);
  if (!text) {
    return text.error();
  }
  return std::optional<LockMark>(
      LockMark{st.st_mtim, apputil::ParseLockHolder(*text)});
}

// The progress file of one application's runs, read by name on every look:
// the installer replaces the file by a rename, and a descriptor kept open
// would go on reading the document it first found. Only a file that root
// (or the user watching) wrote, in a staging directory no one else may
// write to, is believed; any other is refused. With next, only a run that
// began after the watch counts: its holder's mark in the lock differs from
// the one found at the start, it names the application, and its documents
// are no older than the mark.
class ProgressFile {
 public:
  ProgressFile(const std::string& app, bool next)
      : app_(app),
        path_(ProgressFilePath(app)),
        next_(next) {
    if (next_) {
      auto mark = mark_of_lock();
      if (mark) {
        before_ = *mark;
      } else {
        failure_ = mark.error();
      }
    }
  }

  const std::string& path() const { return path_; }

  // The file's content; nothing when it is missing, is not yet the next
  // run's, or cannot be read. A refusal, or a lock that cannot be looked at
  // with next, is kept in failure().
  std::optional<std::string> Read() {
    if (failure_ || (next_ && !Begun())) {
      return std::nullopt;
    }
    auto text = ReadProgressFile(app_, [&](const struct stat& st) {
      return !next_ || not_before(st.st_mtim, run_mark_);
    });
    if (!text) {
      failure_ = text.error();
      return std::nullopt;
    }
    return *text;
  }

  const std::optional<apputil::SysError>& failure() const { return failure_; }

 private:
  // Whether the next run has begun; notes its mark when it has.
  bool Begun() {
    if (begun_) {
      return true;
    }
    auto mark = mark_of_lock();
    if (!mark) {
      failure_ = mark.error();
      return false;
    }
    if (!*mark || (*mark)->holder.app != app_ || *mark == before_) {
      return false;
    }
    begun_ = true;
    run_mark_ = (*mark)->written;
    return true;
  }

  std::string app_;
  std::string path_;
  bool next_;
  std::optional<LockMark> before_;
  bool begun_ = false;
  timespec run_mark_{};
  std::optional<apputil::SysError> failure_;
};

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
    std::string line = TerminalLine(*last, follower.PerSecond(t_ms),
                                    terminal_columns(), std::time(nullptr));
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

// Why a run that no longer holds the lock did not finish, though its last
// document may say it did: the configuration archive that its restore
// removes still waits. Empty when it is not there.
std::string archive_waits(const std::string& app) {
  const std::string archive =
      std::string(apputil::kStateDir) + "/" + apputil::ConfigArchiveName(app);
  struct stat st {};
  if (::lstat(archive.c_str(), &st) == 0) {
    return "the run did not finish: its configuration archive " + archive +
           " waits to be restored";
  }
  if (errno == ENOENT) {
    return "";
  }
  return "cannot tell whether the run finished: " +
         apputil::LastError("stat", archive).text();
}

}  // namespace

int Watch(const WatchArgs& args) {
  ProgressFile file(args.app, args.next);
  // A reader that went away ends the watch by a failed write instead.
  ::signal(SIGPIPE, SIG_IGN);
  const StopSignals stop;
  Display display;
  constexpr int64_t kMaxWaitSeconds = INT64_MAX / 1000;
  Follower follower(std::min(args.wait_seconds, kMaxWaitSeconds) * 1000);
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
        t_ms, [&] { return file.Read(); }, lock_held);
    if (file.failure()) {
      display.EndLine();
      Complain(file.failure()->text());
      return kExitNegative;
    }
    if (!display.Show(follower, changed, t_ms)) {
      return kExitNegative;
    }
    if (std::optional<int> status = follower.ended()) {
      display.Finish(follower.last());
      explain_end(follower, file.path(), args.wait_seconds, lock_failure);
      if (follower.why() == Ending::run_ended && follower.last()) {
        if (std::string why = archive_waits(args.app); !why.empty()) {
          Complain(why);
          return kExitNegative;
        }
      }
      return *status;
    }
    if (int sig = stop.Sleep(kPollMs); sig != 0) {
      display.EndLine();
      StopSignals::Die(sig);
    }
  }
}

}  // namespace appctl
