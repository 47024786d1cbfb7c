// Temporary copies in flight: naming, the journal that outlives a killed
// run, and removal on every way out.
#include "temps.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <unordered_set>

#include "output.h"
#include "own_places.h"
#include "run_state.h"
#include "safe_copy.h"

using apputil::Fd;
using apputil::retry_eintr;

namespace {

constexpr size_t kStampLength = apputil::kTempStampLength;

// One journal line covers every temporary copy made in one directory within
// one second: the directory, "/-" and the fourteen digits of that second.
std::string journal_line(std::string_view tmp) {
  size_t slash = tmp.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? "."
                         : slash == 0                    ? "/"
                                                         : tmp.substr(0, slash);
  return std::string(dir) + "/-" +
         std::string(tmp.substr(tmp.size() - (kStampLength - 1))) + "\n";
}

void write_journal_line(RunState& state, const std::string& tmp) {
  std::string line = journal_line(tmp);
  if (line == state.temps.journal_last_line) {
    return;
  }
  if (!state.temps.journal) {
    std::string path = journal_path(state);
    state.temps.journal = Fd(retry_eintr([&] {
      return ::open(path.c_str(),
                    O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                    0600);
    }));
  }
  if (state.temps.journal) {
    // Without a journal a killed run may leave this copy behind; the
    // installation itself does not depend on it.
    std::ignore =
        apputil::WriteAll(state.temps.journal.get(), line, journal_path(state));
    state.temps.journal_last_line = std::move(line);
  }
}

// Removes the temporary copies of the directory and second a journal line
// names: regular files and links whose name ends in "-" and those digits.
void remove_temps_of(std::string_view line) {
  const size_t suffix = kStampLength + 1;  // "/-" and the digits
  if (line.size() <= suffix || line[line.size() - suffix] != '/' ||
      !apputil::EndsWithTempStamp(line)) {
    return;
  }
  std::string dir(line.substr(0, line.size() - suffix));
  std::string stamp(line.substr(line.size() - kStampLength));
  apputil::Dir d(dir);
  if (!d) {
    return;
  }
  while (const dirent* de = ::readdir(d.get())) {
    std::string_view name = de->d_name;
    struct stat st {};
    if (name.size() > kStampLength && name.ends_with(stamp) &&
        ::fstatat(d.fd(), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) {
      ::unlinkat(d.fd(), de->d_name, 0);
    }
  }
}

// Whether name is a temporary sibling that temp_sibling gives for one of
// names (with any stamp).
bool temp_of_any(std::string_view name,
                 const std::unordered_set<std::string_view>& names) {
  if (name.size() <= kStampLength || !apputil::EndsWithTempStamp(name)) {
    return false;
  }
  const std::string_view base = name.substr(0, name.size() - kStampLength);
  if (names.contains(base)) {
    return true;
  }
  // A long name: its head, "~" and eight digits of a digest.
  const size_t tilde = base.size() >= 9 ? base.size() - 9 : 0;
  if (tilde == 0 || base[tilde] != '~') {
    return false;
  }
  const std::string_view head = base.substr(0, tilde);
  for (std::string_view n : names) {
    if (n.size() + kStampLength > NAME_MAX && n.starts_with(head)) {
      return true;
    }
  }
  return false;
}

}  // namespace

void temps_to_flush(RunState& state, FlushSet& flush) {
  std::lock_guard<std::mutex> hold(state.temps.lock);
  if (state.temps.journal) {
    flush.add_file(state.temps.journal);
  }
}

void remove_lost_temps(RunState& state, int dir,
                       const std::vector<std::string>& names) {
  if (!state.temps.search || names.empty()) {
    return;
  }
  const std::unordered_set<std::string_view> wanted(names.begin(), names.end());
  apputil::Dir d(Fd(retry_eintr(
      [&] { return ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); })));
  if (!d) {
    return;
  }
  while (const dirent* de = ::readdir(d.get())) {
    struct stat st {};
    if (temp_of_any(de->d_name, wanted) &&
        ::fstatat(d.fd(), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) && st.st_uid == 0) {
      ::unlinkat(d.fd(), de->d_name, 0);
    }
  }
}

std::string journal_path(const RunConfig& state) {
  return state.state_dir + "/" + apputil::JournalName(state.app_name);
}

std::string temp_sibling(const std::string& dst) {
  std::string tmp = apputil::Getnewfile(dst);
  size_t slash = tmp.rfind('/');
  size_t start = slash == std::string::npos ? 0 : slash + 1;
  if (tmp.size() - start <= NAME_MAX) {
    return tmp;
  }
  std::string name = tmp.substr(start);
  std::string head =
      name.substr(0, NAME_MAX - kStampLength - 9);  // room for "~" + 8
  return tmp.substr(0, start) + head + "~" +
         apputil::Md5Hex(name).substr(0, 8) +
         name.substr(name.size() - kStampLength);
}

size_t add_pending_temp(RunState& state, const std::string& tmp) {
  std::lock_guard<std::mutex> hold(state.temps.lock);
  write_journal_line(state, tmp);
  state.temps.pending.push_back(tmp);
  return state.temps.first_slot + state.temps.pending.size() - 1;
}

void settle_pending_temp(RunState& state, size_t slot) {
  std::lock_guard<std::mutex> hold(state.temps.lock);
  TempCopies& temps = state.temps;
  if (slot >= temps.first_slot &&
      slot - temps.first_slot < temps.pending.size()) {
    temps.pending[slot - temps.first_slot].clear();
  }
}

namespace {

// With the lock held: the list and the journal start anew.
void forget_pending(TempCopies& temps) {
  temps.first_slot += temps.pending.size();
  temps.pending.clear();
  temps.journal_last_line.clear();
  if (temps.journal) {
    std::ignore = ::ftruncate(temps.journal.get(), 0);
  }
}

}  // namespace

void end_pending_batch(RunState& state) {
  std::lock_guard<std::mutex> hold(state.temps.lock);
  TempCopies& temps = state.temps;
  // The next batch's copies, made meanwhile, keep their journal lines.
  while (!temps.pending.empty() && temps.pending.front().empty()) {
    temps.pending.pop_front();
    ++temps.first_slot;
  }
  if (temps.pending.empty()) {
    forget_pending(temps);
  }
}

void remove_pending_temps(RunState& state) {
  std::lock_guard<std::mutex> hold(state.temps.lock);
  for (const std::string& tmp : state.temps.pending) {
    if (!tmp.empty()) {
      ::unlink(tmp.c_str());
    }
  }
  forget_pending(state.temps);
}

void remove_interrupted_temps(RunState& state) {
  // Earlier versions kept the journal in the staging directory.
  for (const std::string& path :
       {journal_path(state), state.staging_dir + "/.temps-" + state.app_name}) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    // A journal that another user could have written names nothing to
    // remove.
    if (std::string why = untrusted_leftover(apputil::DirPart(path), path);
        !why.empty()) {
      say("[Warning] " + path + " " + why + "; left where it is\n");
      continue;
    }
    std::ignore = apputil::ReadLines(path, remove_temps_of);
    ::unlink(path.c_str());
    state.temps.search = true;
  }
}

void close_temp_journal(RunState& state) {
  std::lock_guard<std::mutex> hold(state.temps.lock);
  if (state.temps.journal) {
    std::ignore = state.temps.journal.close();
    ::unlink(journal_path(state).c_str());
  }
}
