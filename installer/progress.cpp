// The progress document and the progress file.
#include "progress.h"

#include <sys/stat.h>

#include <ctime>
#include <tuple>
#include <utility>

#include "apputil/temp_file.h"
#include "output.h"
#include "run_state.h"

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
  if (when != Publish::file_only) {
    say(doc + " \n");
  }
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

void publish_stop(RunState& state, const std::string& text) {
  if (state.progress.ours) {
    state.loger.Error = text;
    store_progress_file(state, progress_document(state.loger));
  }
}
