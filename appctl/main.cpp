// appctl: answers questions about the applications the installer put on
// this system, and removes them.
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "appctl/appctl.h"
#include "appctl/progress_view.h"

namespace {

// Nothing ties this text to the code that reads arguments: a new command or option has to be added
// here as well as in dispatch, kNamedCommands, parse or ParseWatchArgs.
constexpr char kUsage[] =
    "usage: appctl COMMAND [ARGUMENT...]\n"
    "Shows, or removes, what installapp left on this system. See appctl(1).\n"
    "\n"
    "  list                      the installed applications and their state\n"
    "  files NAME                the paths NAME's install record holds\n"
    "  owner PATH...             the applications whose records name PATH\n"
    "  verify NAME [PACKAGE_DIR] what differs from NAME's record and package\n"
    "  watch NAME [--next] [--wait SECONDS]\n"
    "                            follow the run installing NAME to its end,\n"
    "                            waiting up to SECONDS (30) for it to begin;\n"
    "                            --next: a run that begins after this start\n"
    "  remove NAME [-n|--dry-run] [--purge]\n"
    "                            remove NAME's recorded files but what others\n"
    "                            still need; --dry-run changes nothing;\n"
    "                            --purge: changed files and configuration too,\n"
    "                            also what a remove left (state config)\n"
    "  rollback NAME [-n|--dry-run]\n"
    "                            put back the version the last run replaced\n"
    "  forget NAME               free the space the previous version holds\n"
    "  -h, --help                show this text and exit\n"
    "  --version                 show the version and exit\n"
    "\n"
    "Exit status: 0 all done, 1 negative answer or stopped early, 2 usage\n"
    "error, 3 finished with failures.\n";

// Returns the status instead of exiting, so that a caller can write return usage_error(...) and
// the value travels through dispatch to main.
int usage_error(const std::string& text) {
  appctl::Complain(text + "\nTry 'appctl --help' for more information.");
  return appctl::kExitUsage;
}

// A command's arguments: the operands in their order, and whether each
// option it knows was given (options may come before or after operands).
struct Arguments {
  std::vector<std::string> operands;
  bool dry_run = false;
  bool purge = false;
  // Empty while the arguments are good. Callers test it before they look at operands, because
  // parse stops at the first bad argument and leaves the list incomplete.
  std::string usage_error;
};

// Reads args of command; "--dry-run", "-n" and "--purge" count only for
// remove, any other argument that starts with "-" is an unknown option.
Arguments parse(const std::string& command,
                const std::vector<std::string>& args) {
  Arguments out;
  for (const std::string& arg : args) {
    // A dry run is known to rollback as well as to remove; for other commands "-n" falls through
    // to the unknown options below.
    if ((command == "remove" || command == "rollback") &&
        (arg == "--dry-run" || arg == "-n")) {
      out.dry_run = true;
    } else if (command == "remove" && arg == "--purge") {
      out.purge = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      // A lone "-" and an empty argument do not come here but count as operands. "--" does, so it
      // is no end-of-options mark.
      out.usage_error = "unknown option '" + arg + "'";
      return out;
    } else {
      out.operands.push_back(arg);
    }
  }
  return out;
}

// The usage error of a NAME that cannot be an application's, or "".
std::string bad_name(const std::string& name) {
  if (appctl::IsAppName(name)) {
    return "";
  }
  return "not an application name: '" + name + "'";
}

// The commands that take NAME as their first operand, with how many
// operands each takes at least and at most.
struct NamedCommand {
  const char* name;
  size_t min_operands;
  size_t max_operands;
};
// dispatch looks a command up here and hands its row to named_command. A minimum below 1 would
// break the read of operands[0] there. A new row also needs its own branch in named_command,
// because whatever matches none of them ends in Remove.
constexpr NamedCommand kNamedCommands[] = {
    {"files", 1, 1},    {"verify", 1, 2}, {"remove", 1, 1},
    {"rollback", 1, 1}, {"forget", 1, 1}};

// Checks go from the command line to the system: options, operand count, name, and only then the
// user. A mistyped command thus gets the usage status whoever runs it.
int named_command(const std::string& command, const NamedCommand& shape,
                  const std::vector<std::string>& args) {
  Arguments a = parse(command, args);
  if (!a.usage_error.empty()) {
    return usage_error(a.usage_error);
  }
  if (a.operands.size() < shape.min_operands ||
      a.operands.size() > shape.max_operands) {
    return usage_error("wrong number of arguments for '" + command + "'");
  }
  if (std::string bad = bad_name(a.operands[0]); !bad.empty()) {
    return usage_error(bad);
  }
  const std::string& app = a.operands[0];
  if (command == "files") {
    return appctl::Files(app);
  }
  if (command == "verify") {
    // An absent PACKAGE_DIR reaches Verify as an empty string, just as one given as '' does.
    return appctl::Verify(app, a.operands.size() == 2 ? a.operands[1] : "");
  }
  // What changes the system, and a dry run of it, reads the state that
  // only root may.
  if (::geteuid() != 0) {
    appctl::Complain(command + " needs root");
    // Not the usage status, since the command line was right. files and verify have returned above
    // and so run for any user.
    return appctl::kExitNegative;
  }
  // forget has no dry run: parse refuses "-n" and "--purge" for it, so neither can be dropped
  // silently here.
  if (command == "forget") {
    return appctl::Forget(app);
  }
  const appctl::RemoveMode mode =
      a.dry_run ? appctl::RemoveMode::dry_run : appctl::RemoveMode::remove;
  if (command == "rollback") {
    return appctl::RollBack(app, mode);
  }
  return appctl::Remove(app, mode,
                        a.purge ? appctl::Purge::yes : appctl::Purge::no);
}

// The command has to come first. "appctl remove --help" goes to parse, which reports an unknown
// option, and "appctl --help list" ends as a wrong number of arguments.
int dispatch(const std::vector<std::string>& args) {
  if (args.empty()) {
    return usage_error("missing command");
  }
  const std::string& command = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if ((command == "--help" || command == "-h") && rest.empty()) {
    appctl::Print(kUsage);
    return appctl::kExitDone;
  }
  if (command == "--version" && rest.empty()) {
    appctl::Print("appctl " APPCTL_VERSION "\n");
    return appctl::kExitDone;
  }
  // watch reads its own arguments because "--wait" takes a value from the argument after it, which
  // parse has no way to express.
  if (command == "watch") {
    appctl::WatchArgs watch = appctl::ParseWatchArgs(rest);
    if (!watch.usage_error.empty()) {
      return usage_error(watch.usage_error);
    }
    return appctl::Watch(watch);
  }
  for (const NamedCommand& shape : kNamedCommands) {
    if (command == shape.name) {
      return named_command(command, shape, rest);
    }
  }
  // Neither command has options, so parse serves to refuse them. A wrong operand count returns
  // nothing here and falls through to the message below.
  if (command == "list" || command == "owner") {
    Arguments a = parse(command, rest);
    if (!a.usage_error.empty()) {
      return usage_error(a.usage_error);
    }
    if (command == "list" && a.operands.empty()) {
      return appctl::List();
    }
    if (command == "owner" && !a.operands.empty()) {
      return appctl::Owner(a.operands);
    }
  }
  // Known commands that get this far had the wrong operands. Without this test "appctl list foo"
  // would be called an unknown command.
  if (command == "list" || command == "owner" || command == "--version" ||
      command == "--help" || command == "-h") {
    return usage_error("wrong number of arguments for '" + command + "'");
  }
  return usage_error("unknown command '" + command + "'");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args;
  // Starts at 1 to skip the program's own name; with nothing after it, dispatch reports the
  // missing command.
  for (int i = 1; i < argc; ++i) {
    args.emplace_back(argv[i]);
  }
  return dispatch(args);
}
