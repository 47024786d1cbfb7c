// Putting the saved configuration back: the archive read member by member,
// each member put in place whole or not at all, so that a full disk leaves
// a configuration file as it was, never cut short.
#include "restore.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apputil/own_files.h"
#include "apputil/safe_walk.h"
#include "apputil/temp_file.h"
#include "own_places.h"
#include "records.h"
#include "run_state.h"
#include "saved_archive.h"
#include "temps.h"

using apputil::LastError;
using apputil::Status;

namespace {

// Why a member could not be put back, as a message shows it.
using Failure = std::optional<std::string>;

Failure failed(const Status& s) {
  if (s) {
    return std::nullopt;
  }
  return apputil::ErrorReason(s.error().err);
}

Failure failed_now(const char* what) {
  return std::string(what) + ": " + apputil::ErrorReason(errno);
}

// libarchive's text for its last failure.
std::string archive_why(archive* a) {
  const char* text = a != nullptr ? archive_error_string(a) : nullptr;
  return text != nullptr ? text : "cannot read the archive";
}

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using Archive = std::unique_ptr<archive, ArchiveFree>;

// A directory's times are set once everything below it is in place, as tar
// does: restoring a file into it would change them again.
struct DirTimes {
  std::string path;
  struct timespec times[2];
};

class Restorer {
 public:
  Restorer(RunState& state, archive* a)
      : state_(state), a_(a), state_dirs_(state_places(state)) {}

  // Puts back every member; returns whether all of them are back.
  bool run();

 private:
  bool refused(const std::string& name, const std::string& dst) const;
  Failure restore(archive_entry* e, const std::string& dst);
  // dir: dst's directory, reached and held.
  Failure restore_file(archive_entry* e, const std::string& dst, int dir);
  Failure restore_link(archive_entry* e, const std::string& dst, int dir);
  Failure restore_hard_link(archive_entry* e, const std::string& dst, int dir);
  Failure restore_dir(archive_entry* e, const std::string& dst, int dir);
  Failure write_data(int fd, const std::string& tmp);
  void report(const std::string& what, const std::string& why);

  RunState& state_;
  archive* a_;
  apputil::StateDirs state_dirs_;
  std::vector<DirTimes> dir_times_;
  std::vector<std::string> restored_;
  bool all_back_ = true;
};

// The member's system path: its name below "/", as tar extracts it.
std::string destination(const char* name) {
  return apputil::JoinPath("/", name != nullptr ? name : "");
}

void times_of(archive_entry* e, struct timespec times[2]) {
  times[0] = {0, UTIME_NOW};
  if (archive_entry_atime_is_set(e) != 0) {
    times[0] = {archive_entry_atime(e), archive_entry_atime_nsec(e)};
  }
  times[1] = {archive_entry_mtime(e), archive_entry_mtime_nsec(e)};
}

// Gives the open file or directory fd the member's owner, then its mode: a
// change of owner drops the set-user-ID and set-group-ID bits.
Failure set_owner_and_mode(archive_entry* e, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return failed_now("stat");
  }
  const uid_t uid = static_cast<uid_t>(archive_entry_uid(e));
  const gid_t gid = static_cast<gid_t>(archive_entry_gid(e));
  if ((st.st_uid != uid || st.st_gid != gid) && ::fchown(fd, uid, gid) != 0) {
    return failed_now("chown");
  }
  if (::fchmod(fd, archive_entry_perm(e) & 07777) != 0) {
    return failed_now("chmod");
  }
  return std::nullopt;
}

// Gives the link name in dir the member's owner; a link has no mode of its
// own.
Failure set_link_owner(archive_entry* e, int dir, const char* name) {
  const uid_t uid = static_cast<uid_t>(archive_entry_uid(e));
  const gid_t gid = static_cast<gid_t>(archive_entry_gid(e));
  if (::fchownat(dir, name, uid, gid, AT_SYMLINK_NOFOLLOW) != 0) {
    return failed_now("chown");
  }
  return std::nullopt;
}

// The directory that holds path, reached as the mirror reaches its own
// (apputil/safe_walk.h), its missing directories created as tar does.
apputil::Result<apputil::Fd> reach_parent(const std::string& path) {
  return apputil::OpenParentSafely(path, apputil::Missing::make, 0755);
}

// The paths that lie below none of the others, each once.
std::vector<std::string> outermost(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  std::vector<std::string> out;
  for (const std::string& p : paths) {
    bool below = false;
    for (std::string d = apputil::DirPart(p); !below && d != "/";
         d = apputil::DirPart(d)) {
      below = std::binary_search(paths.begin(), paths.end(), d);
    }
    if (!below) {
      out.push_back(p);
    }
  }
  return out;
}

bool Restorer::refused(const std::string& name, const std::string& dst) const {
  return apputil::Climbs(name) || dst == "/" || state_dirs_.Reaches(dst);
}

void Restorer::report(const std::string& what, const std::string& why) {
  say("[Error] can't restore " + what + ": " + why + "\n");
  note_failure(state_.failures, "can't restore " + what + ": " + why);
  all_back_ = false;
}

Failure Restorer::write_data(int fd, const std::string& tmp) {
  for (;;) {
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int r = archive_read_data_block(a_, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) {
      return std::nullopt;
    }
    if (r < ARCHIVE_WARN) {
      return "read " + state_.backup_path + ": " + archive_why(a_);
    }
    // Blocks come at their offsets: the holes of a sparse member stay holes.
    for (size_t done = 0; done < size;) {
      ssize_t w = apputil::retry_eintr([&] {
        return ::pwrite(fd, static_cast<const char*>(buf) + done, size - done,
                        static_cast<off_t>(offset) + static_cast<off_t>(done));
      });
      if (w < 0) {
        return failed(LastError("write", tmp));
      }
      done += static_cast<size_t>(w);
    }
  }
}

// Written beside dst and flushed before the rename: after a full disk or a
// power cut dst holds the file it held or the whole saved one.
Failure Restorer::restore_file(archive_entry* e, const std::string& dst,
                               int dir) {
  apputil::TempFile tmp(temp_sibling(dst), dst);
  size_t slot = add_pending_temp(state_, tmp.path());
  auto fd = tmp.CreateFile(0600, dir);
  Failure why = fd ? write_data(fd->get(), tmp.path()) : failed(fd.error());
  if (!why && ::ftruncate(fd->get(), archive_entry_size(e)) != 0) {
    why = failed_now("truncate");
  }
  if (!why) {
    why = set_owner_and_mode(e, fd->get());
  }
  struct timespec times[2];
  times_of(e, times);
  if (!why && ::futimens(fd->get(), times) != 0) {
    why = failed_now("utimens");
  }
  if (!why && ::fsync(fd->get()) != 0) {
    why = failed_now("fsync");
  }
  if (!why) {
    why = failed(fd->close(tmp.path()));
  }
  if (!why) {
    why = failed(tmp.Commit(apputil::Flush::no, dir));
  }
  tmp.Discard();
  settle_pending_temp(state_, slot);
  return why;
}

Failure Restorer::restore_link(archive_entry* e, const std::string& dst,
                               int dir) {
  const char* text = archive_entry_symlink(e);
  apputil::TempFile tmp(temp_sibling(dst), dst);
  size_t slot = add_pending_temp(state_, tmp.path());
  const char* name = apputil::NameThrough(dir, tmp.path());
  Failure why = failed(tmp.CreateLink(text != nullptr ? text : "", dir));
  if (!why) {
    why = set_link_owner(e, dir, name);
  }
  struct timespec times[2];
  times_of(e, times);
  if (!why && ::utimensat(dir, name, times, AT_SYMLINK_NOFOLLOW) != 0) {
    why = failed_now("utimens");
  }
  if (!why) {
    why = failed(tmp.Commit(apputil::Flush::no, dir));
  }
  settle_pending_temp(state_, slot);
  return why;
}

bool same_file(int dir_a, const char* a, int dir_b, const char* b) {
  struct stat sa {};
  struct stat sb {};
  return ::fstatat(dir_a, a, &sa, AT_SYMLINK_NOFOLLOW) == 0 &&
         ::fstatat(dir_b, b, &sb, AT_SYMLINK_NOFOLLOW) == 0 &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// A second name of a file restored before it: linked under a temporary
// name, then renamed over dst. A name the archive holds twice (a back list
// naming one file twice) is its own target: it is back already.
Failure Restorer::restore_hard_link(archive_entry* e, const std::string& dst,
                                    int dir) {
  const char* link_name = archive_entry_hardlink(e);
  const std::string target = destination(link_name);
  if (refused(link_name, target)) {
    return std::string("refused link target ") + target;
  }
  auto target_dir = apputil::OpenParentSafely(target);
  if (!target_dir) {
    return target_dir.error().text();
  }
  const char* target_name = apputil::NameThrough(target_dir->get(), target);
  const char* name = apputil::NameThrough(dir, dst);
  if (same_file(target_dir->get(), target_name, dir, name)) {
    return std::nullopt;
  }
  apputil::TempFile tmp(temp_sibling(dst), dst);
  size_t slot = add_pending_temp(state_, tmp.path());
  tmp.Claim();
  const char* tmp_name = apputil::NameThrough(dir, tmp.path());
  Failure why;
  if (::linkat(target_dir->get(), target_name, dir, tmp_name, 0) != 0) {
    why = failed_now("link");
  } else {
    why = failed(tmp.Commit(apputil::Flush::no, dir));
  }
  // A rename onto another name of the same file does nothing and leaves the
  // temporary name: it goes too.
  struct stat st {};
  if (!why && ::fstatat(dir, tmp_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    std::ignore = ::unlinkat(dir, tmp_name, 0);
  }
  tmp.Discard();
  settle_pending_temp(state_, slot);
  return why;
}

// An existing directory keeps what it holds and takes the archived owner and
// mode; another kind of file at its place is not replaced.
Failure Restorer::restore_dir(archive_entry* e, const std::string& dst,
                              int dir) {
  const char* name = apputil::NameThrough(dir, dst);
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (::mkdirat(dir, name, 0700) != 0) {
      return failed_now("mkdir");
    }
  } else if (!S_ISDIR(st.st_mode)) {
    return apputil::ErrorReason(ENOTDIR);
  }
  apputil::Fd opened(apputil::retry_eintr([&] {
    return ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }));
  if (!opened) {
    return failed_now("open");
  }
  Failure why = set_owner_and_mode(e, opened.get());
  if (!why) {
    DirTimes& t = dir_times_.emplace_back();
    t.path = dst;
    times_of(e, t.times);
  }
  return why;
}

Failure Restorer::restore(archive_entry* e, const std::string& dst) {
  auto parent = reach_parent(dst);
  if (!parent) {
    return parent.error().text();
  }
  const int dir = parent->get();
  if (archive_entry_hardlink(e) != nullptr) {
    return restore_hard_link(e, dst, dir);
  }
  switch (archive_entry_filetype(e)) {
    case AE_IFREG:
      return restore_file(e, dst, dir);
    case AE_IFLNK:
      return restore_link(e, dst, dir);
    case AE_IFDIR:
      return restore_dir(e, dst, dir);
    default:
      // Pipes and devices hold no configuration.
      return apputil::ErrorReason(EOPNOTSUPP);
  }
}

bool Restorer::run() {
  for (;;) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a_, &e);
    if (r == ARCHIVE_EOF) {
      break;
    }
    if (r < ARCHIVE_WARN) {
      report(state_.backup_path, archive_why(a_));
      break;
    }
    const char* name = archive_entry_pathname(e);
    const std::string dst = destination(name);
    if (refused(name != nullptr ? name : "", dst)) {
      say("[Error] refuse to restore " + dst + "\n");
      continue;  // the next header skips its data
    }
    if (Failure why = restore(e, dst)) {
      report(dst, *why);
    } else {
      restored_.push_back(dst);
    }
  }
  state_.saved.restored = outermost(std::move(restored_));
  for (const DirTimes& t : dir_times_) {
    // Best effort, as tar's: a directory that went meanwhile has no times.
    if (auto dir = apputil::OpenParentSafely(t.path)) {
      std::ignore =
          ::utimensat(dir->get(), apputil::NameThrough(dir->get(), t.path),
                      t.times, AT_SYMLINK_NOFOLLOW);
    }
  }
  end_pending_batch(state_);
  close_temp_journal(state_);
  return all_back_;
}

// A failure of the archive itself: "[Error] WHAT ARCHIVE: WHY", counted.
void report_archive(RunState& state, const std::string& what,
                    const std::string& why) {
  say("[Error] " + what + " " + state.backup_path + ": " + why + "\n");
  note_failure(state.failures, what + " " + state.backup_path + ": " + why);
}

// Reads the archive from its start; returns libarchive's failure, or "".
std::string open_archive(archive* a, int fd) {
  if (a == nullptr) {
    return "cannot read the archive";
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    return apputil::ErrorReason(errno);
  }
  if (archive_read_support_filter_bzip2(a) != ARCHIVE_OK ||
      archive_read_support_format_tar(a) != ARCHIVE_OK ||
      archive_read_open_fd(a, fd, 64 * 1024) != ARCHIVE_OK) {
    return archive_why(a);
  }
  return "";
}

}  // namespace

bool restore_config(RunState& state) {
  state.saved.restored.clear();
  if (!state.saved.archive) {
    if (apputil::Status held = hold_saved_config(state, state.backup_path);
        !held) {
      report_archive(state, "can't restore",
                     apputil::ErrorReason(held.error().err));
      return false;
    }
  }
  // A hook or another program that removed the state directory must not
  // leave the package's defaults in place of the configuration: the held
  // archive is restored all the same, and the loss is told.
  const std::string gone = saved_config_gone(state);
  if (!gone.empty()) {
    report_archive(state, "can't keep", gone);
  }
  Archive a(archive_read_new());
  if (std::string why = open_archive(a.get(), state.saved.archive.get());
      !why.empty()) {
    report_archive(state, "can't restore", why);
    return false;
  }
  const bool all_back = Restorer(state, a.get()).run();
  if (!all_back && gone == kSavedConfigVanished) {
    if (Status kept = write_back_saved_config(state); !kept) {
      report_archive(state, "can't keep", kept.error().text());
    }
  }
  if (all_back) {
    // Only the archive the run holds is removed, never what took its name.
    if (gone.empty()) {
      std::ignore = ::unlink(state.backup_path.c_str());
    }
    state.saved.archive = apputil::Fd();
  }
  return all_back;
}
