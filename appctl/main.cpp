// appctl: answers questions about the applications the installer put on
// this system, and removes them.
#include <string>
#include <string_view>
#include <vector>

#include "appctl/appctl.h"
#include "appctl/progress_view.h"

namespace {

constexpr char kUsage[] =
    "usage: appctl COMMAND [ARGUMENT...]\n"
    "Shows, or removes, what installapp left on this system. See appctl(1).\n"
    "\n"
    "  list                      the installed applications and their state\n"
    "  files NAME                the paths NAME's install record holds\n"
    "  owner PATH...             the applications whose records name PATH\n"
    "  verify NAME [PACKAGE_DIR] what differs from NAME's record and package\n"
    "  watch NAME [--wait SECONDS]\n"
    "                            follow the run installing NAME to its end,\n"
    "                            waiting up to SECONDS (30) for it to begin\n"
    "  remove NAME [--dry-run]   remove NAME's recorded files but what others\n"
    "                            still need; --dry-run changes nothing\n"
    "  -h, --help                show this text and exit\n"
    "  --version                 show the version and exit\n"
    "\n"
    "Exit status: 0 all done, 1 negative answer or stopped early, 2 usage\n"
    "error, 3 finished with failures.\n";

int usage_error(const std::string& text) {
  appctl::Complain(text + "\nTry 'appctl --help' for more information.");
  return appctl::kExitUsage;
}

// "remove NAME [--dry-run]", the option before or after the name.
int remove_command(const std::vector<std::string>& operands) {
  std::string app;
  size_t names = 0;
  auto mode = appctl::RemoveMode::remove;
  for (const std::string& operand : operands) {
    if (operand == "--dry-run") {
      mode = appctl::RemoveMode::dry_run;
    } else {
      app = operand;
      ++names;
    }
  }
  if (names != 1 || operands.size() > 2) {
    return usage_error("wrong number of arguments for 'remove'");
  }
  if (!appctl::IsAppName(app)) {
    return usage_error("not an application name: '" + app + "'");
  }
  return appctl::Remove(app, mode);
}

int dispatch(const std::vector<std::string>& args) {
  if (args.empty()) {
    return usage_error("missing command");
  }
  const std::string& command = args[0];
  const size_t operands = args.size() - 1;
  if ((command == "--help" || command == "-h") && operands == 0) {
    appctl::Print(kUsage);
    return appctl::kExitDone;
  }
  if (command == "--version" && operands == 0) {
    appctl::Print("appctl " APPCTL_VERSION "\n");
    return appctl::kExitDone;
  }
  if (command == "list" && operands == 0) {
    return appctl::List();
  }
  if (command == "files" && operands == 1) {
    return appctl::Files(args[1]);
  }
  if (command == "owner" && operands >= 1) {
    return appctl::Owner({args.begin() + 1, args.end()});
  }
  if (command == "verify" && (operands == 1 || operands == 2)) {
    return appctl::Verify(args[1], operands == 2 ? args[2] : "");
  }
  if (command == "watch") {
    appctl::WatchArgs watch =
        appctl::ParseWatchArgs({args.begin() + 1, args.end()});
    if (!watch.usage_error.empty()) {
      return usage_error(watch.usage_error);
    }
    return appctl::Watch(watch.app, watch.wait_seconds);
  }
  if (command == "remove") {
    return remove_command({args.begin() + 1, args.end()});
  }
  if (command == "list" || command == "files" || command == "owner" ||
      command == "verify" || command == "--version" || command == "--help" ||
      command == "-h") {
    return usage_error("wrong number of arguments for '" + command + "'");
  }
  return usage_error("unknown command '" + command + "'");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    args.emplace_back(argv[i]);
  }
  return dispatch(args);
}
