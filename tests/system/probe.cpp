// probe: runs inside a sandbox case, starts the installer as its child and
// watches it from outside, the way a power cut or a progress display meets
// it. What it finds goes to /probe-result; it exits 1 when it found a fault.
//
//   probe reference OLD NEW CONFIG EDIT
//       OLD's installer to completion, EDIT appended to CONFIG (the user's
//       own configuration), NEW's installer to completion, timed.
//   probe crash OLD NEW CONFIG EDIT SEED RUN_MS KILLS
//       The same start; then NEW's installer is killed with SIGKILL after a
//       seeded random delay below RUN_MS until KILLS kills have landed, and
//       after each one every destination of both package trees must hold its
//       OLD or its NEW content whole (CONFIG aside). A killed run is resumed
//       and killed again once, then OLD is installed afresh for the next
//       kill. At the end NEW's installer runs to completion.
//   probe poll PACKAGE
//       Starts PACKAGE's installer and reads its progress file as fast as it
//       can until the installer has exited, then once more; every read that
//       finds the file must be a whole progress document, and the documents
//       must never go backwards.
//   probe signal PACKAGE SIGNAL MOMENT
//       Starts PACKAGE's installer with its standard output and error in
//       /probe-out and /probe-err, waits for MOMENT ("mirror:N": a progress
//       document of the mirror with "now" N or more; "file:PATH": PATH
//       exists), sends the installer alone signal number SIGNAL and waits
//       for its end: "status" tells how it ended, "ms" how long after the
//       signal.
//
// OLD, NEW and PACKAGE are package directories; the installer lies at
// DIR/installapp and the application's name is DIR's last element.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "apputil/fd.h"
#include "system/host_files.h"

extern char** environ;

namespace {

constexpr char kResultPath[] = "/probe-result";
constexpr size_t kMaxReported = 30;
// How many killed runs follow each other before the old version is
// installed afresh.
constexpr int kChainLength = 2;

using apputil::Fd;
using apputil::retry_eintr;
using systest::ReadLinkAt;
using systest::ReadRegularAt;

int64_t MonotonicUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000 + ts.tv_nsec / 1000;
}

void SleepUs(int64_t us) {
  timespec ts{static_cast<time_t>(us / 1'000'000),
              static_cast<long>(us % 1'000'000) * 1000};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

bool WriteFile(const std::string& path, const std::string& data, int flags) {
  Fd fd(retry_eintr([&] {
    return open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
  }));
  return fd && systest::WriteAll(fd.get(), data);
}

std::string LastElement(const std::string& dir) {
  return dir.substr(dir.rfind('/') + 1);
}

// What the probe found: counts first, then each fault on its own line.
struct Report {
  std::vector<std::string> lines;
  std::vector<std::string> faults;
  size_t fault_count = 0;

  void Fault(const std::string& what) {
    ++fault_count;
    if (faults.size() < kMaxReported) {
      faults.push_back(what);
    }
  }
  int Finish() const {
    std::string text;
    for (const std::string& line : lines) {
      text += line + "\n";
    }
    text += "violations " + std::to_string(fault_count) + "\n";
    for (const std::string& fault : faults) {
      text += "violation: " + fault + "\n";
    }
    if (!WriteFile(kResultPath, text, O_TRUNC)) {
      std::fprintf(stderr, "probe: cannot write %s\n", kResultPath);
      return 2;
    }
    return fault_count == 0 ? 0 : 1;
  }
};

enum class Output { discarded, kept };

// Starts the package's installer with stdout and stderr on /dev/null (or in
// /probe-out and /probe-err), in a process group of its own so that a kill
// takes its commands (tar, the shell) with it, as a crash of the whole run
// would. The stop signals have their default actions, whatever the probe's
// launcher left.
pid_t StartInstaller(const std::string& package,
                     Output output = Output::discarded) {
  std::string path = package + "/installapp";
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  if (output == Output::kept) {
    posix_spawn_file_actions_addopen(&actions, 1, "/probe-out",
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, "/probe-err",
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    sigaddset(&defaults, sig);
  }
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
  char* argv[] = {path.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ) != 0) {
    pid = -1;
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int WaitFor(pid_t pid) {
  int status = 0;
  retry_eintr([&] { return waitpid(pid, &status, 0); });
  return status;
}

std::string StatusText(int status) {
  if (WIFSIGNALED(status)) {
    return "killed by signal " + std::to_string(WTERMSIG(status));
  }
  return "exit " + std::to_string(WEXITSTATUS(status));
}

// Runs the package's installer to its end; a fault unless it exits 0.
void RunToCompletion(const std::string& package, Report& report) {
  pid_t pid = StartInstaller(package);
  if (pid < 0) {
    report.Fault("cannot start " + package + "/installapp");
    return;
  }
  int status = WaitFor(pid);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    report.Fault(package + "/installapp: " + StatusText(status));
  }
}

void EditConfig(const std::string& config, const std::string& edit,
                Report& report) {
  if (!WriteFile(config, edit, O_APPEND)) {
    report.Fault("cannot edit " + config);
  }
}

// ---- Interrupted runs ----

// A destination's content in one package: a file's bytes or a link's text.
struct Item {
  bool link = false;
  std::string data;
  bool operator==(const Item&) const = default;
};

struct Expect {
  std::optional<Item> old_item;
  std::optional<Item> new_item;
  // In both versions, with different content.
  bool Changed() const {
    return old_item && new_item && *old_item != *new_item;
  }
};

// A killed run may be followed by a reboot, which empties /tmp: nothing the
// next run needs may live there.
void EmptyTmpAsABootDoes(Report& report) {
  if (std::system("rm -rf /tmp/databack") != 0) {
    report.Fault("cannot empty /tmp/databack");
  }
}

// Collects every file and link of the package directory pkg under its
// system path. The package's top-level files are never installed and are
// left out.
void CollectTree(const std::string& pkg, bool is_new,
                 std::map<std::string, Expect>& out, Report& report) {
  Fd root = systest::OpenDirs(pkg, "", systest::Create::no);
  if (!root) {
    report.Fault("cannot list " + pkg);
    return;
  }
  auto collect = [&](const std::string& dst, const struct stat& st) {
    const std::string src = pkg + dst;
    std::optional<Item> item;
    if (S_ISLNK(st.st_mode)) {
      item = Item{true, ReadLinkAt(AT_FDCWD, src).value_or("")};
    } else if (S_ISDIR(st.st_mode) || dst.rfind('/') == 0) {
      return;
    } else {
      auto data = ReadRegularAt(AT_FDCWD, src);
      if (!data) {
        report.Fault("cannot read " + src);
      }
      item = Item{false, data.value_or("")};
    }
    (is_new ? out[dst].new_item : out[dst].old_item) = std::move(item);
  };
  for (const std::string& failure : systest::WalkTree(root.get(), collect)) {
    report.Fault("cannot list " + pkg + failure);
  }
}

// A destination as it is now.
std::optional<Item> Installed(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    return std::nullopt;
  }
  if (S_ISLNK(st.st_mode)) {
    return Item{true, ReadLinkAt(AT_FDCWD, path).value_or("")};
  }
  if (!S_ISREG(st.st_mode)) {
    return Item{false, "(not a regular file)"};
  }
  return Item{false, ReadRegularAt(AT_FDCWD, path).value_or("(unreadable)")};
}

std::string Describe(const std::optional<Item>& item) {
  if (!item) {
    return "missing";
  }
  std::string kind = item->link ? "link to \"" + item->data + "\""
                                : std::to_string(item->data.size()) + " bytes";
  return kind;
}

// Checks every destination and returns how many of those that changed
// between the versions already hold the new one.
size_t CheckDestinations(const std::map<std::string, Expect>& expect,
                         const std::string& config, const std::string& when,
                         Report& report) {
  size_t now_new = 0;
  for (const auto& [path, e] : expect) {
    if (path == config) {
      continue;
    }
    std::optional<Item> got = Installed(path);
    if (got == e.new_item) {
      now_new += e.Changed() ? 1 : 0;
      continue;
    }
    if (got == e.old_item) {
      continue;
    }
    report.Fault(when + ": " + path + " is " + Describe(got) +
                 ", neither the old (" + Describe(e.old_item) +
                 ") nor the new (" + Describe(e.new_item) + ") one");
  }
  return now_new;
}

struct CrashArgs {
  std::string old_pkg, new_pkg, config, edit;
  // The configuration as the user left it, read once it is edited.
  std::string user_config;
  uint64_t seed = 0;
  int64_t run_ms = 0;
  int kills = 0;
};

// Every complete run ends with the configuration the user left.
void CheckUserConfig(const CrashArgs& a, const std::string& when,
                     Report& report) {
  std::optional<std::string> got = ReadRegularAt(AT_FDCWD, a.config);
  if (got != a.user_config) {
    report.Fault(when + ": " + a.config + " is " +
                 (got ? std::to_string(got->size()) + " bytes" : "missing") +
                 ", not the user's configuration");
  }
}

// Which share of the changed destinations were new when a kill landed.
size_t PhaseBin(size_t now_new, size_t changed) {
  if (now_new == 0) {
    return 0;
  }
  if (now_new >= changed) {
    return 5;
  }
  return 1 + (4 * now_new) / changed;
}

// The kills of one crash run and where they landed.
class KillSeries {
 public:
  KillSeries(const CrashArgs& a, const std::map<std::string, Expect>& expect,
             Report& report)
      : a_(a), expect_(expect), report_(report), rng_(a.seed) {
    for (const auto& [path, e] : expect) {
      changed_ += (path != a.config && e.Changed()) ? 1 : 0;
    }
  }

  void Run() {
    for (int attempt = 1; landed_ < a_.kills && attempt <= 4 * a_.kills;
         ++attempt) {
      if (chain_ == kChainLength) {
        chain_ = 0;
        ReinstallOld();
      }
      if (!KillOne(attempt)) {
        return;
      }
    }
  }

  size_t changed() const { return changed_; }
  int landed() const { return landed_; }

  std::vector<std::string> Lines() const {
    static const char* const kBinNames[] = {"0%",     "1-24%",  "25-49%",
                                            "50-74%", "75-99%", "100%"};
    std::string phases = "phases";
    for (size_t i = 0; i < 6; ++i) {
      phases.append(" ")
          .append(kBinNames[i])
          .append(":")
          .append(std::to_string(bins_[i]));
    }
    return {"seed " + std::to_string(a_.seed),
            "kills " + std::to_string(landed_),
            "finished_before_kill " + std::to_string(finished_),
            "changed " + std::to_string(changed_),
            phases,
            "moments_pct" + moments_};
  }

 private:
  void ReinstallOld() {
    RunToCompletion(a_.old_pkg, report_);
    CheckUserConfig(a_, "after reinstalling the old version", report_);
    size_t left_new = CheckDestinations(expect_, a_.config,
                                        "old version reinstalled", report_);
    if (left_new != 0) {
      report_.Fault("after reinstalling the old version " +
                    std::to_string(left_new) + " destinations are new");
    }
  }

  // Starts the new version's installer, kills it after a random share of
  // the run and checks every destination. False when it cannot start.
  bool KillOne(int attempt) {
    // The same seed gives the same moments as shares of the run, whatever
    // this machine's speed.
    const int64_t permille = static_cast<int64_t>(rng_() % 1000);
    const int64_t delay_us =
        std::max<int64_t>(a_.run_ms, 1) * 1000 * permille / 1000;
    pid_t pid = StartInstaller(a_.new_pkg);
    if (pid < 0) {
      report_.Fault("cannot start " + a_.new_pkg + "/installapp");
      return false;
    }
    SleepUs(delay_us);
    kill(-pid, SIGKILL);
    int status = WaitFor(pid);
    EmptyTmpAsABootDoes(report_);
    std::string when = "attempt " + std::to_string(attempt) + " (" +
                       StatusText(status) + " after " +
                       std::to_string(delay_us / 1000) + " ms)";
    size_t now_new = CheckDestinations(expect_, a_.config, when, report_);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
      ++landed_;
      ++chain_;
      ++bins_[PhaseBin(now_new, changed_)];
      moments_ += " " + std::to_string(permille / 10);
      return true;
    }
    // The run beat the kill: it must have completed; a new chain starts.
    ++finished_;
    chain_ = kChainLength;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || now_new != changed_) {
      std::string got = std::to_string(now_new) + " of " +
                        std::to_string(changed_) + " changed files are new";
      report_.Fault(when + ": ended by itself incomplete: " + got);
    }
    return true;
  }

  const CrashArgs& a_;
  const std::map<std::string, Expect>& expect_;
  Report& report_;
  std::mt19937_64 rng_;
  size_t changed_ = 0;
  size_t bins_[6] = {};
  int landed_ = 0;
  int finished_ = 0;
  // Killed runs come in chains: the first of a chain meets the old version
  // freshly installed, so that its kill can land anywhere in a whole
  // update; the next ones resume what the killed run left.
  int chain_ = 0;
  std::string moments_;
};

int Crash(CrashArgs a) {
  Report report;
  std::map<std::string, Expect> expect;
  CollectTree(a.old_pkg, false, expect, report);
  CollectTree(a.new_pkg, true, expect, report);
  RunToCompletion(a.old_pkg, report);
  EditConfig(a.config, a.edit, report);
  a.user_config = ReadRegularAt(AT_FDCWD, a.config).value_or("");
  if (report.fault_count != 0) {
    return report.Finish();
  }
  KillSeries kills(a, expect, report);
  kills.Run();
  if (kills.landed() < a.kills) {
    report.Fault("only " + std::to_string(kills.landed()) + " kills landed");
  }
  RunToCompletion(a.new_pkg, report);
  CheckUserConfig(a, "after the complete run", report);
  size_t final_new =
      CheckDestinations(expect, a.config, "after the complete run", report);
  if (final_new != kills.changed()) {
    report.Fault("after the complete run " + std::to_string(final_new) +
                 " of " + std::to_string(kills.changed()) +
                 " changed destinations are new");
  }
  report.lines = kills.Lines();
  return report.Finish();
}

int Reference(const std::string& old_pkg, const std::string& new_pkg,
              const std::string& config, const std::string& edit) {
  Report report;
  RunToCompletion(old_pkg, report);
  EditConfig(config, edit, report);
  int64_t start = MonotonicUs();
  RunToCompletion(new_pkg, report);
  report.lines = {"run_ms " + std::to_string((MonotonicUs() - start) / 1000)};
  return report.Finish();
}

// ---- Progress polling ----

// Takes the literal prefix off s.
bool Take(std::string_view& s, std::string_view prefix) {
  if (s.substr(0, prefix.size()) != prefix) {
    return false;
  }
  s.remove_prefix(prefix.size());
  return true;
}

// Takes a decimal number without leading zeros off s.
bool TakeNumber(std::string_view& s, int64_t& value) {
  size_t digits = 0;
  while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') {
    ++digits;
  }
  if (digits == 0 || (digits > 1 && s[0] == '0')) {
    return false;
  }
  auto [end, ec] = std::from_chars(s.data(), s.data() + digits, value);
  if (ec != std::errc()) {
    return false;
  }
  s.remove_prefix(digits);
  return true;
}

struct Progress {
  int64_t now = 0;
  int64_t total = 0;
  int64_t complete = 0;
  bool mirror_step = false;
};

// Parses a progress document of exactly the installer's shape.
std::optional<Progress> ParseProgress(std::string_view s) {
  Progress p;
  if (!Take(s, "{\"now\":") || !TakeNumber(s, p.now) ||
      !Take(s, ",\"total\":") || !TakeNumber(s, p.total) ||
      !Take(s, ",\"complete\":") || !TakeNumber(s, p.complete) ||
      p.complete > 1 || !Take(s, ",\"reboot\":0,\"error\":\"\",\"step\":\"")) {
    return std::nullopt;
  }
  if (Take(s, "update sys app")) {
    p.mirror_step = true;
  } else if (!Take(s, "clean base space")) {
    return std::nullopt;
  }
  if (!Take(s, "\",\"description\":\"\"}") || !s.empty() || p.now > p.total) {
    return std::nullopt;
  }
  return p;
}

// Where one read's document went back against the one before.
std::string Regression(const Progress& before, const Progress& after) {
  if (after.now < before.now) {
    return "\"now\" went back";
  }
  if (after.complete < before.complete) {
    return "\"complete\" went back";
  }
  if (after.total != before.total) {
    return "\"total\" changed";
  }
  if (before.mirror_step && !after.mirror_step) {
    return "\"step\" went back";
  }
  return "";
}

int Poll(const std::string& package) {
  Report report;
  const std::string json = "/tmp/databack/json-" + LastElement(package);
  if (unlink(json.c_str()) != 0 && errno != ENOENT) {
    report.Fault("cannot remove " + json);
    return report.Finish();
  }
  pid_t pid = StartInstaller(package);
  if (pid < 0) {
    report.Fault("cannot start " + package + "/installapp");
    return report.Finish();
  }
  uint64_t reads = 0;
  uint64_t found = 0;
  std::set<std::string> distinct;
  std::string last_text;
  std::optional<Progress> last;
  int status = 0;
  for (bool exited = false; !exited;) {
    // Checked before the read: the read after the exit is the last one.
    exited = retry_eintr([&] { return waitpid(pid, &status, WNOHANG); }) == pid;
    ++reads;
    auto text = ReadRegularAt(AT_FDCWD, json);
    if (!text) {
      if (last) {
        report.Fault("read " + std::to_string(reads) +
                     ": the progress file vanished after it was seen");
      }
      continue;
    }
    ++found;
    if (*text == last_text) {
      continue;
    }
    auto doc = ParseProgress(*text);
    if (!doc) {
      report.Fault("read " + std::to_string(reads) +
                   ": not a progress document: \"" + *text + "\"");
      continue;
    }
    if (last) {
      if (std::string why = Regression(*last, *doc); !why.empty()) {
        report.Fault("read " + std::to_string(reads) + ": " + why + ": \"" +
                     last_text + "\" then \"" + *text + "\"");
      }
    }
    distinct.insert(*text);
    last_text = *text;
    last = doc;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    report.Fault("the installer ended with " + StatusText(status));
  }
  if (!last || last->complete != 1 || last->now != last->total) {
    report.Fault("the last document read is not the final one: \"" + last_text +
                 "\"");
  }
  report.lines = {
      "reads " + std::to_string(reads), "found " + std::to_string(found),
      "distinct " + std::to_string(distinct.size()), "last " + last_text};
  return report.Finish();
}

// ---- Stop signals ----

// Whether moment ("mirror:N" or "file:PATH") has come.
bool MomentCame(const std::string& moment, const std::string& json) {
  if (moment.starts_with("file:")) {
    struct stat st {};
    return lstat(moment.c_str() + 5, &st) == 0;
  }
  int64_t at = 0;
  std::string_view n = moment;
  if (!Take(n, "mirror:") || !TakeNumber(n, at)) {
    return false;
  }
  auto text = ReadRegularAt(AT_FDCWD, json);
  auto doc = text ? ParseProgress(*text) : std::nullopt;
  return doc && doc->mirror_step && doc->now >= at;
}

int Signal(const std::string& package, int sig, const std::string& moment) {
  Report report;
  const std::string json = "/tmp/databack/json-" + LastElement(package);
  pid_t pid = StartInstaller(package, Output::kept);
  if (pid < 0) {
    report.Fault("cannot start " + package + "/installapp");
    return report.Finish();
  }
  int status = 0;
  bool exited = false;
  const int64_t give_up = MonotonicUs() + 60'000'000;
  while (!MomentCame(moment, json)) {
    exited = retry_eintr([&] { return waitpid(pid, &status, WNOHANG); }) == pid;
    if (exited || MonotonicUs() > give_up) {
      break;
    }
    SleepUs(200);
  }
  if (exited) {
    report.Fault("the installer ended before " + moment + ": " +
                 StatusText(status));
    return report.Finish();
  }
  if (!MomentCame(moment, json)) {
    kill(pid, SIGKILL);
    WaitFor(pid);
    report.Fault(moment + " never came");
    return report.Finish();
  }
  const int64_t sent = MonotonicUs();
  kill(pid, sig);
  status = WaitFor(pid);
  report.lines = {"status " + StatusText(status),
                  "ms " + std::to_string((MonotonicUs() - sent) / 1000)};
  return report.Finish();
}

bool ParseInt(const char* text, int64_t& value) {
  std::string_view s = text;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  return ec == std::errc() && end == s.data() + s.size();
}

int Usage() {
  std::fprintf(stderr,
               "usage: probe reference OLD NEW CONFIG EDIT\n"
               "       probe crash OLD NEW CONFIG EDIT SEED RUN_MS KILLS\n"
               "       probe poll PACKAGE\n"
               "       probe signal PACKAGE SIGNAL MOMENT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "poll") {
    return Poll(args[1]);
  }
  if (args.size() == 4 && args[0] == "signal") {
    int64_t sig = 0;
    if (!ParseInt(argv[3], sig) || sig <= 0 || sig >= NSIG) {
      return Usage();
    }
    return Signal(args[1], static_cast<int>(sig), args[3]);
  }
  if (args.size() == 5 && args[0] == "reference") {
    return Reference(args[1], args[2], args[3], args[4]);
  }
  if (args.size() == 8 && args[0] == "crash") {
    CrashArgs a{args[1], args[2], args[3], args[4], ""};
    int64_t seed = 0;
    int64_t kills = 0;
    if (!ParseInt(argv[6], seed) || !ParseInt(argv[7], a.run_ms) ||
        !ParseInt(argv[8], kills) || kills <= 0) {
      return Usage();
    }
    a.seed = static_cast<uint64_t>(seed);
    a.kills = static_cast<int>(kills);
    return Crash(a);
  }
  return Usage();
}
