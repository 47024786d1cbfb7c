// This run's generation of the previous version: begun, carried on, its
// journal written line by line and its index at the end.
#include "previous_generation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "apputil/apputil.h"
#include "apputil/previous.h"
#include "apputil/safe_walk.h"
#include "output.h"
#include "own_places.h"
#include "previous_area.h"
#include "run_state.h"

using apputil::Fd;
using apputil::LastError;
using apputil::retry_eintr;
using apputil::Status;

namespace {

// Keeps the file or link at path (reached through its directory, held) as
// the area's entry slot.
Status keep_path(PreviousKeep& keep, const std::string& path,
                 const char* slot) {
  auto dir = apputil::OpenParentSafely(path);
  if (!dir) {
    return dir.error();
  }
  const std::string name(apputil::SplitParent(path).second);
  auto old = open_old(dir->get(), name.c_str(), path);
  if (!old) {
    return old.error();
  }
  return keep_entry(keep, dir->get(), name.c_str(), path, *old, slot);
}

// With the lock held: reads the record at path, which the run leaves as it
// is until its end (it writes its own beside it). A record that cannot be
// read whole is an error, never a shorter record kept.
Status read_old_record(PreviousKeep& keep, const std::string& path) {
  Fd fd(retry_eintr([&] {
    return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  }));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size == 0) {
    return {};
  }
  keep.had_record = true;
  keep.record_times[0] = st.st_atim;
  keep.record_times[1] = st.st_mtim;
  char buf[1 << 16];
  for (off_t at = 0;;) {
    ssize_t n =
        retry_eintr([&] { return ::pread(fd.get(), buf, sizeof buf, at); });
    if (n < 0) {
      return LastError("read", path);
    }
    if (n == 0) {
      return {};
    }
    keep.old_record.append(buf, static_cast<size_t>(n));
    at += n;
  }
}

// Writes the old record, the marker's times and the old manifest beside
// the kept files.
Status keep_own_files(RunState& state, int area) {
  PreviousKeep& keep = state.previous;
  if (!keep.had_record) {
    // The run writes its own beside it: the record is still the old one.
    const std::string record = state.uninstall_dir + state.app_name;
    if (Status read = read_old_record(keep, record); !read) {
      return read;
    }
  }
  if (keep.had_record) {
    Fd fd(retry_eintr([&] {
      return ::openat(area, apputil::kPreviousRecord,
                      O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    }));
    if (!fd) {
      return LastError("create", apputil::kPreviousRecord);
    }
    RETURN_IF_FAILED(
        apputil::WriteAll(fd.get(), keep.old_record, apputil::kPreviousRecord));
    if (::futimens(fd.get(), keep.record_times) != 0 ||
        (keep.flush_each && ::fsync(fd.get()) != 0)) {
      return LastError("touch", apputil::kPreviousRecord);
    }
  }
  struct stat st {};
  const std::string marker = state.version_dir + state.app_name;
  if (::lstat(marker.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    Fd fd(retry_eintr([&] {
      return ::openat(area, apputil::kPreviousMarker,
                      O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    }));
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (!fd || ::futimens(fd.get(), times) != 0) {
      return LastError("keep", marker);
    }
  }
  const std::string manifest = manifest_path(state);
  if (::lstat(manifest.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    RETURN_IF_FAILED(keep_path(state.previous, absolute_path(manifest),
                               apputil::kPreviousManifest));
  }
  return {};
}

// The index's temporary name in the area.
constexpr char kIndexTemp[] = ".index";

// With the lock held: the index under its temporary name, written when the
// generation is opened with a line of the final length, so that writing it
// at the end takes no more space: a disk that fills up meanwhile does not
// keep the generation from being made whole. Failing here, the index is
// made at the end.
void prepare_index(PreviousKeep& keep) {
  keep.index = Fd(retry_eintr([&] {
    return ::openat(keep.area.get(), kIndexTemp,
                    O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  }));
  const std::string line = apputil::FormatPreviousIndex(0);
  if (keep.index && retry_eintr([&] {
                      return ::pwrite(keep.index.get(), line.data(),
                                      line.size(), 0);
                    }) != static_cast<ssize_t>(line.size())) {
    keep.index = Fd();
  }
}

// With the lock held: removes the older generation (or sets it aside) and
// begins this run's.
Status begin_generation(RunState& state) {
  PreviousKeep& keep = state.previous;
  RETURN_IF_FAILED(open_top(state, keep, /*make=*/true));
  const std::string area = area_path(state);
  if (!set_older_aside(state)) {
    // The index goes first: a removal cut short leaves no whole generation.
    ::unlinkat(keep.top.get(),
               (state.app_name + "/" + apputil::kPreviousIndex).c_str(), 0);
    RETURN_IF_FAILED(apputil::RemoveTreeAt(keep.top.get(), state.app_name));
    if (::mkdirat(keep.top.get(), state.app_name.c_str(), 0700) != 0) {
      return LastError("mkdir", area);
    }
  }
  RETURN_IF_FAILED(open_area(state));
  RETURN_IF_FAILED(set_limit(state));
  prepare_index(keep);
  RETURN_IF_FAILED(keep_own_files(state, keep.area.get()));
  keep.unflushed = true;
  keep.journal = Fd(retry_eintr([&] {
    return ::openat(keep.area.get(), apputil::kPreviousJournal,
                    O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  }));
  if (!keep.journal) {
    return LastError("create", area + "/" + apputil::kPreviousJournal);
  }
  keep.started = true;
  return {};
}

}  // namespace

Status keep_entry(PreviousKeep& keep, int dir, const char* name,
                  const std::string& path, const OldEntry& old,
                  const char* slot) {
  auto kept = keep_old_entry(keep.area.get(),
                             keep.copy_not_link ? Keep::copy : Keep::link_first,
                             dir, name, path, old, slot);
  if (!kept) {
    return kept.error();
  }
  if (*kept == Kept::copy_of_file && keep.flush_each) {
    Fd copy(retry_eintr([&] {
      return ::openat(keep.area.get(), slot, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    }));
    if (!copy || ::fsync(copy.get()) != 0) {
      Status failed = LastError("fsync", path);
      ::unlinkat(keep.area.get(), slot, 0);
      return failed;
    }
  }
  keep.copied = keep.copied || *kept == Kept::copy_of_file;
  keep.unflushed = keep.unflushed || *kept != Kept::link;
  return {};
}

Status write_generation_index(RunState& state) {
  PreviousKeep& keep = state.previous;
  const std::string area = area_path(state);
  const std::string temp = area + "/" + kIndexTemp;
  if (!keep.index) {
    keep.index = Fd(retry_eintr([&] {
      return ::openat(keep.area.get(), kIndexTemp,
                      O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                      0600);
    }));
    if (!keep.index) {
      return LastError("create", temp);
    }
  }
  const std::string line = apputil::FormatPreviousIndex(keep.bytes);
  if (retry_eintr([&] {
        return ::pwrite(keep.index.get(), line.data(), line.size(), 0);
      }) != static_cast<ssize_t>(line.size())) {
    return LastError("write", temp);
  }
  // Copies are flushed with the journal; links need nothing of their own.
  if (::fsync(keep.journal.get()) != 0 ||
      (keep.copied && !keep.flush_each && ::syncfs(keep.area.get()) != 0)) {
    return LastError("fsync", area + "/" + apputil::kPreviousJournal);
  }
  if (::fsync(keep.index.get()) != 0) {
    return LastError("fsync", temp);
  }
  if (::renameat(keep.area.get(), kIndexTemp, keep.area.get(),
                 apputil::kPreviousIndex) != 0) {
    return LastError("rename", temp);
  }
  if (::fsync(keep.area.get()) != 0) {
    return LastError("fsync", area);
  }
  return {};
}

Status carry_on_generation(RunState& state) {
  PreviousKeep& keep = state.previous;
  RETURN_IF_FAILED(open_area(state));
  const std::string path = area_path(state) + "/" + apputil::kPreviousJournal;
  keep.journal = Fd(retry_eintr([&] {
    return ::openat(keep.area.get(), apputil::kPreviousJournal,
                    O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  }));
  if (!keep.journal) {
    return LastError("open", path);
  }
  auto whole = apputil::ReadPreviousJournal(
      keep.journal.get(), path,
      [&](const apputil::PreviousEntry& e) { keep.journaled.insert(e.path); });
  if (!whole) {
    return whole.error();
  }
  struct stat st {};
  if (::fstat(keep.journal.get(), &st) != 0) {
    return LastError("stat", path);
  }
  // A line cut short is cut off, so that the next one begins a line.
  if (st.st_size > *whole && ::ftruncate(keep.journal.get(), *whole) != 0) {
    return LastError("truncate", path);
  }
  keep.journal_size = *whole;
  RETURN_IF_FAILED(count_slots(state));
  prepare_index(keep);
  return set_limit(state);
}

void give_up_keeping(RunState& state, const std::string& why) {
  say("[Warning] the previous version of " + state.app_name +
      " is not kept: " + why + "\n");
  state.previous.given_up = true;
  remove_area(state);
}

bool generation_ready(RunState& state) {
  PreviousKeep& keep = state.previous;
  if (keep.given_up) {
    return false;
  }
  if (!keep.started) {
    if (Status begun = begin_generation(state); !begun) {
      give_up_keeping(state, begun.error().text());
      return false;
    }
  }
  return true;
}

Status journal_line(RunState& state, const apputil::PreviousEntry& entry) {
  PreviousKeep& keep = state.previous;
  const std::string line = apputil::FormatPreviousEntry(entry);
  if (Status w = apputil::WriteAll(keep.journal.get(), line,
                                   apputil::kPreviousJournal);
      !w) {
    std::ignore = ::ftruncate(keep.journal.get(), keep.journal_size);
    return w;
  }
  keep.journal_size += static_cast<int64_t>(line.size());
  return {};
}
