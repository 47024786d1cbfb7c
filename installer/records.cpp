// Output, fatal stops, the progress document and file, the install record.
#include "records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <tuple>
#include <utility>

#include "apputil/temp_file.h"
#include "own_places.h"
#include "run_state.h"
#include "temps.h"

using apputil::Fd;
using apputil::LastError;
using apputil::retry_eintr;
using apputil::Status;

namespace {

int64_t monotonic_ns() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    // Control characters and the HTML-sensitive "<", ">" and "&" as \u00xx.
    if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript; escape them too.
    if (c == 0xe2 && i + 2 < s.size() && s[i + 1] == '\x80' &&
        (s[i + 2] == '\xa8' || s[i + 2] == '\xa9')) {
      out += s[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out += static_cast<char>(c);
  }
  out += '"';
}

// The progress file is replaced by a rename so that a reader sees the old
// document or the new one, never a torn one. The temporary name starts with
// "." so that it can never be another application's progress file.
void store_progress_file(RunState& state, const std::string& doc) {
  apputil::TempFile file(
      state.staging_dir + "/." + apputil::ProgressFileName(state.app_name),
      state.json_path);
  auto fd = file.CreateFile(0644);
  Status stored = fd ? Status() : Status(fd.error());
  // Readable by a poller of any user, whatever the administrator's umask.
  if (stored && (state.umask & 0644) != 0) {
    std::ignore = ::fchmod(fd->get(), 0644);
  }
  if (stored) {
    stored = apputil::WriteAll(fd->get(), doc, file.path());
  }
  if (stored) {
    stored = fd->close(file.path());
  }
  if (stored) {
    stored = file.Commit(apputil::Flush::no);
  }
  if (!stored) {
    // A poller would go on reading an older document: the run must not end
    // as if all was done. Said and counted once; the next documents may
    // still land.
    if (!state.progress.store_failed) {
      state.progress.store_failed = true;
      const std::string why = "can't store the progress file " +
                              state.json_path + ": " +
                              apputil::ErrorReason(stored.error().err);
      say("[Error] " + why + "\n");
      note_failure(state.failures, why);
    }
    return;
  }
  state.progress.last_write_ns = monotonic_ns();
  state.progress.unsaved.clear();
}

}  // namespace

namespace {

// The text of this thread's innermost SayGroup, or null.
thread_local std::string* said = nullptr;

void write_out(std::string_view text) {
  // Standard output is a log; a reader that went away must not stop the run.
  std::ignore = apputil::WriteAll(STDOUT_FILENO, text, "stdout");
}

}  // namespace

void say(std::string_view text) {
  if (said != nullptr) {
    said->append(text);
    return;
  }
  write_out(text);
}

SayGroup::SayGroup() : outer_(std::exchange(said, &text_)) {}

SayGroup::~SayGroup() {
  said = outer_;
  if (!text_.empty()) {
    say(text_);
  }
}

int end_stopped_run(RunState& state, const Outcome& stop) {
  remove_pending_temps(state);
  std::string line =
      apputil::LogTimestamp(apputil::LocalTime(std::time(nullptr))) + " " +
      stop.text() + "\n";
  std::ignore = apputil::WriteAll(STDERR_FILENO, line, "stderr");
  // A program showing the progress learns that the run has ended, and why.
  if (state.progress.ours) {
    state.loger.Error = stop.text();
    store_progress_file(state, progress_document(state.loger));
  }
  return kExitFatal;
}

void note_failure(Failures& failures, std::string text) {
  if (failures.count++ == 0) {
    failures.first = std::move(text);
  }
}

std::string failure_summary(const Failures& failures) {
  if (failures.count == 0) {
    return "";
  }
  return std::to_string(failures.count) +
         (failures.count == 1 ? " failure; first: " : " failures; first: ") +
         failures.first;
}

std::string progress_document(const Loger& loger) {
  std::string doc;
  doc.reserve(128);
  doc += "{\"now\":" + std::to_string(loger.Now);
  doc += ",\"total\":" + std::to_string(loger.Total);
  doc += ",\"complete\":" + std::to_string(loger.Complete);
  doc += ",\"reboot\":" + std::to_string(loger.Reboot);
  doc += ",\"error\":";
  append_json_string(doc, loger.Error);
  doc += ",\"step\":";
  append_json_string(doc, loger.Step);
  doc += ",\"description\":";
  append_json_string(doc, loger.Description);
  doc += '}';
  return doc;
}

void write_json_tofile(RunState& state, Publish when) {
  std::string doc = progress_document(state.loger);
  say(doc + " \n");
  if (when == Publish::throttled && state.progress.last_write_ns >= 0 &&
      monotonic_ns() - state.progress.last_write_ns < kProgressFileInterval) {
    state.progress.unsaved = std::move(doc);
    return;
  }
  store_progress_file(state, doc);
}

void flush_progress_file(RunState& state) {
  if (!state.progress.unsaved.empty()) {
    store_progress_file(state, std::string(state.progress.unsaved));
  }
}

namespace {

// The record's name is needed only to open it and to report a failure, not
// for every line.
std::string record_path(const RunState& state) {
  return state.uninstall_dir + state.app_name;
}

// Opens the record unless it is open; the run's first record empties it.
Outcome open_record(RunState& state) {
  if (!state.record.fd) {
    RETURN_IF_STOPPED(open_own_file(state.uninstall_dir, state.app_name,
                                    "install record",
                                    O_WRONLY | O_APPEND | O_CREAT,
                                    state.record.fd));
    struct stat st {};
    if (::fstat(state.record.fd.get(), &st) != 0) {
      return Outcome::Stop(LastError("stat", record_path(state)));
    }
    state.record.size = st.st_size;
  }
  if (state.record.first) {
    state.record.first = false;
    if (state.record.size > 0) {
      note_old_record(state, record_path(state), state.record.fd.get());
    }
    if (::ftruncate(state.record.fd.get(), 0) != 0) {
      return Outcome::Stop(LastError("truncate", record_path(state)));
    }
    state.record.size = 0;
  }
  return {};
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
    const size_t length =
        state.skip_set.contains(*path) ? 0 : path->size() + 1;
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
