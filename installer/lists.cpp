// The package's list files.
#include "lists.h"

#include "output.h"

void load_skip_list(RunState& state, const std::string& path) {
  if (!apputil::Exists(path)) {
    return;
  }
  // An unreadable skip list leaves the entries read so far, silently.
  std::ignore = apputil::ReadLines(path, [&](std::string_view line) {
    std::string_view entry = apputil::TrimSpace(line);
    if (!entry.empty()) {
      state.skip_set.emplace(entry);
    }
  });
}

Outcome for_each_list_line(
    const std::string& path,
    const std::function<void(std::string_view)>& on_line) {
  if (!apputil::Exists(path)) {
    return {};
  }
  // A piece of a long line may name something the whole line does not
  // ("/etc/important.conf" after 4096 bytes of padding): the line goes whole.
  auto read = apputil::ReadWholeLines(path, [&](const apputil::WholeLine& l) {
    if (l.too_long) {
      say("[Error] " + path + ": line " + std::to_string(l.number) +
          " is longer than " + std::to_string(apputil::kLinePiece) +
          " bytes, ignored\n");
      return;
    }
    on_line(l.text);
  });
  if (!read) {
    return Outcome::Stop(read.error());
  }
  return {};
}
