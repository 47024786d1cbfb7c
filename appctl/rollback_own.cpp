// The end of a rollback: the installer's own files of the application (its
// record, version marker and manifest) put back as the previous version had
// them, and the check that every path of that version is in place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "appctl/app_manifest.h"
#include "appctl/rollback_steps.h"
#include "apputil/apputil.h"
#include "apputil/places.h"
#include "apputil/trust.h"
#include "apputil/trusted_file.h"

namespace appctl {
namespace {

using apputil::FileIdentity;
using apputil::LastError;
using apputil::ManifestEntry;
using apputil::ManifestKind;
using apputil::Status;
using apputil::SysError;

constexpr size_t kChunk = 64 * 1024;

// The status of the area's file name as the put-back copy of it is to have:
// root's, mode (or the kept file's own when mode is 0), the kept times.
Looks looks_of_kept(int area, const char* name, mode_t mode) {
  Looks looks;
  struct stat st {};
  if (::fstatat(area, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    looks.mode = mode != 0 ? mode : st.st_mode & 07777;
    looks.times[0] = st.st_atim;
    looks.times[1] = st.st_mtim;
  }
  return looks;
}

// Copies the area's file name to fd.
Status copy_area_file(int area, const char* name, int fd,
                      const std::string& shown) {
  auto src = apputil::OpenTrusted(area, name, O_RDONLY);
  if (!src) {
    return src.error();
  }
  return apputil::CopyFileBytes(src->get(), fd, shown);
}

}  // namespace

const FileIdentity* Rollback::PlacedAt(std::string_view path) const {
  auto i = g_.Journaled(path);
  return i && placed_[*i].inode != 0 ? &placed_[*i] : nullptr;
}

ManifestEntry Rollback::WithPlacedIdentity(ManifestEntry e) const {
  const FileIdentity* placed = PlacedAt(apputil::CleanPath(e.path));
  if (placed != nullptr && e.identity && e.identity->size == placed->size &&
      e.identity->mtime_ns == placed->mtime_ns) {
    e.identity = *placed;
  }
  return e;
}

// Puts what write writes at path, one of the installer's own files, or
// removes path when the previous version had none; through its directory,
// which must be one that only root can change.
void Rollback::PutBackOwnFile(const std::string& path, bool had,
                              const std::function<Status(int)>& write,
                              const Looks& looks) {
  Spot spot;
  switch (Reach(path, had ? Missing::fails : Missing::gone, spot)) {
    case Reached::gone:
      Say("removed", path);  // its directory is gone: so is it
      return;
    case Reached::failed:
      return;
    case Reached::here:
      break;
  }
  struct stat dir {};
  if (::fstat(spot.parent.get(), &dir) != 0) {
    Fail(path, LastError("stat", apputil::DirPart(path)));
    return;
  }
  if (const char* why = apputil::UntrustedStateDir(dir, ::geteuid())) {
    Fail(path, apputil::Refusal(apputil::DirPart(path), why));
    return;
  }
  if (!had) {
    if (!dry() && spot.exists &&
        ::unlinkat(spot.parent.get(), spot.name.c_str(), 0) != 0) {
      Fail(path, LastError("unlink", path));
      return;
    }
    Say("removed", path);
    return;
  }
  if (!dry()) {
    if (Status put =
            PlaceWritten(spot.parent.get(), spot.name, write, looks, path);
        !put) {
      Fail(path, put.error());
      return;
    }
  }
  Say("restored", path);
}

// The kept manifest put back, with the identities of the files put back,
// read and written a piece at a time.
void Rollback::PutBackManifest(const std::string& path) {
  const int area = g_.area.get();
  const std::string shown = g_.area_path + "/" + apputil::kPreviousManifest;
  auto write = [&](int fd) -> Status {
    std::string out;
    Status written;
    Status read =
        ForEachAreaLine(area, apputil::kPreviousManifest, shown,
                        [&](std::string_view line, bool) {
                          auto entry = apputil::ParseManifestEntry(line);
                          if (entry) {
                            out += apputil::FormatManifestEntry(
                                WithPlacedIdentity(std::move(*entry)));
                          } else {
                            out.append(line).push_back('\n');
                          }
                          if (out.size() >= kChunk && written) {
                            written = apputil::WriteAll(fd, out, path);
                            out.clear();
                          }
                        });
    if (!read) {
      return read;
    }
    if (!written) {
      return written;
    }
    return apputil::WriteAll(fd, out, path);
  };
  PutBackOwnFile(path, g_.had_manifest, write,
                 looks_of_kept(area, apputil::kPreviousManifest, 0));
}

void Rollback::PutBackOwnFiles(const std::string& app) {
  const int area = g_.area.get();
  const OwnPaths own(app);
  PutBackOwnFile(
      own.record, g_.had_record,
      [&](int fd) {
        return copy_area_file(area, apputil::kPreviousRecord, fd, own.record);
      },
      looks_of_kept(area, apputil::kPreviousRecord, 0644));
  struct stat marker {};
  const bool had_marker = ::fstatat(area, apputil::kPreviousMarker, &marker,
                                    AT_SYMLINK_NOFOLLOW) == 0;
  PutBackOwnFile(
      own.marker, had_marker, [](int) { return Status(); },
      looks_of_kept(area, apputil::kPreviousMarker, 0644));
  PutBackManifest(own.manifest);
}

// Why what stands at e's path is not what the previous version's manifest
// says was there; nothing when it is.
std::optional<std::string> Rollback::NotInPlace(const ManifestEntry& e) {
  Spot spot;
  switch (Reach(e.path, Missing::gone, spot)) {
    case Reached::gone:
      return "missing";
    case Reached::failed:
      return std::nullopt;  // told already
    case Reached::here:
      break;
  }
  if (!spot.exists) {
    return "missing";
  }
  switch (e.kind) {
    case ManifestKind::file:
    case ManifestKind::found:
      if (appctl::ChangedSinceInstalled(e, spot.st, spot.parent.get(),
                                        spot.name,
                                        Unchanged::by_change_time)) {
        return "not the previous version's file";
      }
      return std::nullopt;
    case ManifestKind::link:
    case ManifestKind::found_link:
      if (apputil::LinkTextAt(spot.parent.get(), spot.name, spot.st) !=
          e.text) {
        return "not the previous version's link";
      }
      return std::nullopt;
    case ManifestKind::dir:
      if (!S_ISDIR(spot.st.st_mode)) {
        return "not a directory";
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

void Rollback::TellLost() {
  for (const Generation::Lost& lost : g_.lost) {
    Say("failed", lost.path, lost.why);
  }
  if (!g_.lost.empty()) {
    Complain(std::to_string(g_.lost.size()) +
             (g_.lost.size() == 1 ? " path" : " paths") +
             " of the previous version lost from what the last run kept "
             "(cut by a power failure?); the rest is put back");
  }
}

// Whether every path of the previous version's manifest is in place as it
// says, the files by their identities (those put back as they are now);
// says which are not. The configuration stays as it is, and the remove
// list's paths are not the application's. A dry run takes what it would
// put back as in place.
bool Rollback::AllInPlace() {
  if (!g_.had_manifest) {
    return true;
  }
  int missing = 0;
  for (size_t i = 0; i < g_.earlier.size(); ++i) {
    const ManifestKind kind = g_.earlier.KindAt(i);
    const std::string_view path = g_.earlier.PathAt(i);
    if (kind == ManifestKind::removed || kind == ManifestKind::config ||
        (dry() && g_.Journaled(path)) || g_.IsLost(path)) {
      continue;  // told by TellLost
    }
    const ManifestEntry e = WithPlacedIdentity(g_.earlier.At(i));
    if (auto why = NotInPlace(e)) {
      Fail(e.path, SysError{ENOENT, "put back", e.path, *why});
      ++missing;
    }
  }
  if (missing > 0) {
    Complain(std::to_string(missing) + (missing == 1 ? " path" : " paths") +
             " of the previous version not in place; it is back without "
             "them");
  }
  return missing == 0 && failures_ == 0;
}

}  // namespace appctl
