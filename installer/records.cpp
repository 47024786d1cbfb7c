// Output, fatal stops, the progress document and file, the install record.
#include "records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <tuple>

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

void say(std::string_view text) {
  // Standard output is a log; a reader that went away must not stop the run.
  std::ignore = apputil::WriteAll(STDOUT_FILENO, text, "stdout");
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

Outcome record_install_file(RunState& state, const std::string& path,
                            size_t& appended) {
  appended = 0;
  if (state.skip_set.contains(path)) {
    return {};
  }
  // The record's name is needed only to open it and to report a failure,
  // not for every line.
  auto record = [&] { return state.uninstall_dir + state.app_name; };
  if (!state.record.fd) {
    RETURN_IF_STOPPED(open_own_file(state.uninstall_dir, state.app_name,
                                    "install record",
                                    O_WRONLY | O_APPEND | O_CREAT,
                                    state.record.fd));
    struct stat st {};
    if (::fstat(state.record.fd.get(), &st) != 0) {
      return Outcome::Stop(LastError("stat", record()));
    }
    state.record.size = st.st_size;
  }
  if (state.record.first) {
    state.record.first = false;
    if (state.record.size > 0) {
      note_old_record(state, record(), state.record.fd.get());
    }
    if (::ftruncate(state.record.fd.get(), 0) != 0) {
      return Outcome::Stop(LastError("truncate", record()));
    }
    state.record.size = 0;
  }
  // One write per line, so that the line lands whole in append mode. A line
  // that does not land whole is cut off again: an uninstaller reading the
  // record must never meet part of a path.
  std::string line = path + "\n";
  if (Status written = apputil::WriteAll(state.record.fd.get(), line, "");
      !written) {
    std::ignore = ::ftruncate(state.record.fd.get(), state.record.size);
    apputil::SysError error = written.error();
    error.path = record();
    return Outcome::Stop(error);
  }
  state.record.size += static_cast<off_t>(line.size());
  appended = line.size();
  return {};
}

void withdraw_record(RunState& state, size_t bytes) {
  if (bytes == 0 || !state.record.fd) {
    return;
  }
  // Should this fail, the record names a path that was not installed, which
  // an uninstaller finds missing: no harm done.
  state.record.size -= static_cast<off_t>(bytes);
  std::ignore = ::ftruncate(state.record.fd.get(), state.record.size);
}

void close_install_record(RunState& state) {
  std::ignore = state.record.fd.close();  // append writes are already done
}
