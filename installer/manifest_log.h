// The run's manifest: what the run did to each path, streamed to a temporary
// file while the run goes on and renamed into place at its end, with what
// the earlier runs made carried forward as the application's.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apputil/manifest.h"
#include "own_places.h"
#include "quick_check.h"
#include "run_config.h"

struct RunState;
class FlushSet;

// What a file the mirror handled holds once it is in place.
struct InstalledFile {
  mode_t mode = 0;
  std::optional<apputil::FileIdentity> identity;
  // identity's change time once the file is in place; 0 when not known.
  int64_t ctime_ns = 0;
  // The package file it was compared with or copied from.
  std::optional<apputil::QuickIdentity> source;
  // Empty when it was not taken (only a file compared whole has it cheaply).
  std::string sha256;
};

// The manifest being written. The walk adds directories and the committer
// files and links, each on a thread of its own: every function below takes
// the lock.
struct ManifestLog {
  std::mutex lock;
  apputil::ManifestWriter writer;
  // Writing failed: the earlier manifest stays, and the failure is told at
  // the end.
  std::optional<apputil::SysError> failed;
  // Hashes of the paths that earlier runs made (files, links, directories),
  // sorted: they stay the application's whatever this run finds.
  std::vector<uint64_t> made_before;
  // What the earlier manifests say of each file, for the quick check;
  // filled by begin_manifest and only read afterwards.
  QuickChecks quick;
  // Hashes of the paths this run listed, for a run that stops early.
  std::vector<uint64_t> listed;
  // A killed run writes its lines out once per batch, after it has put the
  // batch's paths in place: the lines of the batch it was killed in are
  // lost. A path that neither the last manifest (any line), nor what the
  // killed run wrote out, nor the previous version's record names was then
  // put there by the killed run, and counts as made before; so too when the
  // run carries on a previous version that a run left unfinished (killed,
  // or unable to write its manifest). The hashes of the paths they name,
  // sorted.
  std::vector<uint64_t> listed_before;
  bool unlisted_made = false;
  // A killed run's manifest was moved aside, to be removed once this run's
  // is in place.
  bool killed_left = false;
  // The notes of directories about to be created, opened at the first;
  // removed once the run's manifest names them.
  apputil::Fd making_dirs;
  bool making_dirs_left = false;
  // A run that did not finish left its notes (maybe without the lines it
  // wrote after its last flush: a power cut).
  bool making_dirs_found = false;
  // The back list's words that the backup takes, made absolute against the
  // starting directory (set by the run sequence).
  std::vector<std::string> config_words;
};

// Whether the run carries on a previous version that an earlier run left
// unfinished: what that run put in place unlisted counts as made then.
enum class CarriesOn { no, yes };

// Reads what the earlier runs made (the last manifest, and what a killed run
// left of its next one, as above) and opens the run's manifest. A manifest
// that cannot be opened is told at the end.
void begin_manifest(RunState& state, CarriesOn previous);

// The run's manifest could not be written (known once finish_manifest has
// run).
bool manifest_failed(RunState& state);

// Whether an earlier run made path.
bool made_before(const RunState& state, const std::string& path);

// Whether an earlier run created the directory path: a manifest names it,
// or a run that did not finish noted it before creating it. Unlike files,
// a directory is never taken for made only because no manifest names it:
// it may have stood before the first install.
bool dir_made_before(const RunState& state, const std::string& path);

// Whether a run that did not finish may have made the directory at path
// without its note reaching the disk: its notes were left, and no earlier
// manifest or record lists path. Such a directory holds nothing that run
// put in place (a batch's rename comes after the flush of the notes).
bool dir_maybe_made_before(const RunState& state, const std::string& path);

// Adds the notes' file system to flush, once there are notes: they reach
// the disk with the batch, before anything is renamed into the directories
// they name.
void making_dirs_to_flush(RunState& state, FlushSet& flush);

// Notes, in the state directory, that the mirror is about to create the
// directory path, so that a run killed before its manifest names it leaves
// the note for the next run. Returns the note's failure: a directory that
// cannot be noted is not created.
apputil::Status note_making_dir(RunState& state, const std::string& path);

enum class FileWas { written, current };
// A file the mirror put in place: written by this run, or found holding the
// package's bytes.
void manifest_file(RunState& state, const std::string& path, FileWas was,
                   const InstalledFile& file);

// What stood at a link's path before the run placed it.
enum class LinkWas { other, same_link };
void manifest_link(RunState& state, const std::string& path,
                   const std::string& text, LinkWas was);

// A directory the mirror created, or found that an earlier run made.
void manifest_dir(RunState& state, const std::string& path, mode_t mode);

// A remove-list entry.
void manifest_removed(RunState& state, const std::string& path);

// Writes out the lines noted so far: a run killed later leaves them for the
// next run to carry forward.
void flush_manifest(RunState& state);

// Adds the configuration the back list names as the run leaves it and the
// paths that earlier runs made, this run did not reach and are still there,
// then renames the manifest into place, marked complete or not. A failure to
// write it is said and counted. with, when open, is flushed to the disk with
// the manifest (see apputil::ManifestWriter::Commit); returns whether it
// was.
bool finish_manifest(RunState& state, apputil::ManifestWriter::Run run,
                     int with = -1);
