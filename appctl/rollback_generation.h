// What one rollback reads before it changes anything: the previous version
// the last run of the installer kept (apputil/previous.h), the last run's
// manifest, and the previous version's own record and manifest, held so
// that an application of a hundred thousand files costs a few tens of
// megabytes: the paths packed (appctl/app_manifest.h, appctl/path_set.h),
// the kept record and manifest read from the area again when they are
// needed, never held whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appctl/app_manifest.h"
#include "appctl/journal_entries.h"
#include "appctl/path_set.h"
#include "apputil/fd.h"
#include "apputil/manifest.h"
#include "apputil/previous.h"
#include "apputil/result.h"

namespace appctl {

struct Generation {
  Generation() = default;
  // entries refer to current.
  Generation(const Generation&) = delete;
  Generation& operator=(const Generation&) = delete;

  std::string area_path;
  apputil::Fd area;
  // The last run's manifest; empty when it left none.
  ManifestEntries current;
  // The journal's entries, the first for each path only (what stood there
  // before the last run), in the journal's order; their paths, where the
  // last run's manifest names them, held by it.
  JournalEntries entries{&current};
  // The previous version's manifest as kept, each path by its last line,
  // its paths, where the last run's manifest names them, held by it; and
  // whether it had one.
  ManifestEntries earlier{&current};
  bool had_manifest = false;
  // Whether the previous version had a record, and the record's paths that
  // its manifest does not name.
  bool had_record = false;
  PathSet record_only;

  // The index in entries of path's journal entry; nothing when the journal
  // has none.
  std::optional<size_t> Journaled(std::string_view path) const;
  // Whether the previous version had path: its manifest or its record names
  // it.
  bool Had(std::string_view path) const {
    return earlier.LineOf(path) != 0 || record_only.Contains(path);
  }
  // The entry the last run's manifest holds for path, or nothing.
  std::optional<apputil::ManifestEntry> Current(std::string_view path) const {
    return current.Find(path);
  }

  // The numbers of the area's entries that the journal names, sorted.
  std::vector<uint64_t> journal_slots;
  // entries' indices ordered by path, for Journaled; set by IndexEntries.
  std::vector<uint32_t> by_path;
  void IndexEntries();

  // What the kept version lost, which no rollback can put back: a path the
  // last run replaced or removed (by the two manifests) while the journal
  // has no line and the area no entry for it, a journal line that is no
  // entry or was cut short. Each with why, in the order of the paths, then
  // of the journal's lines.
  struct Lost {
    std::string path;
    std::string why;
  };
  std::vector<Lost> lost;
  PathSet lost_paths;
  // Whether the kept version lost path.
  bool IsLost(std::string_view path) const;
};

// Reads app's generation into g: the area (root's alone), its journal (a
// line that is no entry or was cut short into g.lost), the last run's
// manifest and the kept record's and manifest's paths. Fails with the first
// of them that cannot be read.
apputil::Status ReadGeneration(const std::string& app, Generation& g);

// The number an area's entry name (at most 19 digits) stands for.
uint64_t SlotNumber(std::string_view name);

// Calls on_line with each line of the file name in dir (named shown), read
// a piece at a time, without its "\n" (a last line without one too, with
// ended false); nothing when there is no such file. Fails when it cannot be
// read, or is not a file of root's that no one else may write.
apputil::Status ForEachAreaLine(
    int dir, const char* name, const std::string& shown,
    const std::function<void(std::string_view line, bool ended)>& on_line);

}  // namespace appctl
