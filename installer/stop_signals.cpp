#include "stop_signals.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <string>

namespace {

// The first signal noted while a StopSignalGuard lives, read by the
// mirror's threads too; a lock-free atomic is all a handler may set.
std::atomic<int> g_stop_signal = 0;
static_assert(std::atomic<int>::is_always_lock_free);
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void note_stop_signal(int sig) {
  // The interrupted code may be about to read errno.
  const int saved_errno = errno;
  int none = 0;
  g_stop_signal.compare_exchange_strong(none, sig);
  errno = saved_errno;
}

}  // namespace

StopSignalGuard::StopSignalGuard() : old_{} {
  static_assert(std::size(kStopSignals) == kCount);
  struct sigaction sa {};
  sa.sa_handler = note_stop_signal;
  sigemptyset(&sa.sa_mask);
  // Restartable system calls interrupted by the handler resume instead of failing with EINTR.
  sa.sa_flags = SA_RESTART;
  for (int i = 0; i < kCount; ++i) {
    sigaction(kStopSignals[i], nullptr, &old_[i]);
    if (old_[i].sa_handler != SIG_IGN) {
      sigaction(kStopSignals[i], &sa, nullptr);
    }
  }
}

StopSignalGuard::~StopSignalGuard() {
  for (int i = 0; i < kCount; ++i) {
    sigaction(kStopSignals[i], &old_[i], nullptr);
  }
}

bool stop_signal_noted() { return g_stop_signal.load() != 0; }

int noted_stop_signal() { return g_stop_signal.load(); }

Outcome stop_by_signal() {
  const int sig = g_stop_signal.load();
  if (sig == 0) {
    return {};
  }
  const char* abbrev = ::sigabbrev_np(sig);
  return Outcome::Stop("stopped by signal " +
                       (abbrev != nullptr ? "SIG" + std::string(abbrev)
                                          : std::to_string(sig)));
}
