// seal: the package's manifest and its signature, written at its top once
// the check finds nothing.
#include <sys/stat.h>

#include "apputil/apputil.h"
#include "apputil/package_manifest.h"
#include "apputil/seal.h"
#include "apputil/temp_file.h"
#include "apputil/trusted_file.h"
#include "apputil/version.h"
#include "check.h"
#include "commands.h"

namespace {

// The private key at path: a file of the running user's (or root's) that
// nobody else can read or change.
apputil::Result<apputil::PrivateKey> read_private_key(const std::string& path) {
  auto fd = apputil::OpenTrusted(AT_FDCWD, path, O_RDONLY);
  if (!fd) {
    return fd.error();
  }
  struct stat st {};
  // Taken from the open descriptor, so the mode judged below belongs to the very file whose text
  // is read, even if the path is replaced meanwhile.
  if (::fstat(fd->get(), &st) != 0) {
    return apputil::LastError("stat", path);
  }
  auto text = apputil::ReadBounded(fd->get(), path, apputil::kKeyFileLimit);
  if (!text) {
    return text.error();
  }
  // Comes before the mode test: keygen makes public key files with mode 0644, so the user would
  // otherwise be told about permissions instead of having named the wrong file.
  if (apputil::ParsePublicKey(*text)) {
    return apputil::Refusal(path,
                            "a public key file: seal signs with the private "
                            "key, PREFIX.key of keygen PREFIX");
  }
  // The mask covers all bits of group and others: 0600 passes, while 0640 leaves 040 and is
  // refused.
  if ((st.st_mode & 077) != 0) {
    return apputil::Refusal(path, "readable by group or others");
  }
  auto key = apputil::ParsePrivateKey(*text);
  if (!key) {
    return apputil::Refusal(path, "not a private key file");
  }
  return *key;
}

// Writes text as name at the package's top, through a temporary file and
// a rename: a reader finds the old file or the new one, whole.
apputil::Status write_at_top(const std::string& dir, const std::string& name,
                             const std::string& text) {
  const std::string target = apputil::JoinPath(dir, name);
  // The temporary file stands in the same directory as its target, because a rename works only
  // within one file system.
  apputil::TempFile temp(apputil::JoinPath(dir, "." + name + ".new"), target);
  auto fd = temp.CreateFile(0644);
  if (!fd) {
    return fd.error();
  }
  if (auto written = apputil::WriteAll(fd->get(), text, temp.path());
      !written) {
    return written;
  }
  // Closed before the rename, so that a write error reported only at close leaves the old file in
  // place.
  if (auto closed = fd->close(temp.path()); !closed) {
    return closed;
  }
  return temp.Commit(apputil::Flush::yes);
}

}  // namespace

int seal_command(const std::string& operand, const std::string& key_path,
                 const std::string& version) {
  // Judged before the package or the key is touched, and answered as a usage error because the
  // fault is in the command line.
  if (!apputil::ValidVersion(version)) {
    complain("not a version: " + version +
             " (a digit first, then letters, digits and \".+~-\")");
    return kExitUsage;
  }
  auto dir = package_dir(operand);
  if (!dir) {
    return kExitStopped;
  }
  auto key = read_private_key(key_path);
  if (!key) {
    complain(key.error().text());
    return kExitStopped;
  }
  // One scan serves both the check and the manifest, so the entries sealed are the ones that were
  // judged.
  auto scan = apputil::ScanPackageTree(*dir);
  if (!scan) {
    complain(scan.error().text());
    return kExitStopped;
  }
  // Any finding ends the command before the first write, so a refused package keeps whatever
  // manifest and signature it had.
  if (std::vector<Finding> findings = check_package(*dir, *scan);
      !findings.empty()) {
    print_findings(findings);
    say("refuse to seal " + *dir + ": " + count_of(findings.size(), "finding") +
        "\n");
    return kExitFindings;
  }
  apputil::PackageManifest manifest;
  // The directory's last element becomes the sealed name. verify compares the two, so a package
  // whose directory is renamed after sealing is refused.
  manifest.app = apputil::LastElement(*dir);
  manifest.version = version;
  // Moves the entries out of the scan, which must therefore come after check_package; the count
  // printed at the end is taken from the manifest.
  manifest.entries = std::move(scan->entries);
  // Formatted once: the signature covers these exact bytes, and the same string is written below.
  const std::string text = apputil::FormatPackageManifest(manifest);
  apputil::SignatureFile signature{apputil::PublicKeyOf(*key),
                                   apputil::Sign(*key, text)};
  // The manifest goes first, then its signature. Each file is replaced whole, but the two are not
  // replaced together, so a failure at the second returns with the new manifest already in place.
  for (auto [name, content] :
       {std::pair{apputil::kManifestName, text},
        std::pair{apputil::kSignatureName,
                  apputil::FormatSignatureFile(signature)}}) {
    if (auto written = write_at_top(*dir, name, content); !written) {
      complain(written.error().text());
      return kExitStopped;
    }
  }
  say("sealed " + manifest.app + " " + version + ": " +
      std::to_string(manifest.entries.size()) + " entries, key " +
      apputil::HexOf(signature.signer) + "\n");
  return kExitDone;
}
