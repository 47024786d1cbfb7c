// verify: the decision a target machine would make about a sealed package:
// its seal, its tree against its manifest, and what its run would refuse.
#include <cerrno>

#include "apputil/apputil.h"
#include "apputil/package_manifest.h"
#include "apputil/package_tree.h"
#include "apputil/seal.h"
#include "apputil/trusted_file.h"
#include "check.h"
#include "commands.h"

namespace {

// The whole of the file name at the package's top, which must be a regular
// file; what is wrong with it otherwise.
apputil::Result<std::string> read_top_file(const std::string& dir,
                                           const char* name, size_t limit) {
  const std::string path = apputil::JoinPath(dir, name);
  auto fd = apputil::OpenRegular(path);
  if (!fd) {
    return fd.error();
  }
  return apputil::ReadBounded(fd->get(), path, limit);
}

class Verdict {
 public:
  void refuse(const std::string& line) {
    say(line + "\n");
    ++problems_;
  }
  void note(const std::string& line) { say(line + "\n"); }
  int problems() const { return problems_; }

 private:
  int problems_ = 0;
};

// The tree against the manifest, when the manifest can be read; returns the
// sealed version, "" when there is none.
std::string compare_tree(const std::string& dir, const std::string& text,
                         const apputil::PackageScan& scan, Verdict& v) {
  auto manifest = apputil::ParsePackageManifest(text);
  if (!manifest) {
    v.refuse("manifest: " + manifest.error().text());
    return "";
  }
  const std::string app = apputil::LastElement(dir);
  if (manifest->app != app) {
    v.refuse("manifest: sealed for " + apputil::EncodeName(manifest->app) +
             ", but the package directory's name makes it " +
             apputil::EncodeName(app));
  }
  for (const std::string& d :
       apputil::CompareToManifest(manifest->entries, scan.entries)) {
    v.refuse("tree: " + d);
  }
  return manifest->version;
}

// The seal judged as the target judges it: without a key, trusted or
// revoked, the signature is not looked at, and a package without a manifest
// runs as it stands; a key file that cannot be used stops the target's run.
// Returns the sealed version, "" when there is none.
std::string judge_seal(const ScannedPackage& package,
                       const std::string& keys_dir,
                       const std::string& revoked_dir, Verdict& v) {
  auto text = read_top_file(package.dir, apputil::kManifestName,
                            apputil::kManifestLimit);
  apputil::KeyRing trusted = apputil::LoadKeyRing(keys_dir);
  apputil::KeyRing revoked = apputil::LoadKeyRing(revoked_dir);
  for (const auto* ring : {&trusted, &revoked}) {
    for (const std::string& p : ring->problems) {
      v.refuse("keys: " + p);
    }
  }
  if (trusted.usable && revoked.usable && trusted.keys.empty() &&
      revoked.keys.empty()) {
    v.note("seal: not judged: neither " + keys_dir + " nor " + revoked_dir +
           " holds a key, and a machine without keys judges no signature");
    if (!text && text.error().err == ENOENT) {
      v.note("manifest: none, so the tree is installed as it stands");
    } else if (!text) {
      v.refuse("manifest: " + text.error().text());
    }
    return text ? compare_tree(package.dir, *text, package.scan, v) : "";
  }
  auto signature = read_top_file(package.dir, apputil::kSignatureName,
                                 apputil::kKeyFileLimit);
  if (!text || !signature) {
    v.refuse(std::string("seal: not sealed: ") +
             (text ? signature : text).error().text());
    return text ? compare_tree(package.dir, *text, package.scan, v) : "";
  }
  apputil::SealVerdict seal =
      apputil::JudgeSeal(*text, *signature, trusted, revoked);
  if (seal.good) {
    v.note("seal: " + seal.text);
  } else {
    v.refuse("seal: " + seal.text);
  }
  return compare_tree(package.dir, *text, package.scan, v);
}

}  // namespace

int verify_command(const std::string& operand, const std::string& keys_dir,
                   const std::string& revoked_dir) {
  auto package = scan_package(operand);
  if (!package) {
    return kExitStopped;
  }
  Verdict v;
  const std::string version = judge_seal(*package, keys_dir, revoked_dir, v);
  for (const Finding& f : check_package(package->dir, package->scan)) {
    v.refuse("check: " + f.where + ": " + f.why);
  }
  const std::string app =
      apputil::EncodeName(apputil::LastElement(package->dir));
  if (v.problems() > 0) {
    say("would refuse " + app + ": " + count_of(v.problems(), "problem") +
        "\n");
    return kExitFindings;
  }
  say("would install " + app + " " + (version.empty() ? "unsealed" : version) +
      "\n");
  return kExitDone;
}
