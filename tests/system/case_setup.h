// What a case puts in its sandbox before the run, and how it starts the run:
// the package and the system directories it installs into, file contents,
// long-running programs for a kill list to find, and the run's options.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "system/sandbox_case.h"

namespace systest {

// The directories of the install record and of the version marker, which
// an installed system has.
void AddSystemDirs(SandboxCase& box);

// The installer in its package, on a system with the record and version
// directories.
void AddPackage(SandboxCase& box);

// Runs script with /bin/sh in the case's layer, before the run; a script
// that fails fails the test.
void LayerShell(const SandboxCase& box, const std::string& script);

// Deterministic bytes of a given size, lower-case letters; seed tells files
// apart.
std::string Bytes(size_t size, int seed);

// The probe (probe.cpp) as kProbe, copied into the case so that it runs
// whatever the build directory's file system.
inline const std::string kProbe = "/opt/probe/probe";
void AddProbe(SandboxCase& box);

// Copies of the host's sleep as /usr/local/bin/<name> for each name, so that
// pidof tells the programs apart.
void AddDaemonPrograms(SandboxCase& box, const std::vector<std::string>& names);

// A script that starts /usr/local/bin/<name> once for each entry of names (a
// name may come more than once) and returns once pidof counts them all, so
// that none is still a shell on its way to exec when the installer looks. It
// fails when they are not all there within 20 seconds.
std::string StartDaemons(const std::vector<std::string>& names);

// A run that starts without a staging directory (the host may hold one of
// its own), then runs the script more_pre; with the default timeout, or
// timeout_s, after which a hung run ends with kSandboxTimedOut.
RunOptions Fresh(const std::string& more_pre = "");
// Runs script with /bin/sh in box's sandbox under run's options, after
// defining A as appctl's path (SandboxCase::AddAppctl) and a function
// "query NAME COMMAND..." that leaves the command's standard output,
// standard error and exit status in /out/NAME, /out/NAME.err and
// /out/NAME.status.
RunResult RunQueries(SandboxCase& box, const std::string& script,
                     RunOptions run);

// What a query of RunQueries left: its standard output, standard error and
// exit status line, each "<none>" when the query did not run.
struct Query {
  std::string out;
  std::string err;
  std::string status;
};
Query ReadQuery(const SandboxCase& box, const std::string& name);
RunOptions Fresh(int timeout_s, const std::string& more_pre = "");

// A shell command line that runs command and then prints its exit status
// as "=== <status>", so that the output of runs one after another in one
// sandbox can be told apart (see SplitAtStatusLine).
std::string WithStatusLine(const std::string& command);

// run with the installer started without the capabilities that let root read
// and search whatever the permission bits say, so that it is bound by them
// like any other user.
RunOptions WithoutPermissionOverride(const SandboxCase& box,
                                     RunOptions run = Fresh());

}  // namespace systest
