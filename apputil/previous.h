// The previous-version area: what the last run of the installer replaced,
// kept so that appctl can put it back. One directory per application in the
// state directory, root's alone (0700):
//   journal    one line per replaced path, appended before the path is
//              replaced: "kept" TAB N TAB PATH (the old file or link is the
//              area's entry N, a hard link to it or a copy) or "dir" TAB
//              MODE ":" UID ":" GID TAB PATH (an empty directory that a link
//              or the remove list took the place of, its mode in octal and
//              its owner; "-" in an older area: 0755, root's); PATH escaped
//              as in the manifest
//   record     the install record as it was before the run, when there was one
//   marker     an empty file with the version marker's times, when there was one
//   manifest   the manifest as it was before the run, when there was one
//   index      written last, under a temporary name and renamed: the
//              generation is whole; "installapp-previous" TAB 1 TAB BYTES,
//              BYTES in 19 digits, so that every index line has the same
//              length
// While a run keeps a new generation, the older whole one waits beside it as
// ".NAME.older" (see PreviousAsideName) until the run ends: a run that
// replaced nothing in the end puts it back, any other removes it.
// A generation with a journal but without an index was left by a run that
// did not finish: it is never put back, and the next run of the installer
// carries it on and writes its index (the previous version is still the one
// before the unfinished run). An area without a journal kept nothing yet.
// Paths that a run made where nothing stood are not noted: they are
// the ones the run's manifest names and neither the kept files nor the
// earlier manifest do.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "apputil/result.h"

namespace apputil {

// The directory, in the state directory, that holds every application's area.
inline constexpr char kPreviousDirName[] = "previous";
inline constexpr char kPreviousJournal[] = "journal";
inline constexpr char kPreviousRecord[] = "record";
inline constexpr char kPreviousMarker[] = "marker";
inline constexpr char kPreviousManifest[] = "manifest";
inline constexpr char kPreviousIndex[] = "index";
inline constexpr char kPreviousMagic[] = "installapp-previous";

// The area of app below state_dir.
inline std::string PreviousArea(std::string_view state_dir,
                                std::string_view app) {
  return std::string(state_dir) + "/" + kPreviousDirName + "/" +
         std::string(app);
}

// The name, in the directory of every area, of app's older generation while
// a run keeps a new one.
inline std::string PreviousAsideName(std::string_view app) {
  // Appended: g++ 12 takes "." + std::string(...) for an overlapping copy.
  return std::string(".").append(app).append(".older");
}

// One journal line.
struct PreviousEntry {
  enum class Kind { kept, dir };
  Kind kind = Kind::kept;
  // The area's name of the kept file or link; empty for a directory.
  std::string slot;
  std::string path;
  // A directory's permission bits and owner.
  mode_t mode = 0755;
  uid_t uid = 0;
  gid_t gid = 0;
};

// The line of an entry, ended by "\n"; and back. A line that is not one
// gives nothing.
std::string FormatPreviousEntry(const PreviousEntry& entry);
std::optional<PreviousEntry> ParsePreviousEntry(std::string_view line);

// Hands each entry of the journal open as fd (named path) to on_entry, in
// file order. Only lines ended by "\n" count: a last line without one is a
// write cut short and is passed over, as is a line that is no entry. Gives
// the journal's length up to the end of its last whole line.
Result<int64_t> ReadPreviousJournal(
    int fd, const std::string& path,
    const std::function<void(const PreviousEntry&)>& on_entry);
// The same for the journal at path.
Result<int64_t> ReadPreviousJournal(
    const std::string& path,
    const std::function<void(const PreviousEntry&)>& on_entry);

// The index's line for a generation holding bytes, ended by "\n", the same
// length whatever bytes is; and the bytes it names, or nothing when it is
// not an index.
inline constexpr size_t kPreviousIndexDigits = 19;
std::string FormatPreviousIndex(int64_t bytes);
std::optional<int64_t> ParsePreviousIndex(std::string_view line);

// The space a whole generation of app holds, from its index; nothing when
// there is no whole generation.
std::optional<int64_t> PreviousBytes(std::string_view state_dir,
                                     std::string_view app);

// The same for the area open as area.
std::optional<int64_t> PreviousBytesAt(int area);

// Removes a directory tree without following links; the area's own
// directories only. Fails with the first entry that cannot be removed.
Status RemoveTree(const std::string& path);
// The same for name in the directory dir; nothing there is no failure.
Status RemoveTreeAt(int dir, const std::string& name);

}  // namespace apputil
