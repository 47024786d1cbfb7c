// verify: whether what an application's record and package name is still
// in place, byte for byte and bit for bit.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "appctl/app_manifest.h"
#include "appctl/appctl.h"
#include "appctl/removal_rules.h"
#include "apputil/apputil.h"

namespace appctl {
namespace {

using apputil::Fd;
using apputil::Result;
using apputil::retry_eintr;

constexpr size_t kChunk = 64 * 1024;

enum class Same { yes, no };

// What verify found so far: the lines to print, what each path was found
// to be already (a path that the manifest, the record and the package all
// name is told once of each kind),
// the configuration paths, and whether looking failed somewhere. A change
// of configuration is told as "config", which alone is no difference: it
// is expected to change.
struct Findings {
  std::string out;
  std::set<std::pair<std::string, std::string>> told;
  std::set<std::string> config;
  std::vector<std::string> config_dirs;
  bool differs = false;
  bool failed = false;

  bool IsConfig(const std::string& path) const {
    return config.contains(path) ||
           std::any_of(config_dirs.begin(), config_dirs.end(),
                       [&](const std::string& dir) {
                         return path == dir || LiesBelow(path, dir);
                       });
  }
  void Add(std::string kind, const std::string& path) {
    const bool config_change = kind != "missing" && IsConfig(path);
    if (config_change) {
      kind = "config";
    }
    if (!told.emplace(kind, path).second) {
      return;
    }
    out += kind + "\t" + path + "\n";
    differs = differs || !config_change;
  }
  void Fail(const apputil::SysError& error) {
    Complain(error.text());
    failed = true;
  }
};

bool is_absent(int err) { return err == ENOENT || err == ENOTDIR; }

// Compares two open files of equal size a piece at a time: installed files
// may be far larger than what is sensible to hold in memory.
Result<Same> same_bytes(int a, const std::string& a_path, int b,
                        const std::string& b_path, off_t size) {
  std::vector<char> buf(2 * kChunk);
  for (off_t at = 0; at < size; at += static_cast<off_t>(kChunk)) {
    size_t want = static_cast<size_t>(
        std::min<off_t>(size - at, static_cast<off_t>(kChunk)));
    auto got_a = apputil::PreadFull(a, buf.data(), want, at, a_path);
    if (!got_a) {
      return got_a.error();
    }
    auto got_b = apputil::PreadFull(b, buf.data() + kChunk, want, at, b_path);
    if (!got_b) {
      return got_b.error();
    }
    if (*got_a != want || *got_b != want ||
        std::memcmp(buf.data(), buf.data() + kChunk, want) != 0) {
      return Same::no;
    }
  }
  return Same::yes;
}

// Checks the installed file dst against the package file src. dst is
// followed through links, as the installer does when it decides whether a
// file must be copied.
void check_file(const std::string& src, const std::string& dst,
                Findings& found) {
  Fd src_fd(retry_eintr(
      [&] { return ::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); }));
  struct stat src_st {};
  if (!src_fd || ::fstat(src_fd.get(), &src_st) != 0) {
    found.Fail(apputil::LastError("open", src));
    return;
  }
  struct stat dst_st {};
  if (::stat(dst.c_str(), &dst_st) != 0) {
    if (is_absent(errno)) {
      found.Add("missing", dst);
    } else {
      found.Fail(apputil::LastError("stat", dst));
    }
    return;
  }
  if ((src_st.st_mode & 07777) != (dst_st.st_mode & 07777)) {
    found.Add("mode", dst);
  }
  if (!S_ISREG(dst_st.st_mode) || dst_st.st_size != src_st.st_size) {
    found.Add("content", dst);
    return;
  }
  Fd dst_fd(retry_eintr(
      [&] { return ::open(dst.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); }));
  if (!dst_fd) {
    found.Fail(apputil::LastError("open", dst));
    return;
  }
  auto same = same_bytes(src_fd.get(), src, dst_fd.get(), dst, src_st.st_size);
  if (!same) {
    found.Fail(same.error());
  } else if (*same == Same::no) {
    found.Add("content", dst);
  }
}

// The names in directory path, sorted so that the report's order does not
// depend on the file system.
Result<std::vector<std::string>> sorted_names(const std::string& path) {
  apputil::Dir listing(path);
  if (!listing) {
    return apputil::LastError("open", path);
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(listing.get())) {
    std::string name = e->d_name;
    if (name != "." && name != "..") {
      names.push_back(std::move(name));
    }
  }
  if (errno != 0) {
    return apputil::LastError("read", path);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Walks the package directory pkg below rel ("" for its top level, whose
// files are the package's own and are not installed). Links are not
// followed.
void check_tree(const std::string& pkg, const std::string& rel,
                Findings& found) {
  const std::string dir = rel.empty() ? pkg : pkg + rel;
  auto names = sorted_names(dir);
  if (!names) {
    found.Fail(names.error());
    return;
  }
  for (const std::string& name : *names) {
    const std::string child = rel + "/" + name;
    struct stat st {};
    if (::lstat((pkg + child).c_str(), &st) != 0) {
      found.Fail(apputil::LastError("stat", pkg + child));
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      check_tree(pkg, child, found);
    } else if (S_ISREG(st.st_mode) && !rel.empty()) {
      check_file(pkg + child, child, found);
    }
  }
}

// Checks a path the manifest names against what the runs left there: the
// kind of file, the link's text, the mode, the file's identity and digest.
// The remove list's paths and the links found in place are not the
// application's, and are not looked at.
void check_made(const std::string& path, const apputil::ManifestEntry& made,
                Findings& found) {
  using apputil::ManifestKind;
  if (made.kind == ManifestKind::removed ||
      made.kind == ManifestKind::found_link) {
    return;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (!is_absent(errno)) {
      found.Fail(apputil::LastError("stat", path));
    } else if (made.kind == ManifestKind::config) {
      found.Add("config", path);
    } else {
      found.Add("missing", path);
    }
    return;
  }
  bool changed = false;
  if (made.kind == ManifestKind::dir) {
    changed = !S_ISDIR(st.st_mode);
  } else if (made.kind == ManifestKind::link) {
    auto text = S_ISLNK(st.st_mode) ? apputil::ReadLink(path)
                                    : Result<std::string>(std::string());
    changed = !S_ISLNK(st.st_mode) || !text || *text != made.text;
  } else {
    changed =
        ChangedSinceInstalled(made, st, AT_FDCWD, path, Unchanged::by_bytes);
  }
  if (changed) {
    found.Add(made.kind == ManifestKind::config ? "config" : "changed", path);
  } else if (made.kind != ManifestKind::link &&
             (st.st_mode & 07777) != made.mode) {
    found.Add(made.kind == ManifestKind::config ? "config" : "mode", path);
  }
}

// The words of the package's back list that name paths absolutely: the
// configuration, files or directories of files.
std::vector<std::string> back_list_paths(const std::string& pkg) {
  std::vector<std::string> paths;
  const std::string list = apputil::JoinPath(pkg, "back_list");
  if (apputil::Exists(list)) {
    std::ignore =
        apputil::ReadWholeLines(list, [&](const apputil::WholeLine& line) {
          for (const std::string& word : apputil::SplitBlanks(line.text)) {
            if (!line.too_long && word.front() == '/') {
              paths.push_back(apputil::CleanPath(word));
            }
          }
        });
  }
  return paths;
}

// The entries of the package's remove list, as written: paths the run
// removed, which the record names too.
std::set<std::string> removed_paths(const std::string& pkg) {
  std::set<std::string> removed;
  const std::string list = apputil::JoinPath(pkg, "remove_list");
  if (apputil::Exists(list)) {
    std::ignore =
        apputil::ReadWholeLines(list, [&](const apputil::WholeLine& line) {
          if (!line.too_long && !line.text.empty()) {
            removed.emplace(line.text);
          }
        });
  }
  return removed;
}

// Checks that each path of the record is there, and, with a manifest, that
// each path it names is as the runs left it; removed names the paths the
// remove list took, which are expected absent.
void check_record(const std::vector<std::string>& record,
                  const AppManifest* manifest,
                  const std::set<std::string>& removed, Findings& found) {
  if (manifest != nullptr) {
    manifest->entries.ForEach([&](const apputil::ManifestEntry& made) {
      check_made(made.path, made, found);
    });
  }
  for (const std::string& path : record) {
    if (manifest != nullptr && manifest->Find(apputil::CleanPath(path))) {
      continue;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      continue;
    }
    if (!is_absent(errno)) {
      found.Fail(apputil::LastError("stat", path));
    } else if (!removed.contains(path)) {
      found.Add("missing", path);
    }
  }
}

}  // namespace

int Verify(const std::string& app, const std::string& package_dir) {
  auto record = ReadRecord(app);
  if (!record) {
    Complain(record.error().err == ENOENT ? NotInstalled(app)
                                          : record.error().text());
    return kExitNegative;
  }
  auto manifest = ReadAppManifest(app);
  if (!manifest) {
    Complain(manifest.error().text());
    return kExitNegative;
  }
  const AppManifest* made = *manifest ? &**manifest : nullptr;
  Findings found;
  if (made != nullptr) {
    for (size_t i = 0; i < made->entries.size(); ++i) {
      if (made->entries.KindAt(i) == apputil::ManifestKind::config) {
        found.config.emplace(made->entries.PathAt(i));
      }
    }
  }
  if (!package_dir.empty()) {
    struct stat st {};
    if (::stat(package_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      Complain(package_dir + ": not a package directory");
      return kExitNegative;
    }
    found.config_dirs = back_list_paths(package_dir);
  }
  // Without the package or a manifest, a path its remove list named reads
  // as missing.
  const std::set<std::string> removed = package_dir.empty()
                                            ? std::set<std::string>()
                                            : removed_paths(package_dir);
  check_record(*record, made, removed, found);
  if (!package_dir.empty()) {
    check_tree(apputil::CleanPath(package_dir), "", found);
  }
  Print(found.out);
  if (found.failed) {
    return kExitFailures;
  }
  return found.differs ? kExitNegative : kExitDone;
}

}  // namespace appctl
