// The lock that lets one run of the installer at a time go on
// (places.h: kStateDir/kLockName), as the installer and appctl remove take
// it, and what its holder writes into it.
#pragma once

#include <string>
#include <string_view>

#include "apputil/fd.h"
#include "apputil/result.h"

namespace apputil {

// Opens the lock file of state_dir for reading and writing, creating it
// (0600) and state_dir (0700, its missing parents 0755) when missing, as a
// run of the installer does. Fails when state_dir is not a directory of the
// running user's that no one else may write to, or when the lock file cannot
// be trusted (trusted_file.h).
Result<Fd> OpenRunLock(const std::string& state_dir);

// Takes the lock on fd, the open lock file (path names it in the failure),
// exclusively. A holder that keeps it only for an instant, as appctl does
// when it looks whether a run is going on, is waited for up to half a
// second. Fails with EWOULDBLOCK when another process still holds it then.
Status LockRun(int fd, const std::string& path);

// Writes this process's id and app, the application it works on, into the
// lock file fd, held by this process: "PID\nAPP\n". The id comes first and
// alone on its line, so that a reader of the id alone still finds it; the
// lock holds without either.
void WriteLockHolder(int fd, std::string_view app);

// What the holder of the lock wrote into it: its process id, and the
// application it works on (empty when it names none).
struct LockHolder {
  std::string pid;
  std::string app;
};

// Reads the lock file's content into a LockHolder (pure). Blanks around the
// id are dropped; the application is all of the second line.
LockHolder ParseLockHolder(std::string_view text);

}  // namespace apputil
