/*
 * Prepares sandbox cases on the host side and builds the options and shell text with which they
 * run. The setup helpers write into the box before its run, while StartDaemons and WithStatusLine
 * merely return script text for the caller to place in one. Programs that AddDaemonPrograms copies
 * in must be there before a StartDaemons script starts them, and ReadQuery reads the files that
 * RunQueries left under /out.
 */
#include "system/case_setup.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>

#include "apputil/apputil.h"
#include "system/host_files.h"

namespace systest {

void AddSystemDirs(SandboxCase& box) {
  box.MakeDir("/usr/local/uninstall");
  box.MakeDir("/usr/local/version");
}

void AddPackage(SandboxCase& box) {
  box.AddInstaller();
  AddSystemDirs(box);
}

// A failed assertion leaves this function alone, so the caller goes on unless it checks for the
// failure itself.
void LayerShell(const SandboxCase& box, const std::string& script) {
  apputil::CommandOptions here;
  here.cwd = box.dir() + "/layer";
  apputil::CommandResult r = apputil::RunShell(script, {}, here);
  ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0)
      << script << "\n"
      << r.err;
}

std::string Bytes(size_t size, int seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    // With seed 0 the text starts "aho"; it repeats after 26 bytes, so seeds that differ by 26
    // give the same contents.
    s[i] = static_cast<char>('a' + (i * 7 + static_cast<size_t>(seed)) % 26);
  }
  return s;
}

void AddProbe(SandboxCase& box) {
  auto binary = ReadFile(PROBE_PATH);
  ASSERT_TRUE(binary.has_value()) << "read " << PROBE_PATH;
  box.WriteFile(kProbe, *binary, 0755);
}

void AddDaemonPrograms(SandboxCase& box,
                       const std::vector<std::string>& names) {
  std::optional<std::string> sleep = ReadFile("/bin/sleep");
  if (!sleep) {
    ADD_FAILURE() << "read /bin/sleep";
    return;
  }
  for (const std::string& name : names) {
    box.WriteFile("/usr/local/bin/" + name, *sleep, 0755);
  }
}

std::string StartDaemons(const std::vector<std::string>& names) {
  std::string script;
  std::string distinct;
  std::vector<std::string> seen;
  // Repeats start a process each but are named to pidof once: for a, a, b the script waits until
  // "pidof a b" lists 3 processes.
  for (const std::string& name : names) {
    script += "/usr/local/bin/" + name + " 1000 &\n";
    if (std::find(seen.begin(), seen.end(), name) == seen.end()) {
      seen.push_back(name);
      distinct += " " + name;
    }
  }
  script +=
      "n=0\n"
      "until [ \"$(pidof" +
      distinct + " | wc -w)\" -eq " + std::to_string(names.size()) +
      " ]; do\n"
      "  n=$((n + 1)); [ \"$n\" -lt 400 ] || exit 1; sleep 0.05\n"
      "done\n";
  return script;
}

RunOptions Fresh(const std::string& more_pre) {
  RunOptions run;
  run.pre = "rm -rf /tmp/databack";
  if (!more_pre.empty()) {
    run.pre += "\n" + more_pre;
  }
  return run;
}

RunOptions Fresh(int timeout_s, const std::string& more_pre) {
  RunOptions run = Fresh(more_pre);
  run.timeout_s = timeout_s;
  return run;
}

std::string WithStatusLine(const std::string& command) {
  return command + "; echo \"=== $?\"\n";
}

// Replaces any program and arguments already in run. Root regains capabilities at exec only within
// the bounding set, so dropping the two there keeps them from the installer.
RunOptions WithoutPermissionOverride(const SandboxCase& box, RunOptions run) {
  run.program = "/usr/bin/setpriv";
  run.args = {"--bounding-set", "-dac_override,-dac_read_search",
              box.InstallerPath()};
  return run;
}

Query ReadQuery(const SandboxCase& box, const std::string& name) {
  return {box.ReadUpper("/out/" + name).value_or("<none>"),
          box.ReadUpper("/out/" + name + ".err").value_or("<none>"),
          box.ReadUpper("/out/" + name + ".status").value_or("<none>")};
}

RunResult RunQueries(SandboxCase& box, const std::string& script,
                     RunOptions run) {
  // The caller's program and arguments are overwritten, its other options kept. A query ends with
  // echo, so a failing command shows in its .status file and not in the script's own exit status.
  run.program = "/bin/sh";
  run.args = {"-c",
              "mkdir -p /out\n"
              "query() {\n"
              "  n=$1; shift\n"
              "  \"$@\" >/out/$n 2>/out/$n.err; echo $? >/out/$n.status\n"
              "}\n"
              "A=/usr/local/bin/appctl\n" +
                  script};
  return box.Run(run);
}

}  // namespace systest
