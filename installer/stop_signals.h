// Stop signals during the tree mirror: noted, then acted on between files,
// so that no temporary copy outlives the process.
#pragma once

#include <signal.h>

struct RunState;

// While one lives, SIGINT, SIGTERM, SIGHUP and SIGQUIT are only noted, so that
// check_stop_signal can remove the pending temporary copies before the process
// dies of the signal. Signals the launcher ignores (nohup) stay ignored.
class StopSignalGuard {
 public:
  StopSignalGuard();
  ~StopSignalGuard();
  StopSignalGuard(const StopSignalGuard&) = delete;
  StopSignalGuard& operator=(const StopSignalGuard&) = delete;

 private:
  static constexpr int kCount = 4;
  struct sigaction old_[kCount];
};

// Whether a stop signal was noted; safe on any thread.
bool stop_signal_noted();

// When a stop signal was noted: removes the pending temporary copies and
// dies of that signal.
void check_stop_signal(RunState& state);
