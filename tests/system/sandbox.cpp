// sandbox: runs one program inside a throw-away root. The root is an overlay
// of the case's own files (DIR/layer) over the host's "/", whose writes land
// in DIR/upper; the program sees a fresh /proc of its own pid namespace and a
// minimal /dev, and the host's root is unreachable from inside.
//
//   sandbox --case DIR [--cwd DIR] [--argv0 STR] [--timeout SECONDS]
//           [--pre SCRIPT] [--post SCRIPT] [--changes FILE] [--devpts]
//           [--fuse] -- PROGRAM [ARGS]
//
// --devpts gives the sandbox pseudo-terminals of its own: a private devpts
// instance at /dev/pts, with /dev/ptmx leading to its multiplexer, so that a
// terminal program (tmux, say) runs inside without reaching the host's
// terminals.
//
// --fuse gives it the host's /dev/fuse, for a file system served from inside:
// its mounts go with the sandbox's mount namespace, its server with the pid
// namespace.
//
// Exit status: the program's; 128+N when it died of signal N; 124 when the
// timeout ran out; 125 when the sandbox could not be set up (the program was
// then never started) or, after the run, the changes could not be listed.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "apputil/fd.h"
#include "system/host_files.h"
#include "system/sandbox_status.h"

namespace {

using apputil::Fd;
using apputil::retry_eintr;

constexpr int kSetupFailed = systest::kSandboxSetupFailed;
constexpr int kTimedOut = systest::kSandboxTimedOut;

struct Options {
  std::string case_dir;
  std::string cwd = "/";
  std::string argv0;
  std::string pre;
  std::string post;
  std::string changes;
  long timeout = 120;
  bool devpts = false;
  bool fuse = false;
  std::vector<std::string> command;
};

// Set by the outer process once init has ended: a failure after that comes
// from listing the changes, and the program may have run.
bool init_ended = false;

// Every set-up failure ends here: the step and its reason, then one line on
// what the sandbox needs and what its status means.
[[noreturn]] void fail_text(const std::string& step, const std::string& why) {
  std::fprintf(stderr, "sandbox: %s: %s\n", step.c_str(), why.c_str());
  std::fputs(init_ended
                 ? "sandbox: status 125: the changes could not be listed "
                   "after the run\n"
                 : "sandbox: needs root, mount and pid namespaces (unshare), "
                   "overlayfs and a tmpfs at /dev/shm; status 125: the "
                   "program was never started\n",
             stderr);
  _exit(kSetupFailed);
}

[[noreturn]] void fail(const std::string& step, int err) {
  fail_text(step, std::strerror(err));
}

[[noreturn]] void usage(const std::string& why) {
  fail_text("usage", why +
                         "\nsandbox --case DIR [--cwd DIR] [--argv0 STR] "
                         "[--timeout SECONDS] [--pre SCRIPT] [--post SCRIPT] "
                         "[--changes FILE] [--devpts] [--fuse] -- PROGRAM "
                         "[ARGS...]");
}

Options parse(int argc, char** argv) {
  Options o;
  int i = 1;
  for (; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--") {
      ++i;
      break;
    }
    if (flag == "--devpts") {
      o.devpts = true;
      continue;
    }
    if (flag == "--fuse") {
      o.fuse = true;
      continue;
    }
    if (i + 1 >= argc) {
      usage("missing value or unknown option " + flag);
    }
    std::string value = argv[++i];
    if (flag == "--case") {
      o.case_dir = value;
    } else if (flag == "--cwd") {
      o.cwd = value;
    } else if (flag == "--argv0") {
      o.argv0 = value;
    } else if (flag == "--pre") {
      o.pre = value;
    } else if (flag == "--post") {
      o.post = value;
    } else if (flag == "--changes") {
      o.changes = value;
    } else if (flag == "--timeout") {
      char* end = nullptr;
      o.timeout = std::strtol(value.c_str(), &end, 10);
      if (end == value.c_str() || *end != '\0' || o.timeout <= 0) {
        usage("bad --timeout " + value);
      }
    } else {
      usage("unknown option " + flag);
    }
  }
  for (; i < argc; ++i) {
    o.command.emplace_back(argv[i]);
  }
  if (o.case_dir.empty() || o.command.empty()) {
    usage("--case DIR and a PROGRAM are required");
  }
  if (o.argv0.empty()) {
    o.argv0 = o.command[0];
  }
  return o;
}

bool is_empty_dir(const std::string& path) {
  DIR* d = opendir(path.c_str());
  if (d == nullptr) {
    return false;
  }
  int entries = 0;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      ++entries;
    }
  }
  closedir(d);
  return entries == 0;
}

// Checks the case directory and creates upper, work and merged in it.
void prepare_case(Options& o) {
  char* real = realpath(o.case_dir.c_str(), nullptr);
  if (real == nullptr) {
    fail("case " + o.case_dir, errno);
  }
  o.case_dir = real;
  std::free(real);
  // The paths go into the overlay's option string, which these would split.
  if (o.case_dir.find_first_of(",:\\") != std::string::npos) {
    fail_text("case " + o.case_dir, "path holds ',', ':' or '\\'");
  }
  struct stat root_st {};
  struct stat case_st {};
  if (stat("/", &root_st) != 0 || stat(o.case_dir.c_str(), &case_st) != 0) {
    fail("stat case " + o.case_dir, errno);
  }
  // overlayfs refuses an upper layer that lies inside one of its lower ones.
  if (root_st.st_dev == case_st.st_dev) {
    fail_text("case " + o.case_dir,
              "lies on the root file system; keep it on a tmpfs such as "
              "/dev/shm");
  }
  struct stat layer_st {};
  if (stat((o.case_dir + "/layer").c_str(), &layer_st) != 0) {
    fail("layer " + o.case_dir + "/layer", errno);
  }
  if (!S_ISDIR(layer_st.st_mode)) {
    fail("layer " + o.case_dir + "/layer", ENOTDIR);
  }
  for (const char* name : {"upper", "work", "merged"}) {
    std::string path = o.case_dir + "/" + name;
    if (mkdir(path.c_str(), 0755) == 0) {
      continue;
    }
    if (errno != EEXIST || !is_empty_dir(path)) {
      fail("mkdir " + path, errno == EEXIST ? ENOTEMPTY : errno);
    }
  }
}

void make_node(const std::string& path) {
  int fd = retry_eintr(
      [&] { return open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666); });
  if (fd < 0) {
    fail("create " + path, errno);
  }
  close(fd);
}

// A devpts instance of the sandbox's own at dev/pts (newinstance: the
// host's terminals stay out of sight), its multiplexer open to every user
// as the host's /dev/ptmx is, and dev/ptmx leading to it.
void mount_devpts(const std::string& dev) {
  const std::string pts = dev + "/pts";
  if (mkdir(pts.c_str(), 0755) != 0) {
    fail("mkdir " + pts, errno);
  }
  if (mount("devpts", pts.c_str(), "devpts", MS_NOSUID | MS_NOEXEC,
            "newinstance,ptmxmode=0666,mode=0620") != 0) {
    fail("mount " + pts, errno);
  }
  if (symlink("pts/ptmx", (dev + "/ptmx").c_str()) != 0) {
    fail("symlink " + dev + "/ptmx", errno);
  }
}

// Mounts the overlay, /proc and /dev, then makes the overlay the root.
void enter_root(const Options& o) {
  const std::string merged = o.case_dir + "/merged";
  // A nested mount namespace: pivot_root moves the root of every process of
  // its namespace, and the outer sandbox process must keep the host's view
  // to list the changes afterwards.
  if (unshare(CLONE_NEWNS) != 0) {
    fail("unshare", errno);
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    fail("make mounts private", errno);
  }
  std::string opts = "lowerdir=" + o.case_dir +
                     "/layer:/,upperdir=" + o.case_dir +
                     "/upper,workdir=" + o.case_dir + "/work";
  if (mount("overlay", merged.c_str(), "overlay", 0, opts.c_str()) != 0) {
    fail("mount overlay " + merged, errno);
  }
  if (mount("proc", (merged + "/proc").c_str(), "proc",
            MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    fail("mount " + merged + "/proc", errno);
  }
  const std::string dev = merged + "/dev";
  if (mount("tmpfs", dev.c_str(), "tmpfs", MS_NOSUID | MS_NOEXEC,
            "mode=0755,size=1m") != 0) {
    fail("mount " + dev, errno);
  }
  std::vector<const char*> nodes = {"null", "zero", "full", "random",
                                    "urandom"};
  if (o.fuse) {
    nodes.push_back("fuse");
  }
  for (const char* name : nodes) {
    std::string target = dev + "/" + name;
    make_node(target);
    std::string source = std::string("/dev/") + name;
    if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      fail("bind " + source, errno);
    }
  }
  const std::pair<const char*, const char*> links[] = {
      {"fd", "/proc/self/fd"},
      {"stdin", "/proc/self/fd/0"},
      {"stdout", "/proc/self/fd/1"},
      {"stderr", "/proc/self/fd/2"}};
  for (const auto& [name, text] : links) {
    if (symlink(text, (dev + "/" + name).c_str()) != 0) {
      fail("symlink " + dev + "/" + name, errno);
    }
  }
  if (o.devpts) {
    mount_devpts(dev);
  }
  if (chdir(merged.c_str()) != 0) {
    fail("chdir " + merged, errno);
  }
  // Stacking the old root on the new one and detaching it leaves no
  // directory behind in the upper layer.
  if (syscall(SYS_pivot_root, ".", ".") != 0) {
    fail("pivot_root", errno);
  }
  if (umount2(".", MNT_DETACH) != 0) {
    fail("detach old root", errno);
  }
  if (chdir("/") != 0) {
    fail("chdir /", errno);
  }
}

// Waits for pid, reaping every other child on the way: this process is the
// namespace's init, so orphans of the program come to it.
int reap_until(pid_t pid) {
  for (;;) {
    int status = 0;
    pid_t r = retry_eintr([&] { return waitpid(-1, &status, 0); });
    if (r == pid) {
      return status;
    }
    if (r < 0) {
      return W_EXITCODE(kSetupFailed, 0);
    }
  }
}

void null_stdio(int last_fd) {
  int fd = open("/dev/null", O_RDWR);
  if (fd < 0) {
    _exit(127);
  }
  for (int i = 0; i <= last_fd; ++i) {
    dup2(fd, i);
  }
  if (fd > last_fd) {
    close(fd);
  }
}

// Runs "/bin/sh -c script" with cwd "/" and all of stdio on /dev/null.
// Returns its wait status.
int run_script(const std::string& script) {
  pid_t pid = fork();
  if (pid < 0) {
    return W_EXITCODE(kSetupFailed, 0);
  }
  if (pid == 0) {
    if (chdir("/") != 0) {
      _exit(127);
    }
    null_stdio(2);
    execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return reap_until(pid);
}

int exit_code(int status) {
  if (WIFSIGNALED(status)) {
    return 128 + WTERMSIG(status);
  }
  return WEXITSTATUS(status);
}

// Starts the program; a failed exec is a set-up failure, reported through a
// close-on-exec pipe that stays empty when the exec succeeds.
pid_t start_program(const Options& o) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    fail("pipe", errno);
  }
  pid_t pid = fork();
  if (pid < 0) {
    fail("fork", errno);
  }
  if (pid == 0) {
    close(report[0]);
    null_stdio(0);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(o.argv0.c_str()));
    for (size_t i = 1; i < o.command.size(); ++i) {
      argv.push_back(const_cast<char*>(o.command[i].c_str()));
    }
    argv.push_back(nullptr);
    execvp(o.command[0].c_str(), argv.data());
    int err = errno;
    std::ignore = write(report[1], &err, sizeof err);
    _exit(127);
  }
  close(report[1]);
  int err = 0;
  ssize_t n = retry_eintr([&] { return read(report[0], &err, sizeof err); });
  close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err)) {
    reap_until(pid);
    fail("exec " + o.command[0], err);
  }
  return pid;
}

[[noreturn]] void init_main(const Options& o) {
  // When the outer process dies (killed by a test runner, say), the whole
  // namespace goes with this init.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  enter_root(o);
  if (!o.pre.empty()) {
    int status = run_script(o.pre);
    if (status != 0) {
      fail_text("pre", "script failed with status " +
                           std::to_string(exit_code(status)));
    }
  }
  if (chdir(o.cwd.c_str()) != 0) {
    fail("chdir " + o.cwd, errno);
  }
  pid_t program = start_program(o);
  int status = reap_until(program);
  if (!o.post.empty()) {
    int post = run_script(o.post);
    if (post != 0) {
      std::fprintf(stderr, "sandbox: post: script failed with status %d\n",
                   exit_code(post));
    }
  }
  _exit(exit_code(status));
}

struct Change {
  std::string path;
  char kind;
};

bool in_lower(const Options& o, const std::string& path) {
  struct stat st {};
  return lstat((o.case_dir + "/layer" + path).c_str(), &st) == 0 ||
         lstat(path.c_str(), &st) == 0;
}

// Lists what the run changed, one "KIND PATH" line a path, sorted: D for a
// path the run removed, M for one it changed, A for one it added; a
// directory's path ends in "/".
void write_changes(const Options& o) {
  const std::string upper = o.case_dir + "/upper";
  Fd upper_fd = systest::OpenDirs(upper, "", systest::Create::no);
  if (!upper_fd) {
    fail("open " + upper, errno);
  }
  std::vector<Change> changes;
  std::vector<std::string> failures = systest::WalkTree(
      upper_fd.get(), [&](const std::string& path, const struct stat& st) {
        if (S_ISCHR(st.st_mode) && st.st_rdev == makedev(0, 0)) {
          changes.push_back({path, 'D'});
          return;
        }
        char kind = in_lower(o, path) ? 'M' : 'A';
        changes.push_back({S_ISDIR(st.st_mode) ? path + "/" : path, kind});
      });
  if (!failures.empty()) {
    fail_text("list " + upper, failures.front());
  }
  std::sort(changes.begin(), changes.end(),
            [](const Change& a, const Change& b) { return a.path < b.path; });
  std::string text;
  for (const Change& c : changes) {
    text += std::string(1, c.kind) + " " + c.path + "\n";
  }
  Fd fd(retry_eintr([&] {
    return open(o.changes.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                0644);
  }));
  if (!fd) {
    fail("open " + o.changes, errno);
  }
  if (!systest::WriteAll(fd.get(), text)) {
    fail("write " + o.changes, errno);
  }
  if (close(fd.release()) != 0) {
    fail("close " + o.changes, errno);
  }
}

// Waits for init until the deadline; then kills it, which ends every
// process of its pid namespace. Returns init's wait status, or -1 on timeout.
int wait_init(pid_t init, long timeout) {
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += timeout;
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  for (;;) {
    int status = 0;
    pid_t r = retry_eintr([&] { return waitpid(init, &status, WNOHANG); });
    if (r == init) {
      return status;
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long left_ns = (deadline.tv_sec - now.tv_sec) * 1000000000LL +
                        (deadline.tv_nsec - now.tv_nsec);
    if (r < 0 || left_ns <= 0) {
      kill(init, SIGKILL);
      retry_eintr([&] { return waitpid(init, &status, 0); });
      return -1;
    }
    timespec wait{static_cast<time_t>(left_ns / 1000000000LL),
                  static_cast<long>(left_ns % 1000000000LL)};
    sigtimedwait(&chld, nullptr, &wait);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  if (geteuid() != 0) {
    fail_text("start", "not running as root");
  }
  prepare_case(o);
  if (unshare(CLONE_NEWNS | CLONE_NEWPID) != 0) {
    if (errno == EPERM) {
      fail_text("unshare",
                "operation not permitted: needs root with "
                "CAP_SYS_ADMIN, outside a restricted container");
    }
    fail("unshare", errno);
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    fail("make mounts private", errno);
  }
  // SIGCHLD stays blocked here so that sigtimedwait sees every child exit;
  // init restores the mask before anything else runs.
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  sigprocmask(SIG_BLOCK, &chld, nullptr);
  pid_t init = fork();
  if (init < 0) {
    fail("fork", errno);
  }
  if (init == 0) {
    init_main(o);
  }
  int status = wait_init(init, o.timeout);
  init_ended = true;
  if (!o.changes.empty()) {
    write_changes(o);
  }
  if (status == -1) {
    std::fprintf(stderr, "sandbox: timeout: still running after %ld s\n",
                 o.timeout);
    return kTimedOut;
  }
  return exit_code(status);
}
