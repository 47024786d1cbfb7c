#include "system/sandbox_case.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <tuple>
#include <utility>

#include "apputil/fd.h"

extern char** environ;

namespace systest {
namespace {

using apputil::Fd;
using apputil::retry_eintr;

constexpr int kSandboxSetupFailed = 125;
// The sandbox enforces the run's timeout itself; this margin only guards
// against a sandbox that hangs.
constexpr int kHarnessMarginS = 60;

std::string Reason(int err) { return std::strerror(err); }

bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = retry_eintr(
        [&] { return write(fd, data.data() + done, data.size() - done); });
    if (n < 0) {
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

std::optional<std::string> ReadAll(int fd) {
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = retry_eintr([&] { return read(fd, buf, sizeof buf); });
    if (n < 0) {
      return std::nullopt;
    }
    if (n == 0) {
      return data;
    }
    data.append(buf, static_cast<size_t>(n));
  }
}

std::optional<std::string> ReadHostFile(const std::string& path) {
  Fd fd(retry_eintr([&] { return open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd) {
    return std::nullopt;
  }
  return ReadAll(fd.get());
}

int RemoveEntry(const char* path, const struct stat*, int type, FTW*) {
  // Depth-first and physical: links are removed, never followed, and a
  // directory is empty by the time it is reached.
  int rc = (type == FTW_DP) ? rmdir(path) : unlink(path);
  if (rc != 0) {
    std::fprintf(stderr, "sandbox case: remove %s: %s\n", path,
                 Reason(errno).c_str());
  }
  return 0;
}

long long MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Reads both pipes until they close, whichever fills first; gives up at the
// deadline. Returns false on a timeout or a poll failure.
bool Collect(int out_fd, int err_fd, long long deadline_ms, RunResult& r) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_count = 2;
  char buf[65536];
  while (open_count > 0) {
    long long left = deadline_ms - MonotonicMs();
    if (left <= 0) {
      return false;
    }
    int n = retry_eintr(
        [&] { return poll(fds, 2, static_cast<int>(std::min(left, 1000LL))); });
    if (n < 0) {
      return false;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      ssize_t got =
          retry_eintr([&] { return read(fds[i].fd, buf, sizeof buf); });
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
        continue;
      }
      fds[i].fd = -1;
      --open_count;
    }
  }
  return true;
}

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
  argv.insert(argv.end(), {"--", program});
  argv.insert(argv.end(), o.args.begin(), o.args.end());
  return argv;
}

// The caller's environment with PWD naming the run's working directory, as a
// shell that started the program there would set it.
std::vector<std::string> RunEnvironment(const std::string& cwd) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "PWD=", 4) != 0) {
      env.emplace_back(*e);
    }
  }
  env.push_back("PWD=" + cwd);
  return env;
}

std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) {
    out.push_back(s.data());
  }
  out.push_back(nullptr);
  return out;
}

void ListTree(const std::string& root, const std::string& rel,
              std::vector<std::string>& out) {
  DIR* d = opendir((root + rel).c_str());
  if (d == nullptr) {
    return;
  }
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    std::string path = rel + "/" + name;
    out.push_back(path);
    struct stat st {};
    if (lstat((root + path).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      ListTree(root, path, out);
    }
  }
  closedir(d);
}

}  // namespace

std::optional<std::string> SkipReason() {
  if (geteuid() != 0) {
    return "system tests need root: each case mounts an overlay root in "
           "private mount and pid namespaces";
  }
  return std::nullopt;
}

void SandboxTest::SetUp() {
  if (auto reason = SkipReason()) {
    GTEST_SKIP() << *reason;
  }
}

SandboxCase::SandboxCase(std::string app) : app_(std::move(app)) {
  char tmpl[] = "/dev/shm/installapp-case-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    ADD_FAILURE() << "mkdtemp /dev/shm: " << Reason(errno);
    return;
  }
  dir_ = tmpl;
  if (mkdir((dir_ + "/layer").c_str(), 0755) != 0 ||
      chmod((dir_ + "/layer").c_str(), 0755) != 0) {
    ADD_FAILURE() << "mkdir " << dir_ << "/layer: " << Reason(errno);
  }
}

SandboxCase::~SandboxCase() {
  if (dir_.empty()) {
    return;
  }
  nftw(dir_.c_str(), RemoveEntry, 32, FTW_PHYS | FTW_DEPTH | FTW_MOUNT);
}

std::string SandboxCase::PackageDir() const { return "/opt/pkg/" + app_; }

std::string SandboxCase::InstallerPath() const {
  return PackageDir() + "/installapp";
}

std::string SandboxCase::LayerPath(const std::string& path) const {
  return dir_ + "/layer" + path;
}

std::string SandboxCase::UpperPath(const std::string& path) const {
  return dir_ + "/upper" + path;
}

void SandboxCase::MakeParents(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    std::string prefix = path.substr(0, slash);
    std::string layer = LayerPath(prefix);
    struct stat st {};
    if (lstat(layer.c_str(), &st) == 0) {
      continue;
    }
    if (mkdir(layer.c_str(), 0755) != 0) {
      ADD_FAILURE() << "mkdir " << layer << ": " << Reason(errno);
      return;
    }
    // The layer's directory hides the host's in the merged root, so it takes
    // over the host's mode and owner ("/tmp" stays sticky and world-writable).
    struct stat host {};
    if (lstat(prefix.c_str(), &host) == 0 && S_ISDIR(host.st_mode)) {
      std::ignore = lchown(layer.c_str(), host.st_uid, host.st_gid);
      std::ignore = chmod(layer.c_str(), host.st_mode & 07777);
    } else {
      std::ignore = chmod(layer.c_str(), 0755);
    }
  }
}

void SandboxCase::WriteFile(const std::string& path, const std::string& content,
                            mode_t mode) {
  MakeParents(path);
  std::string layer = LayerPath(path);
  Fd fd(retry_eintr([&] {
    return open(layer.c_str(),
                O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  }));
  if (!fd) {
    ADD_FAILURE() << "open " << layer << ": " << Reason(errno);
    return;
  }
  if (!WriteAll(fd.get(), content) || fchmod(fd.get(), mode) != 0) {
    ADD_FAILURE() << "write " << layer << ": " << Reason(errno);
  }
}

void SandboxCase::MakeDir(const std::string& path, mode_t mode) {
  MakeParents(path);
  std::string layer = LayerPath(path);
  if ((mkdir(layer.c_str(), mode) != 0 && errno != EEXIST) ||
      chmod(layer.c_str(), mode) != 0) {
    ADD_FAILURE() << "mkdir " << layer << ": " << Reason(errno);
  }
}

void SandboxCase::MakeLink(const std::string& path, const std::string& target) {
  MakeParents(path);
  std::string layer = LayerPath(path);
  if (symlink(target.c_str(), layer.c_str()) != 0) {
    ADD_FAILURE() << "symlink " << layer << ": " << Reason(errno);
  }
}

void SandboxCase::MakeFifo(const std::string& path, mode_t mode) {
  MakeParents(path);
  std::string layer = LayerPath(path);
  if (mkfifo(layer.c_str(), mode) != 0 || chmod(layer.c_str(), mode) != 0) {
    ADD_FAILURE() << "mkfifo " << layer << ": " << Reason(errno);
  }
}

void SandboxCase::AddInstaller(const std::string& package_dir) {
  auto binary = ReadHostFile(INSTALLAPP_PATH);
  if (!binary) {
    ADD_FAILURE() << "read " << INSTALLAPP_PATH << ": " << Reason(errno);
    return;
  }
  std::string dir = package_dir.empty() ? PackageDir() : package_dir;
  WriteFile(dir + "/installapp", *binary, 0755);
}

RunResult SandboxCase::Run(const RunOptions& options) {
  RunResult r;
  if (dir_.empty() || ran_) {
    ADD_FAILURE() << "a sandbox case runs once, in a case directory";
    return r;
  }
  ran_ = true;
  std::string program =
      options.program.empty() ? InstallerPath() : options.program;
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
    _exit(127);
  }
  out_write = Fd();
  err_write = Fd();

  long long deadline =
      MonotonicMs() + 1000LL * (options.timeout_s + kHarnessMarginS);
  bool collected = Collect(out_read.get(), err_read.get(), deadline, r);
  if (!collected) {
    // Killing the sandbox takes its whole pid namespace with it.
    kill(pid, SIGKILL);
    ADD_FAILURE() << "sandbox did not finish; killed it";
  }
  int status = 0;
  retry_eintr([&] { return waitpid(pid, &status, 0); });
  r.exit = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  if (r.exit == kSandboxSetupFailed) {
    ADD_FAILURE() << "the sandbox could not be set up (exit 125):\n" << r.err;
  }
  return r;
}

std::optional<std::string> SandboxCase::ReadUpper(
    const std::string& path) const {
  std::string upper = UpperPath(path);
  Fd fd(retry_eintr([&] {
    return open(upper.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  }));
  struct stat st {};
  if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  return ReadAll(fd.get());
}

std::optional<struct stat> SandboxCase::StatUpper(
    const std::string& path) const {
  struct stat st {};
  if (lstat(UpperPath(path).c_str(), &st) != 0) {
    return std::nullopt;
  }
  return st;
}

bool SandboxCase::IsWhiteout(const std::string& path) const {
  auto st = StatUpper(path);
  return st && S_ISCHR(st->st_mode) && st->st_rdev == makedev(0, 0);
}

std::vector<std::string> SandboxCase::UpperPaths() const {
  std::vector<std::string> paths;
  ListTree(dir_ + "/upper", "", paths);
  std::sort(paths.begin(), paths.end());
  return paths;
}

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

bool LineMatches(const std::string& line, const std::string& pattern) {
  return std::regex_match(line, std::regex(pattern));
}

}  // namespace systest
