// The phases around the tree mirror: process stop, configuration backup and
// cleaning, completion. No outside value is ever parsed as shell text: list
// entries and paths reach programs as separate arguments.
#include "phases.h"

#include <fcntl.h>
#include <glob.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

#include "apputil/own_files.h"
#include "apputil/safe_walk.h"
#include "apputil/temp_file.h"
#include "install_record.h"
#include "list_guard.h"
#include "lists.h"
#include "manifest_log.h"
#include "output.h"
#include "own_places.h"
#include "previous_keep.h"
#include "progress.h"
#include "remove_entry.h"
#include "restore.h"
#include "saved_archive.h"
#include "stop_signals.h"
#include "temps.h"

using apputil::CommandResult;

namespace {

// Sends signal 9 to every process id in pidof's output but this process's
// own: a kill list naming the installer must not end the run.
void kill_pids(std::string_view pids) {
  const pid_t self = ::getpid();
  for (const std::string& word : apputil::SplitBlanks(pids)) {
    pid_t pid = 0;
    auto [end, ec] =
        std::from_chars(word.data(), word.data() + word.size(), pid);
    if (ec == std::errc() && pid > 0 && pid != self) {
      ::kill(pid, SIGKILL);
    }
  }
}

bool exited_with(const CommandResult& r, std::initializer_list<int> codes) {
  if (r.error || !WIFEXITED(r.status)) {
    return false;
  }
  for (int code : codes) {
    if (WEXITSTATUS(r.status) == code) {
      return true;
    }
  }
  return false;
}

// A list entry holding a NUL byte names no file: the system would read it
// cut short at the NUL, as another path.
bool holds_nul(const std::string& s) {
  return s.find('\0') != std::string::npos;
}

// The back-list words expanded as file-name patterns; a
// pattern that matches nothing stays as written. Nothing else is expanded.
void expand_pattern(const std::string& word, std::vector<std::string>& out) {
  if (holds_nul(word)) {
    out.push_back(word);
    return;
  }
  glob_t g{};
  if (::glob(word.c_str(), GLOB_NOCHECK, nullptr, &g) != 0) {
    out.push_back(word);
    return;
  }
  std::unique_ptr<glob_t, decltype(&::globfree)> owner(&g, &::globfree);
  for (size_t i = 0; i < g.gl_pathc; ++i) {
    out.emplace_back(g.gl_pathv[i]);
  }
}

// How tar failed, with the last line it wrote on standard error, which says
// why ("bzip2: Cannot exec", "Cannot open: No space left on device").
std::string failure_text(const CommandResult& r) {
  if (r.error) {
    return r.error->text();
  }
  std::string text;
  if (WIFEXITED(r.status)) {
    text = "tar exited with status " + std::to_string(WEXITSTATUS(r.status));
  } else {
    text = "tar was killed by signal " + std::to_string(WTERMSIG(r.status));
  }
  if (std::string why = apputil::LastLine(r.err); !why.empty()) {
    text += ": " + why;
  }
  return text;
}

bool path_exists_unfollowed(const std::string& path) {
  struct stat st {};
  return !holds_nul(path) && ::lstat(path.c_str(), &st) == 0;
}

// The words of a back-list line, patterns expanded; blank lines give none.
void add_backup_words(std::string_view line, std::vector<std::string>& words) {
  if (apputil::TrimSpace(line).empty()) {
    return;
  }
  for (const std::string& word : apputil::SplitBlanks(line)) {
    expand_pattern(word, words);
  }
}

// What the restore of a waiting archive put back, which the mirror would
// otherwise overwrite for good: saved with the back list's words, once each.
void add_restored(const std::vector<std::string>& restored,
                  std::vector<std::string>& words) {
  for (const std::string& path : restored) {
    if (std::find(words.begin(), words.end(), path) == words.end()) {
      words.push_back(path);
    }
  }
}

// A first install has no configuration yet: what is missing is left out.
void drop_missing(std::vector<std::string>& words) {
  std::erase_if(
      words, [](const std::string& w) { return !path_exists_unfollowed(w); });
}

enum class Announce { no, yes };

// Leaves out the words that reach an application's state, saying so with
// Announce::yes.
void drop_refused(const ListGuard& guard, std::vector<std::string>& words,
                  Announce announce) {
  std::erase_if(words, [&](const std::string& w) {
    if (!guard.must_not_save(w)) {
      return false;
    }
    if (announce == Announce::yes) {
      say("[Error] refuse to save " + w + "\n");
    }
    return true;
  });
}

// Whether the list at path has a line that pred accepts. A list that cannot
// be read names nothing here; its phase stops the run when it comes to it.
bool list_has(const std::string& path,
              const std::function<bool(std::string_view)>& pred) {
  bool found = false;
  if (apputil::Exists(path)) {
    std::ignore =
        apputil::ReadWholeLines(path, [&](const apputil::WholeLine& l) {
          found = found || (!l.too_long && pred(l.text));
        });
  }
  return found;
}

Outcome require_program(const char* name, const char* why) {
  if (!apputil::FindProgram(name)) {
    return Outcome::Stop(std::string("missing program ") + name +
                         ": not found in PATH (" + why + ")");
  }
  return {};
}

// Runs a hook in the package directory, without arguments. The path is a
// positional parameter, never shell text; the shell still runs a hook without
// a "#!" line as a shell script. exec: the hook takes the shell's place, so
// that its own exit status or signal is what the run sees. A hook that fails
// is reported with its standard error after the announcement.
void run_hook(RunState& state, const std::string& hook) {
  apputil::CommandOptions in_package;
  in_package.cwd = state.base_path;
  // A stop signal reaches the hook's process group too; the run then waits
  // for it to end, as ever.
  in_package.pass_on = noted_stop_signal;
  CommandResult r = apputil::RunShell("exec \"$1\"", {hook}, in_package);
  say("[OK] exec " + hook + "\n Output:\n" + r.out + "\n");
  if (exited_with(r, {0})) {
    return;
  }
  std::string why = apputil::DescribeEnd(r);
  std::string report = "[Error] exec " + hook + ": " + why + "\n" + r.err;
  if (!r.err.empty() && r.err.back() != '\n') {
    report += '\n';
  }
  say(report);
  note_failure(state.failures, "exec " + hook + ": " + why);
}

}  // namespace

Outcome adopt_earlier_archive(const RunConfig& state) {
  const std::string earlier =
      state.staging_dir + "/app-config-" + state.app_name + ".bz2";
  struct stat st {};
  if (::lstat(earlier.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      ::lstat(state.backup_path.c_str(), &st) == 0) {
    return {};
  }
  // Anyone may make the staging directory: what another user put there
  // must never be extracted over "/".
  if (std::string why = untrusted_leftover(state.staging_dir, earlier);
      !why.empty()) {
    say("[Warning] " + earlier + " " + why + "; left where it is\n");
    return {};
  }
  if (::rename(earlier.c_str(), state.backup_path.c_str()) == 0) {
    return {};
  }
  // /tmp is often a file system of its own: copied, flushed, then renamed.
  apputil::TempFile copy(archive_temp_path(state), state.backup_path);
  copy.Claim();
  CommandResult r = apputil::RunShell("umask 077; exec cp -p -- \"$1\" \"$2\"",
                                      {earlier, copy.path()});
  apputil::Status kept = exited_with(r, {0})
                             ? copy.Commit(apputil::Flush::yes)
                             : apputil::SysError{EIO, "copy", earlier};
  if (!kept) {
    return Outcome::Stop("cannot move the saved configuration " + earlier +
                         " to " + state.backup_path + ": " +
                         kept.error().text());
  }
  std::ignore = ::unlink(earlier.c_str());
  return {};
}

void restore_waiting_archive(RunState& state) {
  struct stat st {};
  if (::lstat(state.backup_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return;
  }
  // It holds the configuration from before that run, which the unfinished
  // mirror may have overwritten; edits made since then give way to it. It is
  // put back before anything else changes, so that the back list then saves
  // it anew together with what was created since.
  say("[Warning] " + state.backup_path + " was left by an unfinished run on " +
      apputil::LogTimestamp(apputil::LocalTime(st.st_mtime)) +
      "; the configuration it holds will be restored\n");
  // The killed run's temporary copies go first: the restore's journal
  // starts where theirs ends.
  remove_interrupted_temps(state);
  std::ignore = restore_config(state);
}

Outcome check_needed_programs(const RunConfig& state) {
  std::string kill_list = apputil::JoinPath(state.base_path, "kill_list");
  // A line of blanks names no program: pidof is not called for it.
  auto names_program = [](std::string_view line) {
    return line.find_first_not_of(" \t") != std::string_view::npos;
  };
  if (list_has(kill_list, names_program)) {
    RETURN_IF_STOPPED(
        require_program("pidof", "the kill list names programs to stop"));
  }
  // A waiting archive is restored first and may bring back what the back
  // list names: then any word of it may need saving.
  const bool waits = apputil::Exists(state.backup_path);
  const ListGuard guard(state);
  std::string back_list = apputil::JoinPath(state.base_path, "back_list");
  bool saves = list_has(back_list, [&](std::string_view line) {
    std::vector<std::string> words;
    add_backup_words(line, words);
    if (!waits) {
      drop_missing(words);
    }
    drop_refused(guard, words, Announce::no);
    return !words.empty();
  });
  // What the waiting archive puts back is saved anew, back list or not.
  if (saves || waits) {
    const char* why = saves ? "the back list names configuration to save"
                            : "an archive waits whose configuration is saved "
                              "anew";
    RETURN_IF_STOPPED(require_program("tar", why));
    RETURN_IF_STOPPED(require_program("bzip2", why));
  }
  return {};
}

Outcome kill_processes(const RunConfig& state) {
  std::string kill_list = apputil::JoinPath(state.base_path, "kill_list");
  Outcome read = for_each_list_line(kill_list, [](std::string_view name) {
    if (name.empty()) {
      return;
    }
    say("kill " + std::string(name) + " \n");
    std::string pids = apputil::Mpidof(std::string(name));
    if (!pids.empty()) {
      kill_pids(pids);
    }
  });
  RETURN_IF_STOPPED(read);
  std::string init_script = state.init_dir + state.app_name;
  if (apputil::Exists(init_script)) {
    std::ignore = apputil::RunShell("\"$1\" stop", {init_script});
  }
  return {};
}

std::vector<std::string> words_to_save(const RunState& state) {
  std::vector<std::string> words;
  const std::string list = apputil::JoinPath(state.base_path, "back_list");
  if (apputil::Exists(list)) {
    std::ignore =
        apputil::ReadWholeLines(list, [&](const apputil::WholeLine& l) {
          if (!l.too_long) {
            add_backup_words(l.text, words);
          }
        });
  }
  add_restored(state.saved.restored, words);
  const ListGuard guard(state);
  drop_refused(guard, words, Announce::no);
  for (std::string& word : words) {
    word = guard.absolute(word);
  }
  return words;
}

Outcome backup_config(RunState& state) {
  std::string back_list = apputil::JoinPath(state.base_path, "back_list");
  std::vector<std::string> words;
  RETURN_IF_STOPPED(for_each_list_line(back_list, [&](std::string_view line) {
    add_backup_words(line, words);
  }));
  add_restored(state.saved.restored, words);
  drop_refused(ListGuard(state), words, Announce::yes);
  drop_missing(words);
  if (words.empty()) {
    return {};
  }
  // An archive that an unfinished run left behind and that could not be
  // restored in full holds configuration that is not back on disk yet: it is
  // kept, not replaced.
  struct stat st {};
  if (::lstat(state.backup_path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      return Outcome::Stop("backup " + state.backup_path +
                           ": not a regular file");
    }
    if (!state.saved.archive) {
      if (apputil::Status held = hold_saved_config(state, state.backup_path);
          !held) {
        return Outcome::Stop(held.error());
      }
    }
    return {};
  }
  // Written under a temporary name and renamed: an archive at backup_path is
  // always complete, even after the run was killed while writing it.
  // Flushed to the disk before it is renamed into place: the mirror that
  // follows may replace the very files it holds.
  apputil::TempFile archive(archive_temp_path(state), state.backup_path);
  archive.Claim();
  std::vector<std::string> args{archive.path(), "--"};
  args.insert(args.end(), words.begin(), words.end());
  // Readable by its owner only: the configuration may hold secrets.
  CommandResult r = apputil::RunShell("umask 077; exec tar -jcf \"$@\"", args);
  // Status 1 means a file changed while it was read; the archive is made.
  if (!exited_with(r, {0, 1})) {
    return Outcome::Stop("backup " + state.backup_path + ": " +
                         failure_text(r));
  }
  // Held from here on: the restore reads it even when its path is gone.
  if (apputil::Status held = hold_saved_config(state, archive.path()); !held) {
    return Outcome::Stop(held.error());
  }
  if (apputil::Status kept = archive.Commit(apputil::Flush::yes); !kept) {
    state.saved.archive = apputil::Fd();
    return Outcome::Stop(kept.error());
  }
  return {};
}

// The remove-list entries kept and waiting to go, at most kRemovalsAhead:
// their journal lines reach the disk in one flush before any of them goes.
constexpr size_t kRemovalsAhead = 64;

struct KeptRemoval {
  std::string path;
  Removal removal;
};

// Flushes what the previous version kept of the waiting entries, then
// removes and records them; stops at the first record that fails.
Outcome remove_kept(RunState& state, std::vector<KeptRemoval>& waiting) {
  Outcome recorded;
  const apputil::Status flushed = flush_previous(state);
  for (KeptRemoval& kept : waiting) {
    if (!recorded) {
      break;
    }
    if (!flushed) {
      // Removed now, it could not be put back after a power cut.
      say("[Error] can't remove " + kept.path + "\n");
      note_failure(state.failures,
                   "can't remove " + kept.path + ": " + flushed.error().why());
      continue;
    }
    remove_path(kept.removal);
    size_t appended = 0;
    recorded = record_install_file(state, kept.path, appended);
    manifest_removed(state, kept.path);
  }
  waiting.clear();
  return recorded;
}

Outcome clean_base_space(RunState& state) {
  state.loger.Step = "clean base space";
  write_json_tofile(state);
  RETURN_IF_STOPPED(backup_config(state));
  std::string remove_list = apputil::JoinPath(state.base_path, "remove_list");
  Outcome recorded;
  std::vector<KeptRemoval> waiting;
  const ListGuard guard(state);
  Outcome read = for_each_list_line(remove_list, [&](std::string_view line) {
    if (line.empty() || !recorded) {
      return;
    }
    std::string path(line);
    if (guard.must_not_remove(path)) {
      say("[Error] refuse to remove " + path + "\n");
      return;
    }
    say("clean " + path + " \n");
    auto removal = reach_removal(guard.absolute(path));
    apputil::Status kept = removal ? keep_removed(state, path, *removal)
                                   : apputil::Status(removal.error());
    if (!kept) {
      say("[Error] can't remove " + path + "\n");
      note_failure(state.failures,
                   "can't remove " + path + ": " + kept.error().why());
      return;
    }
    waiting.push_back({std::move(path), std::move(*removal)});
    if (waiting.size() == kRemovalsAhead) {
      recorded = remove_kept(state, waiting);
    }
  });
  if (recorded) {
    recorded = remove_kept(state, waiting);
  }
  close_install_record(state);
  RETURN_IF_STOPPED(recorded);
  return read;
}

Outcome update_all_done(RunState& state) {
  for (const char* name : {"install.sh", "makeinstall"}) {
    std::string hook = apputil::JoinPath(state.base_path, name);
    if (apputil::Exists(hook)) {
      // A poller learns which hook holds the run, and since when.
      state.loger.Step = std::string("exec ") + name;
      state.loger.Description =
          "since " + std::to_string(static_cast<int64_t>(std::time(nullptr)));
      write_json_tofile(state, Publish::file_only);
      run_hook(state, hook);
      RETURN_IF_STOPPED(stop_by_signal());
    }
  }
  state.loger.Step = "update sys app";
  state.loger.Description.clear();
  if (Outcome touched = touch_version_marker(state); !touched) {
    say("[Error] " + touched.text() + "\n");
    note_failure(state.failures, touched.text());
  }
  if (saved_config_waits(state)) {
    std::ignore = restore_config(state);
  }
  // The final document comes after the restore and the manifest: until it
  // is published, a poller sees the run unfinished, and its "error" tells of
  // every failure. The record the run wrote is flushed with the manifest.
  apputil::Fd record = end_install_record(state);
  const bool flushed = finish_manifest(
      state, apputil::ManifestWriter::Run::complete, record.get());
  if (apputil::Status placed =
          place_install_record(state, std::move(record), flushed);
      !placed) {
    say("[Error] can't write the install record: " + placed.error().text() +
        "\n");
    note_failure(state.failures,
                 "can't write the install record: " + placed.error().why());
  }
  finish_previous(state, manifest_failed(state) ? ManifestWritten::no
                                                : ManifestWritten::yes);
  state.loger.Now = state.loger.Total;
  state.loger.Complete = 1;
  state.loger.Error = failure_summary(state.failures);
  write_json_tofile(state);
  return {};
}
