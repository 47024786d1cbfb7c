// installapp: installs or updates the application package it lies in.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string_view>

#include "records.h"
#include "startup.h"

namespace {

constexpr char kUsage[] =
    "usage: installapp [PACKAGE-DIR]\n"
    "Installs or updates the application package this program lies in, or\n"
    "the package directory given: the directory's tree is mirrored onto\n"
    "\"/\". Run it as root, from anywhere. See installapp(1).\n"
    "\n"
    "  -h, --help     show this text and exit\n"
    "  --version      show the version and exit\n"
    "\n"
    "Exit status: 0 all done, 1 stopped early, 2 usage error, 3 finished\n"
    "with failures.\n";

// Descriptors 0, 1 and 2 that the launcher left closed are opened on the
// null device, so that no file the run opens takes their numbers (log lines
// would otherwise land in the install record).
void open_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1) {
      // open takes the lowest free number: fd itself.
      std::ignore =
          ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    }
  }
}

// Answers --help, --version and unexpected arguments; nothing else happens
// then. Returns the exit status, or -1 to go on with the run (package: the
// package directory given, if one was).
int handle_arguments(int argc, char** argv, const char*& package) {
  if (argc <= 1) {
    return -1;
  }
  std::string_view arg = argv[1];
  if (argc == 2 && !arg.empty() && arg.front() != '-') {
    package = argv[1];
    return -1;
  }
  if (argc == 2 && (arg == "--help" || arg == "-h")) {
    say(kUsage);
    return kExitDone;
  }
  if (argc == 2 && arg == "--version") {
    say("installapp " INSTALLAPP_VERSION "\n");
    return kExitDone;
  }
  if (arg == "--help" || arg == "-h" || arg == "--version" ||
      (!arg.empty() && arg.front() != '-')) {
    arg = argv[2];
  }
  std::string text = "installapp: unexpected argument '" + std::string(arg) +
                     "'\nTry 'installapp --help' for more information.\n";
  std::ignore = ::write(STDERR_FILENO, text.data(), text.size());
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  open_standard_descriptors();
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  // The log is best effort: a reader that went away must not end the run
  // halfway, before the hooks and the restore. Programs started by the run
  // get the default back.
  std::signal(SIGPIPE, SIG_IGN);
  const char* package = nullptr;
  if (int status = handle_arguments(argc, argv, package); status >= 0) {
    return status;
  }
  RunState state;
  if (Outcome started =
          start_up(state, argc > 0 ? argv[0] : nullptr, package);
      !started) {
    return end_stopped_run(state, started);
  }
  return run_sequence(state);
}
