#include "apputil/run_lock.h"

#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <tuple>

#include "apputil/fd.h"

namespace apputil {

Status LockRun(int fd, const std::string& path) {
  for (int tries = 1;; ++tries) {
    if (retry_eintr([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) == 0) {
      return {};
    }
    if (errno != EWOULDBLOCK || tries == 50) {
      return LastError("lock", path);
    }
    struct timespec pause {
      0, 10'000'000
    };
    ::nanosleep(&pause, nullptr);
  }
}

void WriteLockHolder(int fd) {
  const std::string pid = std::to_string(::getpid()) + "\n";
  std::ignore = ::ftruncate(fd, 0);
  std::ignore = ::pwrite(fd, pid.data(), pid.size(), 0);
}

}  // namespace apputil
