// The lock that lets one run of the installer at a time go on
// (places.h: kStateDir/kLockName), as the installer and appctl remove take
// it.
#pragma once

#include <string>

#include "apputil/result.h"

namespace apputil {

// Takes the lock on fd, the open lock file (path names it in the failure),
// exclusively. A holder that keeps it only for an instant, as appctl does
// when it looks whether a run is going on, is waited for up to half a
// second. Fails with EWOULDBLOCK when another process still holds it then.
Status LockRun(int fd, const std::string& path);

// Writes this process's id into the lock file fd, held by this process, for
// the message of a run that finds the lock taken; the lock holds without it.
void WriteLockHolder(int fd);

}  // namespace apputil
