/*
 * Loads the state a rollback works from into one Generation, and supplies the line reader and path
 * lookups that its later steps share. ReadGeneration opens the area, then takes in the last run's
 * manifest, the journal and the kept manifest and record, in that order, because the later tables
 * refer to the first. ForEachAreaLine streams the area's files to callbacks that keep only parsed
 * entries or paths. A failure part way returns at once and leaves the Generation partly filled.
 */
#include "appctl/rollback_generation.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <tuple>
#include <utility>

#include "apputil/apputil.h"
#include "apputil/dir.h"
#include "apputil/manifest.h"
#include "apputil/places.h"
#include "apputil/trusted_file.h"

namespace appctl {
namespace {

using apputil::Fd;
using apputil::LastError;
using apputil::ManifestEntry;
using apputil::ManifestKind;
using apputil::PreviousEntry;
using apputil::retry_eintr;
using apputil::Status;
using apputil::SysError;

constexpr size_t kChunk = 64 * 1024;

// Opens the directory name in at, never through a link, when it is root's
// alone: owned by this user, and no one else may enter it.
apputil::Result<Fd> open_private_dir(int at, const std::string& name,
                                     const std::string& shown) {
  // The checks below use the opened handle, not the name, so they hold for the very directory that
  // is returned.
  Fd fd(retry_eintr([&] {
    return ::openat(at, name.c_str(),
                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    return LastError("open", shown);
  }
  // Any group or other bit refuses it: 0700 & 077 is 0, but 0750 & 077 is 050.
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return SysError{EPERM, "use", shown, "not root's alone"};
  }
  return fd;
}

// The journal's entries, the first for each path only, in g, and the area's
// names that they use into slots; a line that is no entry, or a last line
// cut short, is passed over and told in g.lost.
Status read_journal(Generation& g, std::vector<uint64_t>& slots) {
  const std::string shown = g.area_path + "/" + apputil::kPreviousJournal;
  size_t number = 0;
  Status read = ForEachAreaLine(
      g.area.get(), apputil::kPreviousJournal, shown,
      [&](std::string_view line, bool ended) {
        // Counts bad lines too, so the number reported is the line's place in the journal, from 1.
        ++number;
        auto entry = ended ? apputil::ParsePreviousEntry(line) : std::nullopt;
        if (!entry) {
          g.lost.push_back(
              {shown + ":" + std::to_string(number),
               ended ? "cannot know what this journal line was for: no entry"
                     : "cannot know what this journal line was for, cut "
                       "short: " +
                           apputil::EscapeManifestField(line.substr(0, 256))});
          return;
        }
        // Slots are collected before KeepFirstOfEach drops repeated paths, so an area entry named
        // only by a dropped line still counts as journaled and FindLost does not take it for an
        // orphan.
        if (entry->kind == PreviousEntry::Kind::kept) {
          slots.push_back(SlotNumber(entry->slot));
        }
        g.entries.Add(*entry);
      });
  if (!read) {
    return read;
  }
  // FindLost looks slots up with a binary search, which needs this order.
  std::sort(slots.begin(), slots.end());
  g.entries.KeepFirstOfEach();
  return {};
}

// The previous version's manifest and record, by their paths.
Status read_earlier(Generation& g) {
  const int area = g.area.get();
  struct stat st {};
  g.had_manifest = ::fstatat(area, apputil::kPreviousManifest, &st,
                             AT_SYMLINK_NOFOLLOW) == 0;
  // Only makes room ahead of the parsing; a failed open is left for ForEachAreaLine below to
  // report.
  if (auto fd =
          apputil::OpenTrusted(area, apputil::kPreviousManifest, O_RDONLY)) {
    g.earlier.ReserveFor(fd->get());
  }
  Status read =
      ForEachAreaLine(area, apputil::kPreviousManifest,
                      g.area_path + "/" + apputil::kPreviousManifest,
                      [&](std::string_view line, bool) {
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
  read = ForEachAreaLine(area, apputil::kPreviousRecord,
                         g.area_path + "/" + apputil::kPreviousRecord,
                         [&](std::string_view line, bool) {
                           if (line.empty()) {
                             return;
                           }
                           const std::string path =
                               apputil::CleanPath(std::string(line));
                           if (g.earlier.LineOf(path) == 0) {
                             g.record_only.Add(path);
                           }
                         });
  g.record_only.Seal();
  return read;
}

}  // namespace

uint64_t SlotNumber(std::string_view name) {
  uint64_t n = 0;
  // The result can be ignored because n stays 0 when there are no digits or the number overflows.
  // Nineteen digits always fit in 64 bits, and "007" gives 7.
  std::ignore = std::from_chars(name.data(), name.data() + name.size(), n);
  return n;
}

// Sorts indices, not entries, so the journal's order survives: paths /b, /a, /c give 1, 0, 2. Must
// run again after entries are added, as FindLost does.
void Generation::IndexEntries() {
  by_path.resize(entries.size());
  for (size_t i = 0; i < by_path.size(); ++i) {
    by_path[i] = static_cast<uint32_t>(i);
  }
  std::sort(by_path.begin(), by_path.end(), [&](uint32_t a, uint32_t b) {
    return entries.PathAt(a) < entries.PathAt(b);
  });
}

std::optional<size_t> Generation::Journaled(std::string_view path) const {
  auto it = std::lower_bound(by_path.begin(), by_path.end(), path,
                             [&](uint32_t i, std::string_view key) {
                               return entries.PathAt(i) < key;
                             });
  // lower_bound stops at the first path not less than the key, which may be a different one.
  if (it == by_path.end() || entries.PathAt(*it) != path) {
    return std::nullopt;
  }
  return *it;
}

Status ForEachAreaLine(
    int dir, const char* name, const std::string& shown,
    const std::function<void(std::string_view, bool)>& on_line) {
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
    // Carries an unfinished line over to the next read: "ab\ncd" then "e\n" gives "ab" and "cde".
    // A line may thus be longer than kChunk.
    pending.append(buf.data(), static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos;
         start = nl + 1) {
      // The view points into pending, which is erased below, so a callback must copy what it
      // keeps.
      on_line(std::string_view(pending).substr(start, nl - start), true);
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) {
    on_line(pending, false);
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
  // Opened relative to the checked parent's handle, so the path is not walked again from the root.
  auto area = open_private_dir(top_fd->get(), app, g.area_path);
  if (!area) {
    return area.error();
  }
  g.area = std::move(*area);
  auto current = ReadAppManifest(app);
  if (!current) {
    return current.error();
  }
  if (*current) {
    // Assigned in place, so the pointers to current that entries and earlier hold stay valid.
    g.current = std::move((*current)->entries);
  }
  if (Status read = read_journal(g, g.journal_slots); !read) {
    return read;
  }
  if (Status read = read_earlier(g); !read) {
    return read;
  }
  g.IndexEntries();
  return {};
}

// Ask only after FindLost, which fills and seals lost_paths; ReadGeneration does not.
bool Generation::IsLost(std::string_view path) const {
  return lost_paths.Contains(path);
}

}  // namespace appctl
