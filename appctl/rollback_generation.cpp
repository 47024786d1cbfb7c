#include "appctl/rollback_generation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "apputil/apputil.h"
#include "apputil/places.h"
#include "apputil/trusted_file.h"

namespace appctl {
namespace {

using apputil::Fd;
using apputil::LastError;
using apputil::PreviousEntry;
using apputil::retry_eintr;
using apputil::Status;
using apputil::SysError;

constexpr size_t kChunk = 64 * 1024;

// Opens the directory name in at, never through a link, when it is root's
// alone: owned by this user, and no one else may enter it.
apputil::Result<Fd> open_private_dir(int at, const std::string& name,
                                     const std::string& shown) {
  Fd fd(retry_eintr([&] {
    return ::openat(at, name.c_str(),
                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    return LastError("open", shown);
  }
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return SysError{EPERM, "use", shown, "not root's alone"};
  }
  return fd;
}

// The journal's entries, the first for each path only; a last line cut
// short is passed over.
Status read_journal(Generation& g) {
  const std::string shown = g.area_path + "/" + apputil::kPreviousJournal;
  auto fd =
      apputil::OpenTrusted(g.area.get(), apputil::kPreviousJournal, O_RDONLY);
  if (!fd) {
    return fd.error().err == ENOENT ? Status() : Status(fd.error());
  }
  std::vector<PreviousEntry> all;
  auto read = apputil::ReadPreviousJournal(
      fd->get(), shown, [&](const PreviousEntry& e) { all.push_back(e); });
  if (!read) {
    return read.error();
  }
  std::vector<size_t> order(all.size());
  for (size_t i = 0; i < order.size(); ++i) {
    order[i] = i;
  }
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return all[a].path < all[b].path;
  });
  std::vector<bool> first(all.size(), false);
  for (size_t i = 0; i < order.size(); ++i) {
    first[order[i]] = i == 0 || all[order[i]].path != all[order[i - 1]].path;
  }
  for (size_t i = 0; i < all.size(); ++i) {
    if (first[i]) {
      g.entries.push_back(std::move(all[i]));
    }
  }
  g.by_path.resize(g.entries.size());
  for (size_t i = 0; i < g.by_path.size(); ++i) {
    g.by_path[i] = i;
  }
  std::sort(g.by_path.begin(), g.by_path.end(), [&](size_t a, size_t b) {
    return g.entries[a].path < g.entries[b].path;
  });
  return {};
}

// The previous version's manifest and record, by their paths.
Status read_earlier(Generation& g) {
  const int area = g.area.get();
  struct stat st {};
  g.had_manifest = ::fstatat(area, apputil::kPreviousManifest, &st,
                             AT_SYMLINK_NOFOLLOW) == 0;
  if (g.had_manifest) {
    // Reserved room, touched only as far as the lines fill it.
    const auto size = static_cast<size_t>(st.st_size);
    g.earlier.Reserve(size / 16 + 1, size);
  }
  Status read =
      ForEachAreaLine(area, apputil::kPreviousManifest,
                      g.area_path + "/" + apputil::kPreviousManifest,
                      [&](std::string_view line) {
                        if (auto entry = apputil::ParseManifestEntry(line)) {
                          g.earlier.Add(*entry);
                        }
                      });
  if (!read) {
    return read;
  }
  g.earlier.Seal();
  g.had_record =
      ::fstatat(area, apputil::kPreviousRecord, &st, AT_SYMLINK_NOFOLLOW) == 0;
  read = ForEachAreaLine(
      area, apputil::kPreviousRecord,
      g.area_path + "/" + apputil::kPreviousRecord, [&](std::string_view line) {
        if (line.empty()) {
          return;
        }
        const std::string path = apputil::CleanPath(std::string(line));
        if (g.earlier.LineOf(path) == 0) {
          g.record_only.Add(path);
        }
      });
  g.record_only.Seal();
  return read;
}

}  // namespace

std::optional<size_t> Generation::Journaled(std::string_view path) const {
  auto it = std::lower_bound(
      by_path.begin(), by_path.end(), path,
      [&](size_t i, std::string_view key) { return entries[i].path < key; });
  if (it == by_path.end() || entries[*it].path != path) {
    return std::nullopt;
  }
  return *it;
}

Status ForEachAreaLine(int dir, const char* name, const std::string& shown,
                       const std::function<void(std::string_view)>& on_line) {
  auto fd = apputil::OpenTrusted(dir, name, O_RDONLY);
  if (!fd) {
    return fd.error().err == ENOENT ? Status() : Status(fd.error());
  }
  std::string pending;
  std::vector<char> buf(kChunk);
  for (;;) {
    const ssize_t n =
        retry_eintr([&] { return ::read(fd->get(), buf.data(), buf.size()); });
    if (n < 0) {
      return LastError("read", shown);
    }
    if (n == 0) {
      break;
    }
    pending.append(buf.data(), static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos;
         start = nl + 1) {
      on_line(std::string_view(pending).substr(start, nl - start));
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) {
    on_line(pending);
  }
  return {};
}

Status ReadGeneration(const std::string& app, Generation& g) {
  const std::string top =
      std::string(apputil::kStateDir) + "/" + apputil::kPreviousDirName;
  g.area_path = apputil::PreviousArea(apputil::kStateDir, app);
  auto top_fd = open_private_dir(AT_FDCWD, top, top);
  if (!top_fd) {
    return top_fd.error();
  }
  auto area = open_private_dir(top_fd->get(), app, g.area_path);
  if (!area) {
    return area.error();
  }
  g.area = std::move(*area);
  if (Status read = read_journal(g); !read) {
    return read;
  }
  auto current = ReadAppManifest(app);
  if (!current) {
    return current.error();
  }
  if (*current) {
    g.current = std::move((*current)->entries);
  }
  return read_earlier(g);
}

}  // namespace appctl
