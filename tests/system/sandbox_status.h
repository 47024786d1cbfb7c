// The exit statuses that the sandbox gives of its own, beside the program's.
#pragma once

namespace systest {

// The program was still running when the run's timeout ran out.
inline constexpr int kSandboxTimedOut = 124;
// The sandbox could not be set up, so the program never started; or, after
// the run, the changes could not be listed.
inline constexpr int kSandboxSetupFailed = 125;

}  // namespace systest
