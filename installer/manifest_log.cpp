// The run's manifest, streamed while the run goes on.
#include "manifest_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <string_view>
#include <tuple>

#include "apputil/previous.h"
#include "output.h"
#include "run_state.h"
#include "safe_copy.h"

using apputil::ManifestEntry;
using apputil::ManifestKind;

namespace {

// Configuration files are digested whole up to this size.
constexpr int64_t kConfigDigestLimit = int64_t{16} << 20;
// How deep below a back-listed directory its files are listed.
constexpr int kConfigDepth = 32;

uint64_t path_hash(std::string_view path) {
  return std::hash<std::string_view>{}(path);
}

bool made_kind(ManifestKind kind) {
  return kind == ManifestKind::file || kind == ManifestKind::link ||
         kind == ManifestKind::dir;
}

// Adds the hashes of the paths that the manifest at path says a run made.
// A manifest that is missing or cannot be read gives none: its paths count
// as found.
// Its files' identities go to quick.
void read_made(const std::string& path, apputil::TornLine torn,
               std::vector<uint64_t>& made, QuickChecks& quick) {
  std::ignore = apputil::ReadManifest(
      path, [](const apputil::ManifestHeader&) {},
      [&](const ManifestEntry& e) {
        if (made_kind(e.kind)) {
          made.push_back(path_hash(e.path));
        }
        quick.Add(e);
      },
      torn);
}

// Adds an entry unless the skip list names its path; the lock is held.
void add_locked(RunState& state, const ManifestEntry& e) {
  ManifestLog& log = state.manifest;
  if (!log.writer.is_open() || state.skip_set.contains(e.path)) {
    return;
  }
  log.listed.push_back(path_hash(e.path));
  if (apputil::Status added = log.writer.Add(e); !added && !log.failed) {
    log.failed = added.error();
  }
}

void add(RunState& state, const ManifestEntry& e) {
  std::lock_guard<std::mutex> hold(state.manifest.lock);
  add_locked(state, e);
}

std::string config_digest(const std::string& path, const struct stat& st) {
  if (st.st_size > kConfigDigestLimit) {
    return "";
  }
  apputil::Fd fd(apputil::retry_eintr([&] {
    return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  }));
  if (!fd) {
    return "";
  }
  auto digest = apputil::Sha256OfFile(fd.get(), path);
  return digest ? *digest : "";
}

void add_config_file(RunState& state, const std::string& path,
                     const struct stat& st) {
  ManifestEntry e;
  e.kind = ManifestKind::config;
  e.mode = st.st_mode & 07777;
  e.identity = apputil::IdentityOf(st);
  e.sha256 = config_digest(path, st);
  e.path = path;
  add_locked(state, e);
}

// Every regular file below the directory dir, links not followed.
void add_config_dir(RunState& state, const std::string& dir, int depth) {
  apputil::Dir d(dir);
  if (!d || depth > kConfigDepth) {
    return;
  }
  for (const dirent* de; (de = ::readdir(d.get())) != nullptr;) {
    const std::string_view name = de->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    const std::string path = apputil::JoinPath(dir, name);
    struct stat st {};
    if (::fstatat(d.fd(), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;
    }
    if (S_ISREG(st.st_mode)) {
      add_config_file(state, path, st);
    } else if (S_ISDIR(st.st_mode)) {
      add_config_dir(state, path, depth + 1);
    }
  }
}

// Every regular file the back list names, directly or below a directory it
// names, as it is now.
void add_configuration(RunState& state) {
  for (const std::string& word : state.manifest.config_words) {
    glob_t g{};
    if (::glob(word.c_str(), 0, nullptr, &g) != 0) {
      continue;
    }
    std::unique_ptr<glob_t, decltype(&::globfree)> owner(&g, &::globfree);
    for (size_t i = 0; i < g.gl_pathc; ++i) {
      const std::string path = apputil::CleanPath(g.gl_pathv[i]);
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) {
        continue;
      }
      if (S_ISREG(st.st_mode)) {
        add_config_file(state, path, st);
      } else if (S_ISDIR(st.st_mode)) {
        add_config_dir(state, path, 0);
      }
    }
  }
}

// What the last manifest, and what a killed run left of its next one, say
// earlier runs made, this run did not list, and is still there, stays
// listed as it was: it stays the application's even when this run's
// package no longer has it.
void carry_unreached(RunState& state) {
  ManifestLog& log = state.manifest;
  std::vector<uint64_t> seen = log.listed;
  std::sort(seen.begin(), seen.end());
  // Every path that the manifests said a run made was listed again (a
  // re-run of the same package): nothing is left to carry, and neither
  // manifest need be read once more.
  if (std::includes(seen.begin(), seen.end(), log.made_before.begin(),
                    log.made_before.end())) {
    return;
  }
  std::vector<uint64_t> carried;
  auto carry = [&](const ManifestEntry& e) {
    const uint64_t h = path_hash(e.path);
    struct stat st {};
    if (made_kind(e.kind) && !std::binary_search(seen.begin(), seen.end(), h) &&
        std::find(carried.begin(), carried.end(), h) == carried.end() &&
        ::lstat(e.path.c_str(), &st) == 0) {
      carried.push_back(h);
      add_locked(state, e);
    }
  };
  auto skip_header = [](const apputil::ManifestHeader&) {};
  std::ignore = apputil::ReadManifest(manifest_path(state), skip_header, carry);
  std::ignore = apputil::ReadManifest(killed_manifest_path(state), skip_header,
                                      carry, apputil::TornLine::ignore);
}

// With the lock held: what a run that did not finish put in place and did
// not list counts as made (ManifestLog::listed_before).
void count_unlisted_as_made(RunState& state) {
  ManifestLog& log = state.manifest;
  std::vector<uint64_t>& listed = log.listed_before;
  auto list = [&](const ManifestEntry& e) {
    listed.push_back(path_hash(e.path));
  };
  auto skip_header = [](const apputil::ManifestHeader&) {};
  std::ignore = apputil::ReadManifest(manifest_path(state), skip_header, list);
  std::ignore = apputil::ReadManifest(killed_manifest_path(state), skip_header,
                                      list, apputil::TornLine::ignore);
  const std::string earlier_record =
      apputil::PreviousArea(state.state_dir, state.app_name) + "/" +
      apputil::kPreviousRecord;
  std::ignore = apputil::ReadLines(earlier_record, [&](std::string_view line) {
    if (!line.empty()) {
      listed.push_back(path_hash(apputil::CleanPath(std::string(line))));
    }
  });
  std::sort(listed.begin(), listed.end());
  log.unlisted_made = true;
}

}  // namespace

void begin_manifest(RunState& state, CarriesOn previous) {
  ManifestLog& log = state.manifest;
  std::lock_guard<std::mutex> hold(log.lock);
  read_made(manifest_path(state), apputil::TornLine::reject, log.made_before,
            log.quick);
  // Directories that a run which did not finish was about to create.
  auto made = [&](std::string_view line) {
    if (!line.empty()) {
      log.made_before.push_back(path_hash(std::string(line)));
      log.making_dirs_left = true;
    }
  };
  struct stat notes {};
  log.making_dirs_found = ::lstat(making_dirs_path(state).c_str(), &notes) == 0;
  std::ignore = apputil::ReadLines(making_dirs_path(state), made);
  // A killed run's paths are the application's too: its lines up to the
  // last whole one.
  // Moved aside: the run's own manifest takes its name.
  if (::rename(manifest_temp_path(state).c_str(),
               killed_manifest_path(state).c_str()) == 0) {
    log.killed_left = true;
  }
  read_made(killed_manifest_path(state), apputil::TornLine::ignore,
            log.made_before, log.quick);
  log.quick.Seal();
  if (log.killed_left || log.making_dirs_found || previous == CarriesOn::yes) {
    count_unlisted_as_made(state);
  }
  std::sort(log.made_before.begin(), log.made_before.end());
  log.made_before.erase(
      std::unique(log.made_before.begin(), log.made_before.end()),
      log.made_before.end());
  apputil::ManifestHeader header;
  header.time = std::time(nullptr);
  header.app = state.app_name;
  header.package_version = state.sealed.version;
  // Readable by whoever may enter the state directory, which keeps others
  // out.
  auto writer = apputil::ManifestWriter::Create(
      manifest_temp_path(state), manifest_path(state), header, 0644);
  if (!writer) {
    log.failed = writer.error();
    return;
  }
  log.writer = std::move(*writer);
}

bool manifest_failed(RunState& state) {
  std::lock_guard<std::mutex> hold(state.manifest.lock);
  return state.manifest.failed.has_value();
}

bool dir_made_before(const RunState& state, const std::string& path) {
  const ManifestLog& log = state.manifest;
  return std::binary_search(log.made_before.begin(), log.made_before.end(),
                            path_hash(path));
}

bool dir_maybe_made_before(const RunState& state, const std::string& path) {
  const ManifestLog& log = state.manifest;
  return log.making_dirs_found && log.unlisted_made &&
         !std::binary_search(log.listed_before.begin(), log.listed_before.end(),
                             path_hash(path));
}

void making_dirs_to_flush(RunState& state, FlushSet& flush) {
  std::lock_guard<std::mutex> hold(state.manifest.lock);
  if (state.manifest.making_dirs) {
    flush.add_file(state.manifest.making_dirs);
  }
}

apputil::Status note_making_dir(RunState& state, const std::string& path) {
  ManifestLog& log = state.manifest;
  std::lock_guard<std::mutex> hold(log.lock);
  if (!log.making_dirs) {
    const std::string notes = making_dirs_path(state);
    log.making_dirs = apputil::Fd(apputil::retry_eintr([&] {
      return ::open(notes.c_str(),
                    O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                    0600);
    }));
    if (!log.making_dirs) {
      return apputil::LastError("open", notes);
    }
  }
  return apputil::WriteAll(log.making_dirs.get(), path + "\n",
                           making_dirs_path(state));
}

bool made_before(const RunState& state, const std::string& path) {
  const ManifestLog& log = state.manifest;
  const uint64_t h = path_hash(path);
  if (!log.made_before.empty() &&
      std::binary_search(log.made_before.begin(), log.made_before.end(), h)) {
    return true;
  }
  return log.unlisted_made && !std::binary_search(log.listed_before.begin(),
                                                  log.listed_before.end(), h);
}

void manifest_file(RunState& state, const std::string& path, FileWas was,
                   const InstalledFile& file) {
  ManifestEntry e;
  // A file that another application's record names is theirs and this
  // one's alike, not an outsider's: the last of them to be removed takes it.
  e.kind = was == FileWas::written || made_before(state, path) ||
                   !other_owners_of(state.other_owners, path).empty()
               ? ManifestKind::file
               : ManifestKind::found;
  e.mode = file.mode;
  e.identity = file.identity;
  e.ctime_ns = file.ctime_ns;
  e.source = file.source;
  // A sealed package's file holds the bytes its manifest's digest names:
  // the tree was checked against it before the run changed anything.
  e.sha256 =
      file.sha256.empty() ? sealed_digest(state.sealed, path) : file.sha256;
  e.path = path;
  add(state, e);
}

void manifest_link(RunState& state, const std::string& path,
                   const std::string& text, LinkWas was) {
  ManifestEntry e;
  e.kind = was == LinkWas::same_link && !made_before(state, path)
               ? ManifestKind::found_link
               : ManifestKind::link;
  e.mode = 0777;
  e.path = path;
  e.text = text;
  add(state, e);
}

void manifest_dir(RunState& state, const std::string& path, mode_t mode) {
  ManifestEntry e;
  e.kind = ManifestKind::dir;
  e.mode = mode & 07777;
  e.path = path;
  add(state, e);
}

void manifest_removed(RunState& state, const std::string& path) {
  ManifestEntry e;
  e.kind = ManifestKind::removed;
  e.path = path;
  add(state, e);
}

void flush_manifest(RunState& state) {
  ManifestLog& log = state.manifest;
  std::lock_guard<std::mutex> hold(log.lock);
  if (!log.writer.is_open()) {
    return;
  }
  if (apputil::Status out = log.writer.Flush(); !out && !log.failed) {
    log.failed = out.error();
  }
}

bool finish_manifest(RunState& state, apputil::ManifestWriter::Run run,
                     int with) {
  ManifestLog& log = state.manifest;
  std::unique_lock<std::mutex> hold(log.lock);
  if (!log.writer.is_open() && !log.failed) {
    return false;  // the run stopped before it changed anything
  }
  bool flushed = false;
  if (log.writer.is_open()) {
    add_configuration(state);
    carry_unreached(state);
    if (!log.failed) {
      if (apputil::Status committed = log.writer.Commit(run, with);
          !committed) {
        log.failed = committed.error();
      } else {
        flushed = with >= 0;
        if (log.killed_left) {
          std::ignore = ::unlink(killed_manifest_path(state).c_str());
        }
        if (log.making_dirs || log.making_dirs_left) {
          std::ignore = ::unlink(making_dirs_path(state).c_str());
        }
      }
    }
    log.writer = apputil::ManifestWriter();
  }
  if (log.failed) {
    const std::string failure = "can't write the manifest " +
                                manifest_path(state) + ": " +
                                log.failed->text();
    hold.unlock();
    say("[Error] " + failure + "\n");
    note_failure(state.failures, failure);
  }
  return flushed;
}
