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
#include <vector>

#include "appctl/appctl.h"
#include "apputil/apputil.h"

namespace appctl {
namespace {

using apputil::Fd;
using apputil::Result;
using apputil::retry_eintr;

constexpr size_t kChunk = 64 * 1024;

enum class Same { yes, no };

// What verify found so far: the lines to print, the paths already reported
// missing (a recorded path that is also a package file is told once), and
// whether looking failed somewhere.
struct Findings {
  std::string out;
  std::set<std::string> missing;
  bool differs = false;
  bool failed = false;

  void Add(const std::string& kind, const std::string& path) {
    if (kind == "missing" && !missing.insert(path).second) {
      return;
    }
    out += kind + "\t" + path + "\n";
    differs = true;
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

}  // namespace

int Verify(const std::string& app, const std::string& package_dir) {
  auto record = ReadRecord(app);
  if (!record) {
    Complain(record.error().err == ENOENT ? NotInstalled(app)
                                          : record.error().text());
    return kExitNegative;
  }
  Findings found;
  // Without the package, a path its remove list named reads as missing.
  const std::set<std::string> removed = package_dir.empty()
                                            ? std::set<std::string>()
                                            : removed_paths(package_dir);
  for (const std::string& path : *record) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      continue;
    }
    if (is_absent(errno)) {
      if (!removed.contains(path)) {
        found.Add("missing", path);
      }
    } else {
      found.Fail(apputil::LastError("stat", path));
    }
  }
  if (!package_dir.empty()) {
    struct stat st {};
    if (::stat(package_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      Complain(package_dir + ": not a package directory");
      return kExitNegative;
    }
    check_tree(apputil::CleanPath(package_dir), "", found);
  }
  Print(found.out);
  if (found.failed) {
    return kExitFailures;
  }
  return found.differs ? kExitNegative : kExitDone;
}

}  // namespace appctl
