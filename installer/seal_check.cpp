// The package's seal and tree, judged at start-up.
#include "seal_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "apputil/package_manifest.h"
#include "apputil/package_tree.h"
#include "apputil/trusted_file.h"
#include "apputil/version.h"
#include "manifest_log.h"
#include "run_state.h"

namespace {

// The threads that read the package's files, whatever the cores: on a cold
// cache most of them wait for the disk, which serves many reads at once
// better than a few; beyond this it sets the pace alone.
constexpr unsigned kHashThreads = 16;

// Why the directory that holds path cannot be trusted with the keys or the
// setting; empty when it can, or is missing (then so are they).
std::string unsafe_parent(const std::string& path) {
  const std::string dir = apputil::DirPart(path);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return "";
  }
  std::string why = apputil::UntrustedDir(st, ::geteuid());
  return why.empty() ? "" : dir + " is " + why;
}

// The keys of dir, or the stop that says why they cannot be used. A key
// file that cannot be read stops the run as well: it may be the one that
// the administrator meant.
Outcome load_keys(const std::string& dir, apputil::KeyRing& ring) {
  if (std::string why = unsafe_parent(dir); !why.empty()) {
    return Outcome::Stop("unsafe trusted keys: " + why +
                         " (another user could change which keys the run trusts)");
  }
  ring = apputil::LoadKeyRing(dir);
  if (!ring.usable) {
    return Outcome::Stop("unsafe trusted keys: " + ring.problems.front() +
                         " (another user could change which keys the run trusts)");
  }
  if (!ring.problems.empty()) {
    return Outcome::Stop("unusable trusted key: " + ring.problems.front());
  }
  return {};
}

// The whole of the file name at the package's top: nothing when there is
// none, or the stop that says why it cannot be read.
Outcome read_top_file(const RunConfig& state, const char* name, size_t limit,
                      std::optional<std::string>& text) {
  const std::string path = apputil::JoinPath(state.base_path, name);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
    return {};
  }
  auto fd = apputil::OpenRegular(path);
  if (!fd) {
    return Outcome::Stop("damaged package: " + fd.error().text());
  }
  auto read = apputil::ReadBounded(fd->get(), path, limit);
  if (!read) {
    return Outcome::Stop("damaged package: " + read.error().text());
  }
  text = std::move(*read);
  return {};
}

// The version the installed manifest's header names; empty when there is
// no manifest or it names none.
std::string installed_version(const RunConfig& state) {
  auto fd = apputil::OpenRegular(manifest_path(state));
  if (!fd) {
    return "";
  }
  char buf[4096];
  ssize_t n = apputil::retry_eintr(
      [&] { return ::pread(fd->get(), buf, sizeof buf, 0); });
  const std::string_view text(buf, n > 0 ? static_cast<size_t>(n) : 0);
  const size_t end = text.find('\n');
  if (end == std::string_view::npos) {
    return "";
  }
  auto header = apputil::ParseManifestHeader(text.substr(0, end));
  return header ? header->package_version : "";
}

// Whether the administrator lets an older package replace a newer one: the
// setting's file stands, root's alone, in a directory that is root's alone.
// why says what keeps a setting that stands from counting.
bool downgrade_allowed(const RunConfig& state, std::string& why) {
  struct stat st {};
  if (::lstat(state.allow_downgrade_file.c_str(), &st) != 0) {
    return false;
  }
  why = unsafe_parent(state.allow_downgrade_file);
  if (why.empty()) {
    why = apputil::UntrustedFile(st, ::geteuid());
    if (!why.empty()) {
      why = state.allow_downgrade_file + " is " + why;
    }
  }
  return why.empty();
}

Outcome check_version(const RunConfig& state, const std::string& version) {
  const std::string installed = installed_version(state);
  if (installed.empty() || apputil::CompareVersions(version, installed) >= 0) {
    return {};
  }
  std::string why;
  if (downgrade_allowed(state, why)) {
    return {};
  }
  return Outcome::Stop(
      "older package: version " + version + " is older than the installed " +
      installed + " (" +
      (why.empty() ? state.allow_downgrade_file + " would allow it"
                   : why + ", so it does not allow it") +
      ")");
}

// Each difference in a line of its own would be too long for one stop: the
// first and how many more.
std::string first_of(const std::vector<std::string>& lines) {
  std::string text = lines.front();
  if (lines.size() > 1) {
    text += " (and " + std::to_string(lines.size() - 1) + " more)";
  }
  return text;
}

// The package's tree read whole, on threads of its own, while the caller
// judges the manifest; read by the caller itself when no thread can be had.
class TreeScan {
 public:
  explicit TreeScan(std::string top) : top_(std::move(top)) {
    try {
      thread_ = std::thread([this] { scan(); });
    } catch (const std::system_error&) {
      // read when it is needed
    }
  }
  ~TreeScan() { wait(); }
  TreeScan(const TreeScan&) = delete;
  TreeScan& operator=(const TreeScan&) = delete;

  const apputil::Result<apputil::PackageScan>& result() {
    wait();
    if (!result_) {
      scan();
    }
    return *result_;
  }

 private:
  void scan() { result_ = apputil::ScanPackageTree(top_, kHashThreads); }
  void wait() {
    if (thread_.joinable()) {
      thread_.join();
    }
  }

  std::string top_;
  std::thread thread_;
  std::optional<apputil::Result<apputil::PackageScan>> result_;
};

Outcome check_tree(const RunConfig& state,
                   const apputil::PackageManifest& manifest, TreeScan& tree) {
  const auto& scan = tree.result();
  if (!scan) {
    return Outcome::Stop(scan.error());
  }
  if (!scan->failures.empty()) {
    return Outcome::Stop("damaged package: cannot read " +
                         first_of(scan->failures));
  }
  // What the check read must be what the mirror installs.
  if (!scan->open_to_others.empty()) {
    return Outcome::Stop("unsafe package: " + first_of(scan->open_to_others) +
                         " (another user could change it between the check "
                         "and the install)");
  }
  std::vector<std::string> diffs =
      apputil::CompareToManifest(manifest.entries, scan->entries);
  if (!diffs.empty()) {
    return Outcome::Stop("damaged package: the tree does not match " +
                         apputil::JoinPath(state.base_path,
                                           apputil::kManifestName) +
                         ": " + first_of(diffs));
  }
  return {};
}

// The trusted and the revoked keys. The machine judges seals while either
// directory holds a key: a revoked key is one that was trusted, and moving
// the last trusted key aside must not turn the judging off.
struct Keys {
  apputil::KeyRing trusted;
  apputil::KeyRing revoked;
  bool judged() const {
    return !trusted.keys.empty() || !revoked.keys.empty();
  }
  // The directory whose keys make the machine judge seals.
  const std::string& dir(const RunConfig& state) const {
    return trusted.keys.empty() ? state.revoked_keys_dir
                                : state.trusted_keys_dir;
  }
};

Outcome unsigned_package(const RunConfig& state, const Keys& keys,
                         const char* missing) {
  return Outcome::Stop("unsigned package: " + state.base_path + " has no " +
                       missing + ", and " + keys.dir(state) +
                       " holds keys: only sealed packages are installed");
}

// The manifest's text judged: its seal by the keys when there are any, its
// form, its application and, with keys, its version.
Outcome judge_manifest(const RunConfig& state, const Keys& keys,
                       const std::string& text,
                       std::optional<apputil::PackageManifest>& manifest) {
  if (keys.judged()) {
    std::optional<std::string> signature;
    RETURN_IF_STOPPED(read_top_file(state, apputil::kSignatureName,
                                    apputil::kKeyFileLimit, signature));
    if (!signature) {
      return unsigned_package(state, keys, apputil::kSignatureName);
    }
    apputil::SealVerdict seal =
        apputil::JudgeSeal(text, *signature, keys.trusted, keys.revoked);
    if (!seal.good) {
      return Outcome::Stop("untrusted package: " + seal.text);
    }
  }
  auto parsed = apputil::ParsePackageManifest(text);
  if (!parsed) {
    return Outcome::Stop("damaged package: " +
                         apputil::JoinPath(state.base_path,
                                           apputil::kManifestName) +
                         ": " + parsed.error().text());
  }
  if (parsed->app != state.app_name) {
    return Outcome::Stop("damaged package: sealed for " +
                         apputil::EncodeName(parsed->app) +
                         ", but the package directory's name makes it " +
                         apputil::EncodeName(state.app_name));
  }
  if (keys.judged()) {
    RETURN_IF_STOPPED(check_version(state, parsed->version));
  }
  manifest = std::move(*parsed);
  return {};
}

}  // namespace

const std::string& sealed_digest(const SealedPackage& sealed,
                                 const std::string& path) {
  static const std::string kNone;
  if (path.size() < 2 || path.front() != '/' || sealed.entries.empty()) {
    return kNone;
  }
  // The top comes first, then the names in their bytes' order.
  const std::string_view name = std::string_view(path).substr(1);
  auto it = std::lower_bound(
      sealed.entries.begin() + 1, sealed.entries.end(), name,
      [](const apputil::PackageEntry& e, std::string_view n) {
        return std::string_view(e.name) < n;
      });
  return it != sealed.entries.end() && it->name == name &&
                 it->kind == apputil::EntryKind::file
             ? it->sha256
             : kNone;
}

Outcome check_package_seal(RunState& state) {
  Keys keys;
  RETURN_IF_STOPPED(load_keys(state.trusted_keys_dir, keys.trusted));
  RETURN_IF_STOPPED(load_keys(state.revoked_keys_dir, keys.revoked));
  std::optional<std::string> text;
  RETURN_IF_STOPPED(read_top_file(state, apputil::kManifestName,
                                  apputil::kManifestLimit, text));
  if (!text) {
    return keys.judged()
               ? unsigned_package(state, keys, apputil::kManifestName)
               : Outcome();
  }
  TreeScan tree(state.base_path);
  std::optional<apputil::PackageManifest> manifest;
  RETURN_IF_STOPPED(judge_manifest(state, keys, *text, manifest));
  RETURN_IF_STOPPED(check_tree(state, *manifest, tree));
  state.sealed.version = manifest->version;
  state.sealed.entries = std::move(manifest->entries);
  return {};
}
