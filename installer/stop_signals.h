// Stop signals: noted while the run changes the system, then acted on
// between files and after each hook, so that a stopped run ends as a fatal
// stop does (its temporary copies removed, the configuration put back).
#pragma once

#include <signal.h>

#include "run_config.h"

// While one lives, SIGINT, SIGTERM, SIGHUP and SIGQUIT are only noted:
// the run then stops at the next point that can end it whole. Signals the
// launcher ignores (nohup) stay ignored.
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

// The stop signal noted first, or 0; safe on any thread. A program the run
// waits for is sent it (apputil::CommandOptions::pass_on).
int noted_stop_signal();

// A stop of the run naming the noted signal ("stopped by signal SIGINT"),
// or nothing when none was noted.
Outcome stop_by_signal();
