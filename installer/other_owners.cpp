// The paths that other applications' install records name.
#include "other_owners.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <tuple>

#include "apputil/apputil.h"
#include "install_record.h"

namespace {

// A record larger than this is not read: the warning is not worth it.
constexpr int64_t kMaxRecordSize = int64_t{64} << 20;

// Only this hash of a path is kept, never its text, so a path must go through one_spelling before
// hashing both when it is loaded and when it is looked up.
uint64_t path_hash(std::string_view path) {
  return std::hash<std::string_view>{}(path);
}

// Reads the record at name in dir_fd, handing each line to on_line.
void read_record(int dir_fd, const char* name,
                 const std::function<void(std::string_view)>& on_line) {
  // O_NOFOLLOW refuses a link as the last element, and O_NONBLOCK keeps a pipe under that name
  // from holding the open until a writer comes.
  apputil::Fd fd(apputil::retry_eintr([&] {
    return ::openat(dir_fd, name,
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  }));
  struct stat st {};
  // The type and size are taken from the open descriptor, so they describe the very file that is
  // read below.
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size > kMaxRecordSize) {
    return;
  }
  std::string data(static_cast<size_t>(st.st_size), '\0');
  auto got = apputil::PreadFull(fd.get(), data.data(), data.size(), 0, name);
  if (!got) {
    return;
  }
  // Cuts off the zero fill beyond the bytes read, which would otherwise be parsed as text.
  data.resize(*got);
  std::string_view rest = data;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) {
      return;  // a line not yet whole names nothing
    }
    if (nl > 0) {
      // The view points into data, so on_line must use or copy it before returning.
      on_line(rest.substr(0, nl));
    }
    rest.remove_prefix(nl + 1);
  }
}

}  // namespace

MergedDirs find_merged_dirs() {
  MergedDirs merged;
  for (const char* name : {"bin", "sbin", "lib", "lib32", "lib64", "libx32"}) {
    const std::string top = std::string("/") + name;
    auto text = apputil::ReadLink(top);
    if (text && (*text == std::string("usr/") + name ||
                 *text == std::string("/usr/") + name)) {
      merged.emplace_back(top, "/usr" + top);
    }
  }
  return merged;
}

std::string one_spelling(const MergedDirs& merged, std::string_view path) {
  for (const auto& [top, usr] : merged) {
    // The slash must follow top directly: "/lib64/x" does not match "/lib", as its character at
    // index 4 is '6'. The size test keeps that index in range and leaves a bare "/lib" unchanged.
    if (path.size() > top.size() && path.starts_with(top) &&
        path[top.size()] == '/') {
      return usr + std::string(path.substr(top.size()));
    }
  }
  return std::string(path);
}

void load_other_owners(const RunConfig& config, OtherOwners& owners) {
  apputil::Dir dir(config.uninstall_dir);
  if (!dir) {
    return;
  }
  for (;;) {
    errno = 0;
    const dirent* de = ::readdir(dir.get());
    if (de == nullptr) {
      break;
    }
    const std::string_view name = de->d_name;
    // A record on its way into place is no other application's.
    if (name == "." || name == ".." || name == config.app_name ||
        name.ends_with(kRecordPlacingSuffix)) {
      continue;
    }
    if (owners.merged.empty() && owners.apps.empty()) {
      owners.merged = find_merged_dirs();
    }
    const auto index = static_cast<uint32_t>(owners.apps.size());
    owners.apps.emplace_back(name);
    read_record(dir.fd(), de->d_name, [&](std::string_view path) {
      owners.paths.emplace_back(path_hash(one_spelling(owners.merged, path)),
                                index);
    });
  }
  std::sort(owners.paths.begin(), owners.paths.end());
  owners.paths.erase(std::unique(owners.paths.begin(), owners.paths.end()),
                     owners.paths.end());
}

std::vector<std::string> other_owners_of(const OtherOwners& owners,
                                         const std::string& path) {
  std::vector<std::string> found;
  if (owners.paths.empty()) {
    return found;
  }
  const uint64_t h = path_hash(one_spelling(owners.merged, path));
  // Index 0 is the lowest, so the search lands on the first pair with this hash: among (7,0),
  // (7,2), (9,1), a lookup of 7 starts at (7,0) and stops at (9,1).
  auto it = std::lower_bound(owners.paths.begin(), owners.paths.end(),
                             std::pair<uint64_t, uint32_t>{h, 0});
  for (; it != owners.paths.end() && it->first == h; ++it) {
    found.push_back(owners.apps[it->second]);
  }
  // The matches come in index order, which is the order readdir gave the records, so they are
  // sorted by name here.
  std::sort(found.begin(), found.end());
  return found;
}
