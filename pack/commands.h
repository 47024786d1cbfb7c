// The package maker's commands; each returns the exit status.
#pragma once

#include <string>
#include <string_view>

inline constexpr int kExitDone = 0;
inline constexpr int kExitStopped = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitFindings = 3;

// Writes text to standard output (unbuffered, so that lines come in the
// order the work happens).
void say(std::string_view text);

// Writes "installapp-pack: " and text, and a newline, to standard error.
void complain(const std::string& text);

// A new key pair: PREFIX.key (private, mode 0600) and PREFIX.pub, each
// created exclusively and never through a link.
int keygen_command(const std::string& prefix);

// Prints what a run of the package at dir would refuse or fail on.
int check_command(const std::string& dir);

// Checks the package at dir, then writes its manifest for version and the
// manifest's signature by the private key in key_path at its top.
int seal_command(const std::string& dir, const std::string& key_path,
                 const std::string& version);

// Says whether the package at dir is sealed by a trusted key that is not
// revoked (judged only when either directory holds a key, as on the
// target) and holds what its manifest says, and what its installer's run
// would refuse; exit 0 only when the target would install it.
int verify_command(const std::string& dir, const std::string& keys_dir,
                   const std::string& revoked_dir);
