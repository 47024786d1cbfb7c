// keygen: a new Ed25519 key pair in two files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "apputil/apputil.h"
#include "apputil/seal.h"
#include "commands.h"

namespace {

// Creates path with mode and text, exclusively and never through a link: a
// file already there, or a link planted in its place, is never overwritten.
apputil::Status create_exclusive(const std::string& path, mode_t mode,
                                 const std::string& text) {
  apputil::Fd fd(apputil::retry_eintr([&] {
    return ::open(path.c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  }));
  if (!fd) {
    return apputil::LastError("create", path);
  }
  // The umask may take bits away, never add them: the mode is made exact.
  if (::fchmod(fd.get(), mode) != 0) {
    return apputil::LastError("chmod", path);
  }
  if (auto written = apputil::WriteAll(fd.get(), text, path); !written) {
    return written;
  }
  if (::fsync(fd.get()) != 0) {
    return apputil::LastError("fsync", path);
  }
  return fd.close(path);
}

}  // namespace

int keygen_command(const std::string& prefix) {
  const std::string private_path = prefix + apputil::kPrivateKeySuffix;
  const std::string public_path = prefix + apputil::kPublicKeySuffix;
  auto key = apputil::NewPrivateKey();
  if (!key) {
    complain(key.error().text());
    return kExitStopped;
  }
  if (auto made =
          create_exclusive(private_path, 0600, apputil::FormatPrivateKey(*key));
      !made) {
    complain(made.error().text());
    // Only a file this run created is removed: EEXIST means another's.
    if (made.error().op != "create") {
      std::ignore = ::unlink(private_path.c_str());
    }
    return kExitStopped;
  }
  const apputil::PublicKey pub = apputil::PublicKeyOf(*key);
  if (auto made =
          create_exclusive(public_path, 0644, apputil::FormatPublicKey(pub));
      !made) {
    complain(made.error().text());
    if (made.error().op != "create") {
      std::ignore = ::unlink(public_path.c_str());
    }
    std::ignore = ::unlink(private_path.c_str());
    return kExitStopped;
  }
  say("private key " + private_path + "\npublic key " + public_path + " (" +
      apputil::HexOf(pub) + ")\n");
  return kExitDone;
}
