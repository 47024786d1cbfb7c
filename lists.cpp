// The package's list files.
#include "install.h"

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

void for_each_list_line(RunState& state, const std::string& path,
                        const std::function<void(std::string_view)>& on_line) {
  if (!apputil::Exists(path)) {
    return;
  }
  auto read = apputil::ReadLines(path, on_line);
  if (!read) {
    fatal(state, read.error().text());
  }
}
