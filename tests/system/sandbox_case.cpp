/*
 * Builds a throw-away directory tree on the host, starts the separate sandbox program on it, and
 * reads back what the run left behind. The calls go in order: the constructor makes the case
 * directory and its layer, the layer helpers fill that layer, Run starts the sandbox, and the
 * upper-layer readers look at the outcome. Path helpers work from open directory descriptors:
 * LayerParent creates what is missing, UpperParent does not. Problems mostly surface as non-fatal
 * gtest failures, so a helper returns early or yields an empty result and the test body goes on.
 * An empty dir_ marks a case whose directory could not be made.
 */
#include "system/sandbox_case.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <tuple>
#include <utility>

#include "apputil/fd.h"
#include "system/host_files.h"
#include "system/sandbox_status.h"

extern char** environ;

namespace systest {
namespace {

using apputil::Fd;
using apputil::retry_eintr;

// The sandbox enforces the run's timeout itself; this margin only guards
// against a sandbox that hangs.
constexpr int kHarnessMarginS = 60;

std::string Reason(int err) { return std::strerror(err); }

// Reads a clock that setting the system time does not move, so a deadline computed from it holds.
// Nanoseconds are cut down to whole milliseconds: 12 s and 345678901 ns give 12345.
long long MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Reads both pipes until they close, whichever fills first; gives up at the
// deadline. Returns false on a timeout or a poll failure.
bool Collect(int out_fd, int err_fd, long long deadline_ms, RunResult& r) {
  // Both pipes are polled together because a writer blocks once a pipe is full: reading stdout to
  // its end first would hang on a program that is stuck filling stderr.
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_count = 2;
  char buf[65536];
  while (open_count > 0) {
    long long left = deadline_ms - MonotonicMs();
    if (left <= 0) {
      return false;
    }
    // Sleeps at most a second at a time, which also keeps the value within poll's int argument.
    // When nothing arrives, n is 0, both revents are 0, and the loop goes round to check the
    // deadline again.
    int n = retry_eintr(
        [&] { return poll(fds, 2, static_cast<int>(std::min(left, 1000LL))); });
    if (n < 0) {
      return false;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      // Any event leads here, not just POLLIN: a closed write end may be reported as a hangup
      // alone. Data still in the pipe is returned first, and a later pass gets the 0 that means
      // end of file.
      ssize_t got =
          retry_eintr([&] { return read(fds[i].fd, buf, sizeof buf); });
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
        continue;
      }
      // End of file or a read error retires this slot. poll skips negative descriptors and sets
      // their revents to 0, so the other pipe can go on alone.
      fds[i].fd = -1;
      --open_count;
    }
  }
  return true;
}

// Options must come before "--", where the sandbox stops parsing its own. With program "/bin/echo"
// and args {"--fuse"} the line ends in "-- /bin/echo --fuse", and the flag reaches echo instead of
// switching on FUSE.
std::vector<std::string> SandboxArgv(const std::string& dir,
                                     const RunOptions& o,
                                     const std::string& program) {
  std::vector<std::string> argv = {SANDBOX_PATH,
                                   "--case",
                                   dir,
                                   "--cwd",
                                   o.cwd,
                                   "--argv0",
                                   o.argv0.empty() ? program : o.argv0,
                                   "--timeout",
                                   std::to_string(o.timeout_s)};
  if (!o.pre.empty()) {
    argv.insert(argv.end(), {"--pre", o.pre});
  }
  if (!o.post.empty()) {
    argv.insert(argv.end(), {"--post", o.post});
  }
  if (o.devpts) {
    argv.push_back("--devpts");
  }
  if (o.fuse) {
    argv.push_back("--fuse");
  }
  argv.insert(argv.end(), {"--", program});
  argv.insert(argv.end(), o.args.begin(), o.args.end());
  return argv;
}

// The caller's environment with PWD naming the run's working directory, as a
// shell that started the program there would set it.
std::vector<std::string> RunEnvironment(const std::string& cwd) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // The "=" is part of the comparison, so a variable such as PWDX stays. Dropping the inherited
    // entry leaves the one added below as the sole PWD.
    if (std::strncmp(*e, "PWD=", 4) != 0) {
      env.emplace_back(*e);
    }
  }
  env.push_back("PWD=" + cwd);
  return env;
}

// The result points into the given strings and ends with the null pointer execve requires. The
// strings must outlive it and stay unchanged while it is in use, which is why Run keeps them in
// named vectors.
std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) {
    out.push_back(s.data());
  }
  out.push_back(nullptr);
  return out;
}

}  // namespace

// Tests the effective user id and nothing else. Other missing needs, such as namespaces or
// overlayfs, show up later as a set-up failure in Run.
std::optional<std::string> SkipReason() {
  if (geteuid() != 0) {
    return "system tests need root: each case mounts an overlay root in "
           "private mount and pid namespaces";
  }
  return std::nullopt;
}

// GTEST_SKIP in SetUp keeps googletest from running the test body, so a fixture that overrides
// SetUp has to call this one and check for the skip before doing more.
void SandboxTest::SetUp() {
  if (auto reason = SkipReason()) {
    GTEST_SKIP() << *reason;
  }
}

SandboxCase::SandboxCase(std::string app) : app_(std::move(app)) {
  char tmpl[] = "/dev/shm/installapp-case-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    ADD_FAILURE() << "mkdtemp /dev/shm: " << Reason(errno);
    // dir_ stays empty here, which makes Run refuse to start and the destructor return at once.
    return;
  }
  dir_ = tmpl;
  // mkdir's mode is reduced by the caller's umask; the chmod makes it exactly 0755 whatever the
  // umask is.
  if (mkdir((dir_ + "/layer").c_str(), 0755) != 0 ||
      chmod((dir_ + "/layer").c_str(), 0755) != 0) {
    ADD_FAILURE() << "mkdir " << dir_ << "/layer: " << Reason(errno);
  }
}

SandboxCase::~SandboxCase() {
  if (dir_.empty()) {
    return;
  }
  // The tree is removed by name from its parent's descriptor, so "/dev/shm/x" is split into
  // "/dev/shm" and "x". Leftovers are reported on stderr and do not fail the test.
  const auto slash = dir_.rfind('/');
  const std::string parent = dir_.substr(0, slash);
  Fd parent_fd = OpenDirs(parent, "", Create::no);
  if (!parent_fd) {
    std::fprintf(stderr, "sandbox case: open %s: %s\n", parent.c_str(),
                 Reason(errno).c_str());
    return;
  }
  for (const std::string& failure :
       RemoveTreeAt(parent_fd.get(), dir_.substr(slash + 1))) {
    std::fprintf(stderr, "sandbox case: remove %s/%s\n", parent.c_str(),
                 failure.c_str());
  }
}

std::string SandboxCase::PackageDir() const { return "/opt/pkg/" + app_; }

std::string SandboxCase::InstallerPath() const {
  return PackageDir() + "/installapp";
}

std::pair<Fd, std::string> SandboxCase::LayerParent(const std::string& path) {
  auto [dir, name] = SplitPath(path);
  Fd parent = OpenDirs(dir_ + "/layer", "", Create::no);
  std::string host;  // the path of the element reached, inside the sandbox
  // Walks dir element by element, skipping empty ones. For "/a/b" the starts are 0 (empty
  // element), 1 ("a") and 3 ("b"); the next start, 5, lies past the end and stops the loop. A
  // failed open stops it too and hands the invalid Fd to the caller.
  for (size_t start = 0; parent && start < dir.size();) {
    const size_t slash = std::min(dir.find('/', start), dir.size());
    const std::string element = dir.substr(start, slash - start);
    start = slash + 1;
    if (element.empty()) {
      continue;
    }
    host += "/" + element;
    const char* e = element.c_str();
    struct stat st {};
    // Just the elements created here get the host's mode and owner. One that is already in the
    // layer, perhaps from MakeDir with a mode of its own, is left as it is.
    if (fstatat(parent.get(), e, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (mkdirat(parent.get(), e, 0755) != 0) {
        ADD_FAILURE() << "mkdir " << dir_ << "/layer" << host << ": "
                      << Reason(errno);
        return {Fd(), name};
      }
      // The layer's directory hides the host's in the merged root, so it
      // takes over the host's mode and owner ("/tmp" stays sticky and
      // world-writable).
      struct stat host_st {};
      // This process runs outside the sandbox, so host names the real directory. If the host has
      // nothing there, or a link or a file, the new directory gets plain 0755.
      if (lstat(host.c_str(), &host_st) == 0 && S_ISDIR(host_st.st_mode)) {
        std::ignore = fchownat(parent.get(), e, host_st.st_uid,
                               host_st.st_gid, AT_SYMLINK_NOFOLLOW);
        // The mask drops the file type and keeps the sticky and set-id bits: 041777 for "/tmp"
        // becomes 01777.
        std::ignore = fchmodat(parent.get(), e, host_st.st_mode & 07777, 0);
      } else {
        std::ignore = fchmodat(parent.get(), e, 0755, 0);
      }
    }
    parent = OpenDirAt(parent.get(), element);
    if (!parent) {
      ADD_FAILURE() << "open " << dir_ << "/layer" << host << ": "
                    << Reason(errno);
    }
  }
  return {std::move(parent), name};
}

std::pair<Fd, std::string> SandboxCase::UpperParent(
    const std::string& path) const {
  // An empty last element becomes ".", so a path that names the root itself resolves to the upper
  // directory.
  auto [dir, name] = SplitPath(path);
  return {OpenDirs(dir_ + "/upper", dir, Create::no),
          name.empty() ? "." : name};
}

void SandboxCase::WriteFile(const std::string& path, const std::string& content,
                            mode_t mode) {
  auto [parent, name] = LayerParent(path);
  if (!parent) {
    return;
  }
  // An existing file is truncated and rewritten, but O_NOFOLLOW makes the open fail when the last
  // element is a link.
  Fd fd(retry_eintr([&] {
    return openat(parent.get(), name.c_str(),
                  O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  }));
  if (!fd) {
    ADD_FAILURE() << "open " << dir_ << "/layer" << path << ": "
                  << Reason(errno);
    return;
  }
  // The mode given to openat is cut by the umask and ignored for a file that already exists, so
  // fchmod sets it: 0777 under umask 022 would otherwise end up as 0755.
  if (!WriteAll(fd.get(), content) || fchmod(fd.get(), mode) != 0) {
    ADD_FAILURE() << "write " << dir_ << "/layer" << path << ": "
                  << Reason(errno);
  }
}

// An existing directory is accepted and given the new mode, so a parent that an earlier helper
// created can be adjusted afterwards. An invalid parent is passed over silently because
// LayerParent reports its own failures.
void SandboxCase::MakeDir(const std::string& path, mode_t mode) {
  auto [parent, name] = LayerParent(path);
  if (parent && ((mkdirat(parent.get(), name.c_str(), mode) != 0 &&
                  errno != EEXIST) ||
                 fchmodat(parent.get(), name.c_str(), mode, 0) != 0)) {
    ADD_FAILURE() << "mkdir " << dir_ << "/layer" << path << ": "
                  << Reason(errno);
  }
}

// Unlike WriteFile and MakeDir, this does not accept an existing entry: symlinkat fails with
// EEXIST and so does the test.
void SandboxCase::MakeLink(const std::string& path, const std::string& target) {
  auto [parent, name] = LayerParent(path);
  if (parent && symlinkat(target.c_str(), parent.get(), name.c_str()) != 0) {
    ADD_FAILURE() << "symlink " << dir_ << "/layer" << path << ": "
                  << Reason(errno);
  }
}

void SandboxCase::MakeFifo(const std::string& path, mode_t mode) {
  auto [parent, name] = LayerParent(path);
  if (parent && (mkfifoat(parent.get(), name.c_str(), mode) != 0 ||
                 fchmodat(parent.get(), name.c_str(), mode, 0) != 0)) {
    ADD_FAILURE() << "mkfifo " << dir_ << "/layer" << path << ": "
                  << Reason(errno);
  }
}

void SandboxCase::AddInstaller(const std::string& package_dir) {
  auto binary = ReadFile(INSTALLAPP_PATH);
  if (!binary) {
    ADD_FAILURE() << "read " << INSTALLAPP_PATH << ": " << Reason(errno);
    return;
  }
  std::string dir = package_dir.empty() ? PackageDir() : package_dir;
  WriteFile(dir + "/installapp", *binary, 0755);
}

void SandboxCase::AddAppctl(const std::string& path) {
  auto binary = ReadFile(APPCTL_PATH);
  if (!binary) {
    ADD_FAILURE() << "read " << APPCTL_PATH << ": " << Reason(errno);
    return;
  }
  WriteFile(path, *binary, 0755);
}

RunResult SandboxCase::Run(const RunOptions& options) {
  RunResult r;
  // The sandbox refuses an upper directory that is not empty, so a second run could not start from
  // a fresh state. ran_ is set before anything is launched, which means a failed attempt uses up
  // the case as well.
  if (dir_.empty() || ran_) {
    ADD_FAILURE() << "a sandbox case runs once, in a case directory";
    return r;
  }
  ran_ = true;
  std::string program =
      options.program.empty() ? InstallerPath() : options.program;
  // All strings and pointer arrays are built before the fork, leaving the child with a few plain
  // system calls and no allocation.
  std::vector<std::string> args = SandboxArgv(dir_, options, program);
  std::vector<std::string> env = RunEnvironment(options.cwd);
  std::vector<char*> argv_c = CStrings(args);
  std::vector<char*> env_c = CStrings(env);

  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << Reason(errno);
    return r;
  }
  Fd out_read(out_pipe[0]);
  Fd out_write(out_pipe[1]);
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << Reason(errno);
    return r;
  }
  Fd err_read(err_pipe[0]);
  Fd err_write(err_pipe[1]);
  int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  Fd null_in(null_fd);

  pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << Reason(errno);
    return r;
  }
  if (pid == 0) {
    // dup2 clears close-on-exec on the copies, and only on them.
    if (dup2(null_in.get(), 0) < 0 || dup2(out_write.get(), 1) < 0 ||
        dup2(err_write.get(), 2) < 0) {
      _exit(127);
    }
    // A fixed mask so that the modes the installer creates do not depend on
    // the shell that started the tests.
    umask(022);
    execve(SANDBOX_PATH, argv_c.data(), env_c.data());
    // Reached when execve fails. _exit skips the exit handlers and stdio buffers the child
    // inherited from the test process.
    _exit(127);
  }
  // The parent has to give up its write ends before reading. While it held them the pipes would
  // never reach end of file, and Collect would wait until the deadline.
  out_write = Fd();
  err_write = Fd();

  // The default timeout of 120 s puts the deadline 180 s from now, so the sandbox's own timeout,
  // status 124, normally comes first. That status is not a failure here; the test has to check
  // r.exit.
  long long deadline =
      MonotonicMs() + 1000LL * (options.timeout_s + kHarnessMarginS);
  bool collected = Collect(out_read.get(), err_read.get(), deadline, r);
  if (!collected) {
    // Killing the sandbox takes its whole pid namespace with it.
    kill(pid, SIGKILL);
    ADD_FAILURE() << "sandbox did not finish; killed it";
  }
  int status = 0;
  // Runs after a kill as well, so the child is reaped on both paths.
  retry_eintr([&] { return waitpid(pid, &status, 0); });
  // Uses the sandbox's own encoding: a sandbox killed by SIGKILL (9) gives 137, the same number it
  // returns for a program that died that way.
  r.exit = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  // A program that itself exits with this status is treated as a set-up failure too, so tests
  // cannot use it as an expected result.
  if (r.exit == kSandboxSetupFailed) {
    ADD_FAILURE() << "the sandbox could not be set up (exit 125):\n" << r.err;
  }
  return r;
}

std::optional<std::string> SandboxCase::ReadUpper(
    const std::string& path) const {
  auto [parent, name] = UpperParent(path);
  return parent ? ReadRegularAt(parent.get(), name) : std::nullopt;
}

std::optional<std::string> SandboxCase::ReadUpperLink(
    const std::string& path) const {
  auto [parent, name] = UpperParent(path);
  return parent ? ReadLinkAt(parent.get(), name) : std::nullopt;
}

std::optional<struct stat> SandboxCase::StatUpper(
    const std::string& path) const {
  auto [parent, name] = UpperParent(path);
  struct stat st {};
  if (!parent ||
      fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::nullopt;
  }
  return st;
}

bool SandboxCase::IsWhiteout(const std::string& path) const {
  auto st = StatUpper(path);
  // overlayfs records a removal as a character device with number 0/0. When a whole directory "/a"
  // was removed, the mark sits on "/a" alone, so asking for "/a/b" gives false.
  return st && S_ISCHR(st->st_mode) && st->st_rdev == makedev(0, 0);
}

void SandboxCase::VisitUpper(
    const std::function<void(const std::string&, const struct stat&)>& visit)
    const {
  Fd upper = OpenDirs(dir_ + "/upper", "", Create::no);
  if (!upper) {
    return;
  }
  for (const std::string& failure : WalkTree(upper.get(), visit)) {
    ADD_FAILURE() << "list " << dir_ << "/upper" << failure;
  }
}

// Whiteouts are listed along with files and directories, so a path in the result may be one the
// run removed; IsWhiteout tells them apart. Sorting makes the result independent of directory
// order.
std::vector<std::string> SandboxCase::UpperPaths() const {
  std::vector<std::string> paths;
  VisitUpper([&](const std::string& path, const struct stat&) {
    paths.push_back(path);
  });
  std::sort(paths.begin(), paths.end());
  return paths;
}

// Empty lines in the middle are kept and a final "\n" adds none: "a\n\nb" gives "a", "" and "b",
// "a\n" gives just "a", and empty text gives no lines.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// The pattern is compiled on each call, and a malformed one throws std::regex_error. Literal dots
// or brackets in the expected text need escaping.
bool LineMatches(const std::string& line, const std::string& pattern) {
  return std::regex_match(line, std::regex(pattern));
}

}  // namespace systest
