// The tree mirror: the package tree made the system's, depth-first in byte
// order of names.
#include "mirror.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <memory>
#include <variant>

#include "apputil/temp_file.h"
#include "records.h"
#include "safe_copy.h"
#include "stop_signals.h"
#include "temps.h"

using apputil::LastError;
using apputil::Result;
using apputil::Status;

namespace {

struct Entry {
  std::string name;
  // The type bits; for directories also the permission bits.
  mode_t mode = 0;
};

// The entries of dir sorted by name, each described without following links.
// An entry that vanished meanwhile is left out; any other failure to examine
// one fails the whole listing. The listing's own types serve for files and
// links; directories are examined for their permission bits, and so is the
// first other entry: a directory that can be read but not searched fails
// there, as it would for every entry.
Result<std::vector<Entry>> list_dir(const std::string& dir) {
  apputil::Dir d(dir);
  if (!d) {
    return LastError("open", dir);
  }
  std::vector<Entry> entries;
  for (;;) {
    errno = 0;
    const dirent* de = ::readdir(d.get());
    if (de == nullptr) {
      if (errno != 0) {
        return LastError("readdirent", dir);
      }
      break;
    }
    std::string_view name = de->d_name;
    if (name != "." && name != "..") {
      entries.push_back(Entry{std::string(name), DTTOIF(de->d_type)});
    }
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  size_t kept = 0;
  bool probed = false;
  for (Entry& e : entries) {
    const bool known = e.mode != 0 && !S_ISDIR(e.mode);
    if (!known || !probed) {
      struct stat st {};
      if (::fstatat(d.fd(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
          continue;
        }
        return LastError("lstat", apputil::JoinPath(dir, e.name));
      }
      e.mode = st.st_mode;
      probed = probed || !S_ISDIR(e.mode);
    }
    if (&entries[kept] != &e) {
      entries[kept] = std::move(e);
    }
    ++kept;
  }
  entries.resize(kept);
  return entries;
}

// Creates path and its missing parents, each with mode.
void make_dirs(const std::string& path, mode_t mode) {
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    std::string part = path.substr(0, slash);
    std::ignore = ::mkdir(part.c_str(), mode);  // existing parts fail: fine
    if (slash == std::string::npos) {
      return;
    }
  }
}

// Creates the directory name in the working directory with exactly mode.
// mkdir applies the umask, drops set-user-ID and set-group-ID, and takes
// set-group-ID from a set-group-ID parent, so the bits are set afterwards,
// on the new directory itself and never through a link planted in its place.
// Until then it is the owner's alone: it can be opened for that even when
// the package's bits deny reading, and nobody enters it early. One whose bits
// cannot be set is removed again: a directory is made as the package has it
// or not at all.
Status make_exact_dir(const std::string& name, mode_t mode) {
  if (::mkdir(name.c_str(), S_IRWXU) != 0) {
    return LastError("mkdir", name);
  }
  apputil::Fd dir(apputil::retry_eintr([&] {
    return ::open(name.c_str(),
                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }));
  if (dir && ::fchmod(dir.get(), mode) == 0) {
    return {};
  }
  Status failed = LastError("chmod", name);
  std::ignore = ::rmdir(name.c_str());  // it is new, so still empty
  return failed;
}

bool holds_newline(const std::string& path) {
  return path.find('\n') != std::string::npos;
}

// How many package files of a directory are opened ahead of their turn.
constexpr size_t kReadAhead = 64;

// Opens the regular files of one directory's listing ahead of their turn and
// asks the kernel to start reading them, so that a cold disk serves many
// small files at once instead of one after another. It never looks past the
// next subdirectory, so the descriptors it holds do not pile up with depth.
class ReadAhead {
 public:
  ReadAhead(const std::string& dir, const std::vector<Entry>& entries)
      : dir_(dir), entries_(entries) {}

  // The package file at index, opened; an invalid Fd when it was not.
  apputil::Fd take(size_t index) {
    while (!ahead_.empty() && ahead_.front().first < index) {
      ahead_.pop_front();
    }
    fill(index);
    if (ahead_.empty() || ahead_.front().first != index) {
      return apputil::Fd();
    }
    apputil::Fd fd = std::move(ahead_.front().second);
    ahead_.pop_front();
    fill(index + 1);
    return fd;
  }

 private:
  void fill(size_t from) {
    next_ = std::max(next_, from);
    while (ahead_.size() < kReadAhead && next_ < entries_.size()) {
      const Entry& e = entries_[next_];
      if (S_ISDIR(e.mode)) {
        return;
      }
      if (S_ISREG(e.mode)) {
        std::string path = apputil::JoinPath(dir_, e.name);
        apputil::Fd fd(::open(path.c_str(), kOpenPackageFile));
        if (fd) {
          std::ignore =
              ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_WILLNEED);  // a hint
          ahead_.emplace_back(next_, std::move(fd));
        }
      }
      ++next_;
    }
  }

  const std::string& dir_;
  const std::vector<Entry>& entries_;
  size_t next_ = 0;
  std::deque<std::pair<size_t, apputil::Fd>> ahead_;
};

// A link waiting in the batch for its turn among the files.
struct StagedLink {
  std::string text;
  std::string dst;
  // Why the link cannot be placed, found while staging it.
  std::optional<apputil::SysError> error;
};

// Puts a link with text at dst in one step: made under a temporary sibling
// name and renamed over dst, so that dst never goes missing. A directory at
// dst is removed first when it is empty.
Status place_link(RunState& state, const std::string& text,
                  const std::string& dst) {
  if (holds_newline(dst)) {
    return apputil::SysError{EINVAL, "symlink", dst};
  }
  struct stat st {};
  if (::lstat(dst.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    if (::rmdir(dst.c_str()) != 0) {
      return LastError("rmdir", dst);  // a non-empty directory stays
    }
    if (::symlink(text.c_str(), dst.c_str()) != 0) {
      return LastError("symlink", dst);
    }
    return {};
  }
  apputil::TempFile link(temp_sibling(dst), dst);
  size_t slot = add_pending_temp(state, link.path());
  Status placed = link.CreateLink(text);
  if (placed) {
    placed = link.Commit(apputil::Flush::no);
  }
  settle_pending_temp(state, slot);
  return placed;
}

// Walks the package tree and installs it in batches: the temporary copies of
// a batch reach the disk with one flush per file system, then each is
// announced, renamed, recorded and published in the walk's order, so that
// what a reader sees is the same as with one file at a time.
class Mirror {
 public:
  explicit Mirror(RunState& state) : state_(state) {}

  // fresh: dir's system counterpart was created by this run.
  void walk(const std::string& dir, bool fresh = false);
  void commit();
  // Why the mirror stopped the run early, or nothing.
  const Outcome& stop() const { return stop_; }

 private:
  bool make_directory(const std::string& rel_dir, const Entry& e);
  void stage_link(const std::string& rel_dir, const std::string& src,
                  const std::string& dst);
  void stage_file(const std::string& src, const std::string& dst,
                  const Entry& e, apputil::Fd opened, const DstHint& hint);
  void finish_file(StagedCopy& copy, const Status& flushed);

  RunState& state_;
  FlushSet flush_;
  std::vector<std::variant<StagedCopy, StagedLink>> batch_;
  size_t batch_copies_ = 0;
  int64_t batch_bytes_ = 0;
  Outcome stop_;
};

void Mirror::walk(const std::string& dir, bool fresh) {
  state_.loger.Step = "update sys app";
  auto entries = list_dir(dir);
  if (!entries) {
    commit();  // the files before this line come before it
    if (!stop_) {
      return;
    }
    say("[Error] update " + dir + " -> " + entries.error().text() + " \n");
    note_failure(state_.failures, entries.error().text());
    return;
  }
  const std::string rel_dir =
      dir.size() > state_.base_len ? dir.substr(state_.base_len) : "/";
  ReadAhead ahead(dir, *entries);
  DstHint hint;
  hint.absent = fresh;
  if (struct stat st{}; rel_dir != "/" && ::stat(rel_dir.c_str(), &st) == 0) {
    hint.device = st.st_dev;
  }
  for (size_t i = 0; i < entries->size() && stop_; ++i) {
    check_stop_signal(state_);
    const Entry& e = (*entries)[i];
    std::string src = apputil::JoinPath(dir, e.name);
    std::string dst = apputil::JoinPath(rel_dir, e.name);
    if (S_ISDIR(e.mode)) {
      bool created = make_directory(rel_dir, e);
      walk(src, created);
    } else if (S_ISLNK(e.mode)) {
      stage_link(rel_dir, src, dst);
    } else if (rel_dir != "/") {
      stage_file(src, dst, e, ahead.take(i), hint);
    }
  }
}

// Returns whether the directory was created (and so is empty).
bool Mirror::make_directory(const std::string& rel_dir, const Entry& e) {
  if (!apputil::Exists(rel_dir) || ::chdir(rel_dir.c_str()) != 0 ||
      holds_newline(e.name) || apputil::Exists("./" + e.name)) {
    return false;
  }
  Status made = make_exact_dir(e.name, e.mode & 07777);
  if (made) {
    return true;
  }
  // Its files fail too, each on its own line; an empty directory of the
  // package would otherwise go missing without a word.
  const std::string failure = "can't create " +
                              apputil::JoinPath(rel_dir, e.name) + ": " +
                              apputil::ErrorReason(made.error().err);
  commit();
  if (!stop_) {
    return false;
  }
  say("[Error] " + failure + "\n");
  note_failure(state_.failures, failure);
  return false;
}

void Mirror::stage_link(const std::string& rel_dir, const std::string& src,
                        const std::string& dst) {
  if (!apputil::Exists(rel_dir)) {
    make_dirs(rel_dir, 0755);
  }
  // A link that cannot be read or whose directory cannot be entered is not
  // installed: it fails in its turn, like a file would. Its text, unknown,
  // is then the package path.
  auto text = apputil::ReadLink(src);
  if (!text) {
    batch_.emplace_back(StagedLink{src, dst, text.error()});
  } else if (::chdir(rel_dir.c_str()) != 0) {
    batch_.emplace_back(
        StagedLink{std::move(*text), dst, LastError("chdir", rel_dir)});
  } else {
    batch_.emplace_back(StagedLink{std::move(*text), dst, std::nullopt});
  }
}

void Mirror::stage_file(const std::string& src, const std::string& dst,
                        const Entry& e, apputil::Fd opened,
                        const DstHint& hint) {
  // A path with a newline would read as two paths in the install record;
  // pipes, devices and sockets are never opened, so they cannot block.
  if (holds_newline(dst) || !S_ISREG(e.mode)) {
    StagedCopy refused;
    refused.dst = dst;
    refused.src = src;
    refused.error = apputil::SysError{EINVAL, "open", src};
    batch_.emplace_back(std::move(refused));
  } else {
    StagedCopy copy =
        stage_copy(state_, flush_, dst, src, std::move(opened), hint);
    if (copy.state == StagedCopy::State::written) {
      ++batch_copies_;
      batch_bytes_ += copy.size;
    }
    batch_.emplace_back(std::move(copy));
  }
  if (batch_copies_ >= kBatchCopies || batch_bytes_ >= kBatchBytes ||
      batch_.size() >= kBatchEntries) {
    commit();
  }
}

void Mirror::finish_file(StagedCopy& copy, const Status& flushed) {
  if (!flushed) {
    abandon_copy(state_, copy, flushed.error());
  }
  // Recorded before it is put in place: a file installed but missing from
  // the record (the record's disk full) would outlive an uninstall, while a
  // path recorded and then not installed is taken back.
  size_t recorded = 0;
  if (copy.state == StagedCopy::State::current ||
      copy.state == StagedCopy::State::written) {
    stop_ = record_install_file(state_, copy.dst, recorded);
    if (!stop_) {
      return;  // not installed: the record could not name it
    }
  }
  Status finished = finish_copy(state_, copy);
  if (finished) {
    ++state_.loger.Now;
    say("[OK] update " + copy.src + " -> " + copy.dst + "\n");
  } else {
    withdraw_record(state_, recorded);
    say("[Error] can't update " + copy.src + " -> " + copy.dst + "\n");
    note_failure(state_.failures,
                 "can't update " + copy.src + " -> " + copy.dst + ": " +
                     apputil::ErrorReason(finished.error().err));
  }
  write_json_tofile(state_, Publish::throttled);
}

void Mirror::commit() {
  // Flushed before any rename: after a power cut each destination holds its
  // old or its new content, never an empty or partial file.
  Status flushed = flush_.flush();
  for (auto& item : batch_) {
    check_stop_signal(state_);
    if (!stop_) {
      break;
    }
    if (auto* link = std::get_if<StagedLink>(&item)) {
      Status placed = link->error ? Status(*link->error)
                                  : place_link(state_, link->text, link->dst);
      say((placed ? "[OK] linked " : "[Error] can't link ") + link->text +
          " -> " + link->dst + "\n");
      if (!placed) {
        note_failure(state_.failures,
                     "can't link " + link->text + " -> " + link->dst + ": " +
                         apputil::ErrorReason(placed.error().err));
      }
    } else {
      finish_file(std::get<StagedCopy>(item), flushed);
    }
  }
  close_install_record(state_);
  batch_.clear();  // copies left uncommitted by a stop are removed here
  batch_copies_ = 0;
  batch_bytes_ = 0;
  end_pending_batch(state_);
}

}  // namespace

Outcome update_sys_app(RunState& state, const std::string& dir) {
  StopSignalGuard guard;
  state.mirror_started = true;
  remove_interrupted_temps(state);
  Mirror mirror(state);
  mirror.walk(dir);
  mirror.commit();
  close_temp_journal(state);
  RETURN_IF_STOPPED(mirror.stop());
  // The hooks, which run next, find the mirror's last document in place.
  flush_progress_file(state);
  check_stop_signal(state);
  return {};
}
