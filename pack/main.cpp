// installapp-pack: checks, seals and verifies application packages, and
// makes the keys that seal them. Needs no root and changes nothing but what
// it is asked to write.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "apputil/seal.h"
#include "commands.h"

namespace {

constexpr char kUsage[] =
    "usage: installapp-pack keygen PREFIX\n"
    "       installapp-pack check DIR\n"
    "       installapp-pack seal DIR --key KEY --version VERSION\n"
    "       installapp-pack verify DIR [--keys DIR] [--revoked DIR]\n"
    "Makes a key pair (PREFIX.key, PREFIX.pub); checks a package for what\n"
    "its installer would refuse or fail on; seals it with a signed manifest\n"
    "at its top; verifies a sealed package as a target machine would. See\n"
    "installapp-pack(1).\n"
    "\n"
    "Exit status: 0 done (clean, sealed, would install), 1 stopped early\n"
    "(DIR is no package), 2 usage error, 3 findings (or would refuse).\n";

// Returns the exit status so that main can report and leave in one statement.
int usage_error(const std::string& text) {
  complain(text);
  std::fputs(kUsage, stderr);
  return kExitUsage;
}

// The values of the options after the command's one operand; false on an
// unknown option, a repeated one or one without its value.
bool take_options(const std::vector<std::string>& args,
                  std::vector<std::pair<std::string, std::string*>> options) {
  // Elements 0 and 1 are the command and its operand, so options start at 2 and go in pairs: in
  // "seal DIR --key K --version 1.0" the names are at 2 and 4. On false, values from earlier pairs
  // may already be stored, so the caller must not go on with them.
  for (size_t i = 2; i < args.size(); i += 2) {
    auto it = std::find_if(options.begin(), options.end(),
                           [&](const auto& o) { return o.first == args[i]; });
    // The end test must come first, as it->second may not be read without a match. A null pointer
    // marks an option already given.
    if (it == options.end() || i + 1 >= args.size() || it->second == nullptr) {
      return false;
    }
    *it->second = args[i + 1];
    it->second = nullptr;  // given once
  }
  return true;
}

}  // namespace

void say(std::string_view text) {
  // Written by length, because a string_view need not end in a null byte.
  std::fwrite(text.data(), 1, text.size(), stdout);
}

void complain(const std::string& text) {
  std::string line = "installapp-pack: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

int main(int argc, char** argv) {
  // Must come before anything is written to stdout, since setvbuf is valid only on a stream not
  // yet used.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    say(kUsage);
    return kExitDone;
  }
  if (args.size() == 1 && args[0] == "--version") {
    say("installapp-pack " INSTALLAPP_VERSION "\n");
    return kExitDone;
  }
  if (args.size() < 2 || args[1].empty()) {
    return usage_error("a command and its operand are needed");
  }
  const std::string& command = args[0];
  const std::string& operand = args[1];
  // With extra arguments this does not match, and control falls through to the usage error at the
  // end; check works the same way.
  if (command == "keygen" && args.size() == 2) {
    return keygen_command(operand);
  }
  if (command == "check" && args.size() == 2) {
    return check_command(operand);
  }
  if (command == "seal") {
    std::string key;
    std::string version;
    // take_options accepts the options in either order but does not notice an absent one. The
    // empty strings show that, and they also refuse an option given with an empty value.
    if (!take_options(args, {{"--key", &key}, {"--version", &version}}) ||
        key.empty() || version.empty()) {
      return usage_error("seal needs --key KEY and --version VERSION");
    }
    return seal_command(operand, key, version);
  }
  if (command == "verify") {
    // The defaults stay in force for an option that is not given, as take_options writes only to
    // those it finds.
    std::string keys = apputil::kTrustedKeysDir;
    std::string revoked = apputil::kRevokedKeysDir;
    if (!take_options(args, {{"--keys", &keys}, {"--revoked", &revoked}})) {
      return usage_error("verify takes --keys DIR and --revoked DIR");
    }
    return verify_command(operand, keys, revoked);
  }
  return usage_error("unknown command or arguments: " + command);
}
