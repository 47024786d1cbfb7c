#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "apputil/apputil.h"

extern char** environ;

namespace apputil {

namespace {

using Clock = std::chrono::steady_clock;

// How often the runner looks whether the program has exited while its
// output channels are still open.
constexpr int kTickMillis = 100;

struct Pipe {
  Fd read;
  Fd write;
};

// Moves fd above the standard descriptors, so that the child's dup2 onto 0,
// 1 and 2 never lands on one of the pipe ends themselves.
Fd AboveStandard(Fd fd) {
  if (fd.get() > STDERR_FILENO) {
    return fd;
  }
  return Fd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
}

Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return LastError("pipe", "");
  }
  Pipe p{Fd(fds[0]), Fd(fds[1])};
  p.read = AboveStandard(std::move(p.read));
  p.write = AboveStandard(std::move(p.write));
  if (!p.read || !p.write) {
    return LastError("fcntl", "");
  }
  return p;
}

class SpawnActions {
 public:
  SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (ok_) {
      ::posix_spawn_file_actions_destroy(&actions_);
    }
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;

  // Null device on standard input, out and err on standard output and error,
  // cwd (when not empty) as the working directory.
  int Set(int out, int err, const std::string& cwd) {
    if (!ok_) {
      return ENOMEM;
    }
    int rc = ::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO,
                                                "/dev/null", O_RDONLY, 0);
    if (rc == 0 && !cwd.empty()) {
      rc = ::posix_spawn_file_actions_addchdir_np(&actions_, cwd.c_str());
    }
    if (rc == 0) {
      rc = ::posix_spawn_file_actions_adddup2(&actions_, out, STDOUT_FILENO);
    }
    if (rc == 0) {
      rc = ::posix_spawn_file_actions_adddup2(&actions_, err, STDERR_FILENO);
    }
    return rc;
  }

  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
};

enum class Group { inherited, own };

// Spawn attributes that give the program the default reaction to a closed
// pipe, whatever the caller chose for itself, and a process group of its own
// when asked.
class SpawnAttributes {
 public:
  explicit SpawnAttributes(Group group) {
    ok_ = ::posix_spawnattr_init(&attr_) == 0;
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    short flags = POSIX_SPAWN_SETSIGDEF;
    if (group == Group::own) {
      flags |= POSIX_SPAWN_SETPGROUP;
      ok_ = ok_ && ::posix_spawnattr_setpgroup(&attr_, 0) == 0;
    }
    ok_ = ok_ && ::posix_spawnattr_setsigdefault(&attr_, &defaults) == 0 &&
          ::posix_spawnattr_setflags(&attr_, flags) == 0;
  }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  // Null when the attributes could not be set up: the defaults then apply.
  const posix_spawnattr_t* get() const { return ok_ ? &attr_ : nullptr; }

 private:
  posix_spawnattr_t attr_;
  bool ok_ = false;
};

// Reads what is there on fd and appends it to sink; a sink with a limit keeps
// only its last limit bytes. Returns false once the channel is finished (end
// of file or a read failure).
bool Drain(int fd, std::string& sink, size_t limit) {
  std::array<char, 64 * 1024> buf;
  ssize_t n = retry_eintr([&] { return ::read(fd, buf.data(), buf.size()); });
  if (n > 0) {
    sink.append(buf.data(), static_cast<size_t>(n));
    if (sink.size() > limit) {
      sink.erase(0, sink.size() - limit);
    }
    return true;
  }
  return n < 0 && errno == EAGAIN;
}

int MillisLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Sends the program's process group the signal pass_on gives, once.
class PassOn {
 public:
  PassOn(pid_t pid, int (*pass_on)()) : pid_(pid), pass_on_(pass_on) {}
  // Whether a signal may still come to pass on.
  bool Waiting() const { return pass_on_ != nullptr; }
  void Check() {
    if (pass_on_ == nullptr) {
      return;
    }
    if (int sig = pass_on_(); sig != 0) {
      // The whole group: a hook's shell and what it runs in the foreground.
      std::ignore = ::kill(-pid_, sig);
      pass_on_ = nullptr;
    }
  }

 private:
  pid_t pid_;
  int (*pass_on_)();
};

// Collects the output channels until both are closed, or until kGraceMillis
// after the program's exit, checking for the exit (and for a signal to pass
// on) every tick. Returns whether the program has been reaped (its wait
// status is then in result).
bool Collect(pid_t pid, Fd out, Fd err, CommandResult& result,
             PassOn& pass_on) {
  bool exited = false;
  Clock::time_point deadline{};
  while (out || err) {
    pass_on.Check();
    int timeout = kTickMillis;
    if (exited) {
      timeout = std::min(timeout, MillisLeft(deadline));
      if (timeout == 0) {
        break;
      }
    }
    std::array<pollfd, 2> fds{};
    nfds_t n = 0;
    if (out) {
      fds[n++] = pollfd{out.get(), POLLIN, 0};
    }
    if (err) {
      fds[n++] = pollfd{err.get(), POLLIN, 0};
    }
    int ready = ::poll(fds.data(), n, timeout);
    if (ready < 0 && errno != EINTR) {
      break;
    }
    for (nfds_t i = 0; ready > 0 && i < n; ++i) {
      if (fds[i].revents == 0) {
        continue;
      }
      bool is_out = out && fds[i].fd == out.get();
      bool open = is_out ? Drain(fds[i].fd, result.out, result.out.max_size())
                         : Drain(fds[i].fd, result.err, kErrTail);
      if (!open) {
        std::ignore = (is_out ? out : err).close();
      }
    }
    if (!exited) {
      int status = 0;
      pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) {
        result.status = status;
      }
      // ECHILD: someone else reaped it; either way it is gone.
      if (done == pid || (done < 0 && errno != EINTR)) {
        exited = true;
        deadline = Clock::now() + std::chrono::milliseconds(kGraceMillis);
      }
    }
  }
  return exited;
}

// Waits for the program's exit; while a signal may still come to pass on,
// it looks every tick instead of blocking.
void Reap(pid_t pid, PassOn& pass_on, CommandResult& result) {
  int status = 0;
  for (;;) {
    pass_on.Check();
    pid_t done = ::waitpid(pid, &status, pass_on.Waiting() ? WNOHANG : 0);
    if (done == pid) {
      result.status = status;
      return;
    }
    if (done < 0 && errno != EINTR) {
      return;
    }
    if (done == 0) {
      const struct timespec tick {
        0, kTickMillis * 1'000'000L
      };
      ::nanosleep(&tick, nullptr);
    }
  }
}

}  // namespace

CommandResult RunCommand(const std::vector<std::string>& argv,
                         const CommandOptions& options) {
  CommandResult result;
  if (argv.empty()) {
    result.error = SysError{EINVAL, "spawn", ""};
    return result;
  }
  // An argument cannot carry a NUL byte into a program; cut short it would
  // name something else (a kill-list entry "a\0b" naming the program a).
  for (const std::string& a : argv) {
    if (a.find('\0') != std::string::npos) {
      result.error = SysError{EINVAL, "spawn", argv[0]};
      return result;
    }
  }
  Result<Pipe> out = MakePipe();
  if (!out) {
    result.error = out.error();
    return result;
  }
  Result<Pipe> err = MakePipe();
  if (!err) {
    result.error = err.error();
    return result;
  }
  SpawnActions actions;
  int rc = actions.Set(out->write.get(), err->write.get(), options.cwd);
  if (rc != 0) {
    result.error = SysError{rc, "spawn", argv[0]};
    return result;
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);

  pid_t pid = -1;
  bool searched = argv[0].find('/') == std::string::npos;
  SpawnAttributes attributes(options.pass_on != nullptr ? Group::own
                                                        : Group::inherited);
  rc = searched ? ::posix_spawnp(&pid, args[0], actions.get(), attributes.get(),
                                 args.data(), environ)
                : ::posix_spawn(&pid, args[0], actions.get(), attributes.get(),
                                args.data(), environ);
  // Only the child may hold the write ends, so that the channels reach end
  // of file when it and its descendants are done with them.
  std::ignore = out->write.close();
  std::ignore = err->write.close();
  if (rc != 0) {
    result.error = SysError{rc, "spawn", argv[0]};
    return result;
  }

  PassOn pass_on(pid, options.pass_on);
  if (!Collect(pid, std::move(out->read), std::move(err->read), result,
               pass_on)) {
    Reap(pid, pass_on, result);
  }
  return result;
}

CommandResult RunShell(const std::string& script,
                       const std::vector<std::string>& args,
                       const CommandOptions& options) {
  std::vector<std::string> argv = {"/bin/sh", "-c", script, "sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCommand(argv, options);
}

std::string DescribeEnd(const CommandResult& result) {
  if (result.error) {
    return result.error->text();
  }
  if (WIFSIGNALED(result.status)) {
    return "killed by signal " + std::to_string(WTERMSIG(result.status));
  }
  return "exit status " + std::to_string(WEXITSTATUS(result.status));
}

std::string LastLine(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  size_t start = text.rfind('\n');
  return std::string(start == std::string_view::npos ? text
                                                     : text.substr(start + 1));
}

std::optional<std::string> FindProgram(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) {
    return std::nullopt;
  }
  std::string search;
  if (const char* path = std::getenv("PATH"); path != nullptr) {
    search = path;
  } else {
    search.resize(::confstr(_CS_PATH, nullptr, 0));
    ::confstr(_CS_PATH, search.data(), search.size());
    search.resize(std::strlen(search.c_str()));
  }
  size_t begin = 0;
  for (;;) {
    size_t end = std::min(search.find(':', begin), search.size());
    // An empty element names the working directory, as for the shell.
    std::string dir = end > begin ? search.substr(begin, end - begin) : ".";
    std::string candidate = dir + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (end == search.size()) {
      return std::nullopt;
    }
    begin = end + 1;
  }
}

std::string Mexec(const std::string& command_line) {
  return RunCommand({"/bin/sh", "-c", command_line}).out;
}

std::string Mpidof(const std::string& name) {
  std::vector<std::string> words = SplitBlanks(name);
  if (words.empty()) {
    return "";
  }
  // exec, so that the shell itself is not among the processes pidof sees.
  return RunShell("exec pidof \"$@\"", words).out;
}

}  // namespace apputil
