// The install record.
#include "install_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <tuple>
#include <utility>
#include <vector>

#include "own_places.h"
#include "run_state.h"

using apputil::Fd;
using apputil::LastError;
using apputil::retry_eintr;

namespace {

// The record's name is needed only to open it and to report a failure, not
// for every line.
std::string record_path(const RunState& state) {
  return state.uninstall_dir + state.app_name;
}

// The record's name while the run writes it: one that the readers of the
// records pass over, as a record on its way into place.
std::string record_temp_name(const RunState& state) {
  return state.app_name + kRecordPlacingSuffix;
}

std::string record_temp_path(const RunState& state) {
  return state.uninstall_dir + record_temp_name(state);
}

// Opens the record the run writes unless it is open; the run's first
// record begins it empty, the old record standing until finish_install_record
// puts the new one in its place.
Outcome open_record(RunState& state) {
  if (!state.record.fd) {
    RETURN_IF_STOPPED(open_own_file(
        state.uninstall_dir, record_temp_name(state), "install record",
        O_WRONLY | O_APPEND | O_CREAT, state.record.fd));
    struct stat st {};
    if (::fstat(state.record.fd.get(), &st) != 0) {
      return Outcome::Stop(LastError("stat", record_temp_path(state)));
    }
    state.record.size = st.st_size;
  }
  if (state.record.first) {
    state.record.first = false;
    if (::ftruncate(state.record.fd.get(), 0) != 0) {
      return Outcome::Stop(LastError("truncate", record_temp_path(state)));
    }
    state.record.size = 0;
  }
  return {};
}

// Whether the files at a and b in dir hold the same bytes: compared a
// block at a time, so that a large record costs no memory.
bool same_content(int dir, const char* a, const char* b) {
  Fd fds[2];
  struct stat st[2] = {};
  const char* names[2] = {a, b};
  for (int i = 0; i < 2; ++i) {
    fds[i] = Fd(retry_eintr([&] {
      return ::openat(dir, names[i],
                      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    }));
    if (!fds[i] || ::fstat(fds[i].get(), &st[i]) != 0 ||
        !S_ISREG(st[i].st_mode)) {
      return false;
    }
  }
  if (st[0].st_size != st[1].st_size) {
    return false;
  }
  constexpr size_t kBlock = 1 << 16;
  std::vector<char> one(kBlock);
  std::vector<char> two(kBlock);
  for (off_t at = 0; at < st[0].st_size;) {
    auto x = apputil::PreadFull(fds[0].get(), one.data(), kBlock, at, a);
    auto y = apputil::PreadFull(fds[1].get(), two.data(), kBlock, at, b);
    if (!x || !y || *x != *y || *x == 0 ||
        std::memcmp(one.data(), two.data(), *x) != 0) {
      return false;
    }
    at += static_cast<off_t>(*x);
  }
  return true;
}

// Cuts the record back to size bytes. Should this fail, the record names
// paths that were not installed, which an uninstaller finds missing: no
// harm done.
void cut_record(RunState& state, off_t size) {
  if (!state.record.fd || size >= state.record.size) {
    return;
  }
  state.record.size = size;
  std::ignore = ::ftruncate(state.record.fd.get(), size);
}

// Appends text, whole lines, to the record. When it does not land whole,
// the record is cut back to its last whole line and the failure returned;
// landed tells how many bytes of text stay.
Outcome append_lines(RunState& state, std::string_view text, size_t& landed) {
  landed = 0;
  while (landed < text.size()) {
    ssize_t n = retry_eintr([&] {
      return ::write(state.record.fd.get(), text.data() + landed,
                     text.size() - landed);
    });
    if (n <= 0) {
      // An uninstaller reading the record must never meet part of a path.
      apputil::SysError error =
          n < 0 ? LastError("write", record_path(state))
                : apputil::SysError{EIO, "write", record_path(state)};
      const size_t end = text.rfind('\n', landed == 0 ? 0 : landed - 1);
      landed = end == std::string_view::npos || landed == 0 ? 0 : end + 1;
      std::ignore = ::ftruncate(state.record.fd.get(),
                                state.record.size + static_cast<off_t>(landed));
      state.record.size += static_cast<off_t>(landed);
      return Outcome::Stop(error);
    }
    landed += static_cast<size_t>(n);
  }
  state.record.size += static_cast<off_t>(landed);
  return {};
}

}  // namespace

Outcome record_install_file(RunState& state, const std::string& path,
                            size_t& appended) {
  appended = 0;
  if (state.skip_set.contains(path)) {
    return {};
  }
  RETURN_IF_STOPPED(open_record(state));
  // One write per line, so that the line lands whole in append mode.
  return append_lines(state, path + "\n", appended);
}

void RecordAhead::write(RunState& state,
                        const std::vector<const std::string*>& paths) {
  lines_.clear();
  next_ = 0;
  stop_ = {};
  ahead_ = true;
  std::string text;
  for (const std::string* path : paths) {
    if (!state.skip_set.contains(*path)) {
      text += *path;
      text += '\n';
    }
  }
  // Skipped paths alone: the record stays as it is, not even emptied.
  if (text.empty()) {
    lines_.assign(paths.size(), {0, 0});
    return;
  }
  if (Outcome opened = open_record(state); !opened) {
    stop_ = std::move(opened);
    return;
  }
  off_t at = state.record.size;
  for (const std::string* path : paths) {
    const size_t length = state.skip_set.contains(*path) ? 0 : path->size() + 1;
    lines_.emplace_back(at, length);
    at += static_cast<off_t>(length);
  }
  size_t landed = 0;
  stop_ = append_lines(state, text, landed);
  if (!stop_) {
    // Only the lines that landed whole are handed out; the next path's
    // turn tells the stop.
    size_t whole = 0;
    while (whole < lines_.size() &&
           lines_[whole].first + static_cast<off_t>(lines_[whole].second) <=
               lines_.front().first + static_cast<off_t>(landed)) {
      ++whole;
    }
    lines_.resize(whole);
  }
}

Outcome RecordAhead::next(RunState& state, const std::string& path,
                          size_t& appended) {
  appended = 0;
  if (!ahead_) {
    return record_install_file(state, path, appended);
  }
  if (next_ == lines_.size()) {
    ahead_ = false;
    if (!stop_) {
      return stop_;
    }
    return record_install_file(state, path, appended);
  }
  appended = lines_[next_++].second;
  return {};
}

void RecordAhead::withdraw(RunState& state, size_t appended) {
  if (appended == 0) {
    return;
  }
  if (!ahead_ || next_ == 0) {
    withdraw_record(state, appended);
    return;
  }
  // The lines after it go too: their files are not in place yet, and each
  // will be recorded on its own.
  cut_record(state, lines_[next_ - 1].first);
  ahead_ = false;
}

void RecordAhead::end(RunState& state) {
  if (ahead_ && next_ < lines_.size()) {
    cut_record(state, lines_[next_].first);
  }
  ahead_ = false;
  lines_.clear();
}

void withdraw_record(RunState& state, size_t bytes) {
  if (bytes == 0 || !state.record.fd) {
    return;
  }
  cut_record(state, state.record.size - static_cast<off_t>(bytes));
}

void close_install_record(RunState& state) {
  std::ignore = state.record.fd.close();  // append writes are already done
}

namespace {

// The directory of the records, open.
Fd open_record_dir(const RunState& state) {
  return Fd(retry_eintr([&] {
    return ::open(apputil::CleanPath(state.uninstall_dir).c_str(),
                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }));
}

}  // namespace

Fd end_install_record(RunState& state) {
  close_install_record(state);
  if (state.record.first) {
    return {};  // nothing recorded: the old record stands
  }
  state.record.first = true;
  const std::string temp = record_temp_name(state);
  Fd dir = open_record_dir(state);
  if (!dir) {
    return {};
  }
  // The same record as the run before stays, and costs no flush; a run
  // stopped before its first line landed leaves the old one too.
  if (state.record.size == 0 ||
      same_content(dir.get(), temp.c_str(), state.app_name.c_str())) {
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return {};
  }
  Fd fd(retry_eintr([&] {
    return ::openat(dir.get(), temp.c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  }));
  if (!fd) {
    // Opened for the flush and the rename that follow; without it, the old
    // record stays.
    ::unlinkat(dir.get(), temp.c_str(), 0);
  }
  return fd;
}

apputil::Status place_install_record(RunState& state, Fd record, bool flushed) {
  if (!record) {
    return {};
  }
  const std::string temp = record_temp_name(state);
  // On the disk before the rename, as the manifest is: after a power cut
  // the old record or the new one is there, whole.
  if (!flushed && ::fdatasync(record.get()) != 0) {
    return LastError("fsync", record_temp_path(state));
  }
  Fd dir = open_record_dir(state);
  if (!dir) {
    return LastError("open", state.uninstall_dir);
  }
  if (::renameat(dir.get(), temp.c_str(), dir.get(), state.app_name.c_str()) !=
      0) {
    return LastError("rename", record_temp_path(state));
  }
  return {};
}

apputil::Status finish_install_record(RunState& state) {
  return place_install_record(state, end_install_record(state), false);
}
