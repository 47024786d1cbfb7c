// Keeping the previous version of each path the run replaces or removes,
// and the generation's end.
#include "previous_keep.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "apputil/apputil.h"
#include "apputil/previous.h"
#include "apputil/safe_walk.h"
#include "output.h"
#include "previous_area.h"
#include "previous_generation.h"
#include "previous_keep_entry.h"
#include "previous_keep_unchanged.h"
#include "run_state.h"
#include "safe_copy.h"

using apputil::Fd;
using apputil::LastError;
using apputil::retry_eintr;
using apputil::Status;

namespace {

// The disk or the quota of the area's file system is full.
bool out_of_space(const apputil::SysError& error) {
  return error.err == ENOSPC || error.err == EDQUOT;
}

// The generation holds what the run replaced so far but cannot keep path:
// path stays as it is, so that the previous version stays whole.
Status refuse(const std::string& path, const apputil::SysError& error) {
  say("[Error] can't keep the previous version of " + path + ": " +
      error.text() + "\n");
  return error;
}

// With the lock held: keeps the old file or link, open as old, at name in
// dir before it is replaced or removed.
Status keep_old(RunState& state, int dir, const char* name,
                const std::string& where, const OldEntry& old) {
  PreviousKeep& keep = state.previous;
  if (S_ISDIR(old.st.st_mode)) {
    return {};  // no file can be renamed over it: nothing replaces it
  }
  const int64_t bytes = S_ISREG(old.st.st_mode)
                            ? static_cast<int64_t>(old.st.st_blocks) * 512
                            : 0;
  if (keep.bytes + bytes > keep.limit) {
    give_up_keeping(state, beyond_limit(state));
    return {};
  }
  const std::string slot = std::to_string(keep.next_slot++);
  if (Status kept = keep_entry(keep, dir, name, where, old, slot.c_str());
      !kept) {
    if (out_of_space(kept.error())) {
      give_up_keeping(state, kept.error().text());
      return {};
    }
    return refuse(where, kept.error());
  }
  keep.bytes += bytes;
  if (Status noted = journal_line(
          state, {apputil::PreviousEntry::Kind::kept, slot, where});
      !noted) {
    ::unlinkat(keep.area.get(), slot.c_str(), 0);
    keep.bytes -= bytes;
    return refuse(where, noted.error());
  }
  ++keep.replaced;
  return {};
}

// With the lock held: whether the run, in the end, replaced nothing: it made
// no path where none stood, and every path the generation kept stands as it
// was kept (a back-listed file that the restore put back, say).
bool replaced_nothing(RunState& state) {
  PreviousKeep& keep = state.previous;
  if (keep.changes > keep.replaced) {
    return false;
  }
  const std::string path = area_path(state) + "/" + apputil::kPreviousJournal;
  Fd fd(retry_eintr([&] {
    return ::openat(keep.area.get(), apputil::kPreviousJournal,
                    O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  }));
  if (!fd) {
    return false;
  }
  bool unchanged = true;
  auto read = apputil::ReadPreviousJournal(
      fd.get(), path, [&](const apputil::PreviousEntry& e) {
        unchanged = unchanged && stands_as_kept(keep.area.get(), e);
      });
  return read && unchanged;
}

// What stands at name in dir, for keep_previous: nothing (a new path), or
// open.
std::optional<OldEntry> find_old(int dir, const char* name,
                                 const std::string& path) {
  auto old = open_old(dir, name, path);
  if (!old) {
    return std::nullopt;
  }
  return std::move(*old);
}

}  // namespace

void continue_previous(RunState& state) {
  std::lock_guard<std::mutex> hold(state.previous.lock);
  recover_aside(state);
  PreviousKeep& keep = state.previous;
  struct stat st {};
  if (!keep.top ||
      ::fstatat(keep.top.get(),
                (state.app_name + "/" + apputil::kPreviousJournal).c_str(), &st,
                AT_SYMLINK_NOFOLLOW) != 0 ||
      apputil::PreviousBytes(state.state_dir, state.app_name)) {
    return;  // nothing unfinished: begun afresh at the first replacement
  }
  if (Status carried = carry_on_generation(state); !carried) {
    give_up_keeping(state, carried.error().text());
    return;
  }
  keep.started = true;
  if (keep.bytes > keep.limit) {
    give_up_keeping(state, beyond_limit(state));
  }
}

Status keep_previous(RunState& state, int dir, const std::string& name,
                     const std::string& path, bool absent) {
  if (absent) {
    return {};
  }
  std::lock_guard<std::mutex> hold(state.previous.lock);
  PreviousKeep& keep = state.previous;
  if (keep.given_up) {
    return {};
  }
  const std::string where = absolute_path(path);
  auto old = find_old(dir, name.c_str(), where);
  if (!old) {
    return {};  // a new path: found by rollback from the manifests
  }
  if (keep.journaled.contains(where)) {
    ++keep.replaced;
    return {};
  }
  if (!generation_ready(state)) {
    return {};
  }
  return keep_old(state, dir, name.c_str(), where, *old);
}

namespace {

// Calls keep with path's directory, reached from "/" as the mirror reaches
// it, and its last element; nothing stands there when the directory does
// not exist.
template <typename Keep>
Status through_parent(const std::string& path, Keep keep) {
  const std::string where = absolute_path(path);
  auto dir = apputil::OpenParentSafely(where);
  if (!dir) {
    if (dir.error().err == ENOENT) {
      return {};
    }
    return dir.error();
  }
  return keep(dir->get(), std::string(apputil::SplitParent(where).second),
              where);
}

}  // namespace

Status keep_previous(RunState& state, const std::string& path, bool absent) {
  if (absent) {
    return {};
  }
  return through_parent(
      path, [&](int dir, const std::string& name, const std::string& where) {
        return keep_previous(state, dir, name, where);
      });
}

Status keep_previous_dir(RunState& state, int dir, const std::string& name,
                         const std::string& path) {
  std::lock_guard<std::mutex> hold(state.previous.lock);
  PreviousKeep& keep = state.previous;
  const std::string where = absolute_path(path);
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISDIR(st.st_mode)) {
    return {};
  }
  if (keep.journaled.contains(where)) {
    ++keep.replaced;
    return {};
  }
  if (!generation_ready(state)) {
    return {};
  }
  apputil::PreviousEntry entry{apputil::PreviousEntry::Kind::dir, "", where};
  entry.mode = st.st_mode & 07777;
  entry.uid = st.st_uid;
  entry.gid = st.st_gid;
  if (Status noted = journal_line(state, entry); !noted) {
    return refuse(path, noted.error());
  }
  ++keep.replaced;
  return {};
}

Status keep_previous_dir(RunState& state, const std::string& path) {
  return through_parent(
      path, [&](int dir, const std::string& name, const std::string& where) {
        return keep_previous_dir(state, dir, name, where);
      });
}

void previous_to_flush(RunState& state, FlushSet& flush) {
  std::lock_guard<std::mutex> hold(state.previous.lock);
  PreviousKeep& keep = state.previous;
  if (keep.started && !keep.given_up && keep.journal) {
    // Through the journal, a file as the copies are: an overlay tells its
    // directories' device apart from its files'.
    if (keep.unflushed) {
      flush.add(keep.journal, std::nullopt);
      keep.unflushed = false;
    } else {
      flush.add_file(keep.journal);
    }
  }
}

Status flush_previous(RunState& state) {
  std::lock_guard<std::mutex> hold(state.previous.lock);
  PreviousKeep& keep = state.previous;
  if (!keep.started || keep.given_up || !keep.journal) {
    return {};
  }
  // A copy's bytes, the old record and the journal.
  FlushSet flush;
  if (keep.unflushed) {
    flush.add(keep.journal, std::nullopt);
    keep.unflushed = false;
  } else {
    flush.add_file(keep.journal);
  }
  if (Status flushed = flush.flush(); !flushed) {
    return apputil::SysError{flushed.error().err, "flush", area_path(state)};
  }
  return {};
}

void note_previous_change(RunState& state) {
  std::lock_guard<std::mutex> hold(state.previous.lock);
  state.previous.changed = true;
  ++state.previous.changes;
}

bool carrying_on_previous(RunState& state) {
  std::lock_guard<std::mutex> hold(state.previous.lock);
  return state.previous.started && !state.previous.given_up;
}

void finish_previous(RunState& state, ManifestWritten manifest) {
  const bool no_manifest = manifest == ManifestWritten::no;
  std::lock_guard<std::mutex> hold(state.previous.lock);
  PreviousKeep& keep = state.previous;
  if (!keep.started || keep.given_up) {
    if (keep.changed && !keep.given_up) {
      // What an older generation kept is no longer what the last run
      // replaced.
      remove_area(state);
    }
    return;
  }
  if (keep.older_aside && replaced_nothing(state)) {
    put_older_back(state);
    return;
  }
  std::string why = "the run's manifest was not written";
  if (!no_manifest) {
    Status written = write_generation_index(state);
    if (written) {
      drop_older(state);
      return;
    }
    why = written.error().text();
  }
  // What was kept stays: the next run carries the generation on.
  say("[Warning] the previous version of " + state.app_name +
      " is not whole yet: " + why + "; the next run makes it whole\n");
}
