/*
 * Opens, takes and labels the lock file that keeps runs apart. OpenRunLock makes or checks the
 * directory and opens the file, LockRun takes the flock on that descriptor, and WriteLockHolder
 * may fill in the holder only after that. The lock belongs to the open file, so the descriptor has
 * to stay open for as long as the run needs it. ParseLockHolder reads back the text that
 * WriteLockHolder writes.
 */
#include "apputil/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <tuple>

#include "apputil/apputil.h"
#include "apputil/places.h"
#include "apputil/trusted_file.h"

namespace apputil {
namespace {

// Creates dir's missing parents (0755) and dir itself (0700); chmod undoes
// the umask, which could otherwise leave the directory open to others or
// closed to its owner.
Status make_state_dir(const std::string& dir) {
  // For "/var/lib/installapp" this makes "/var", "/var/lib" and then the whole path, where no
  // slash is left. Directories that already exist keep their mode.
  for (size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
    const std::string part = dir.substr(0, slash);
    const mode_t mode = slash == std::string::npos ? 0700 : 0755;
    if (::mkdir(part.c_str(), mode) == 0) {
      std::ignore = ::chmod(part.c_str(), mode);
    } else if (errno != EEXIST) {
      return LastError("mkdir", part);
    }
    if (slash == std::string::npos) {
      return {};
    }
  }
}

}  // namespace

Result<Fd> OpenRunLock(const std::string& state_dir) {
  // Cleaning drops a trailing slash, which would make lstat follow a link.
  const std::string dir = CleanPath(state_dir);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      return LastError("stat", dir);
    }
    if (Status made = make_state_dir(dir); !made) {
      return made.error();
    }
    if (::lstat(dir.c_str(), &st) != 0) {
      return LastError("stat", dir);
    }
  }
  // Only the running user may have put what lies in the state directory.
  std::string why = UntrustedDir(st, ::geteuid());
  if (why.empty() && st.st_uid != ::geteuid()) {
    why = "owned by user " + std::to_string(st.st_uid);
  }
  if (!why.empty()) {
    return Refusal(dir, why);
  }
  return OpenTrusted(AT_FDCWD, dir + "/" + kLockName, O_RDWR | O_CREAT, 0600);
}

Status LockRun(int fd, const std::string& path) {
  for (int tries = 1;; ++tries) {
    if (retry_eintr([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) == 0) {
      return {};
    }
    // Fifty tries with 10 ms between them wait about 490 ms; any other error ends it at once.
    if (errno != EWOULDBLOCK || tries == 50) {
      return LastError("lock", path);
    }
    struct timespec pause {
      0, 10'000'000
    };
    ::nanosleep(&pause, nullptr);
  }
}

void WriteLockHolder(int fd, std::string_view app) {
  const std::string holder =
      std::to_string(::getpid()) + "\n" + std::string(app) + "\n";
  // Truncating first keeps the tail of a longer earlier text from surviving.
  std::ignore = ::ftruncate(fd, 0);
  std::ignore = ::pwrite(fd, holder.data(), holder.size(), 0);
}

LockHolder ParseLockHolder(std::string_view text) {
  const size_t nl = text.find('\n');
  LockHolder holder;
  // Without a "\n" the whole text is the id and app stays empty.
  holder.pid = std::string(TrimSpace(text.substr(0, nl)));
  if (nl != std::string_view::npos) {
    std::string_view app = text.substr(nl + 1);
    if (app.ends_with('\n')) {
      app.remove_suffix(1);
    }
    holder.app = std::string(app);
  }
  return holder;
}

}  // namespace apputil
