// The tree mirror: the package tree made the system's, depth-first in byte
// order of names.
#include "mirror.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "apputil/safe_walk.h"
#include "committer.h"
#include "helper_threads.h"
#include "manifest_log.h"
#include "progress.h"
#include "safe_copy.h"
#include "stage_pool.h"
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

// A directory of the package, open, and its entries.
struct Listing {
  apputil::Dir dir;
  std::vector<Entry> entries;
};

// The entries of dir sorted by name, each described without following links.
// An entry that vanished meanwhile is left out; any other failure to examine
// one fails the whole listing. The listing's own types serve for files and
// links; directories are examined for their permission bits, and so is the
// first other entry: a directory that can be read but not searched fails
// there, as it would for every entry.
Result<Listing> list_dir(const std::string& dir) {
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
  return Listing{std::move(d), std::move(entries)};
}

// Creates the directory name in dir with exactly mode. mkdir applies the
// umask, drops set-user-ID and set-group-ID, and takes set-group-ID from a
// set-group-ID parent, so the bits are set afterwards, on the new directory
// itself and never through a link planted in its place. Until then it is the
// owner's alone: it can be opened for that even when the package's bits deny
// reading, and nobody enters it early. One whose bits cannot be set is
// removed again: a directory is made as the package has it or not at all.
Status make_exact_dir(int dir, const std::string& name, mode_t mode) {
  if (::mkdirat(dir, name.c_str(), S_IRWXU) != 0) {
    return LastError("mkdir", name);
  }
  apputil::Fd made(apputil::retry_eintr([&] {
    return ::openat(dir, name.c_str(),
                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }));
  if (made && ::fchmod(made.get(), mode) == 0) {
    return {};
  }
  Status failed = LastError("chmod", name);
  // It is new, so still empty.
  std::ignore = ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
  return failed;
}

// Whether the directory name in dir holds nothing but temporary copies
// (Getnewfile's names) and directories that hold nothing else, a few
// levels down: what a run cut short leaves of a directory it made.
bool holds_only_leftovers(int dir, const std::string& name, int depth) {
  constexpr int kDeepest = 8;
  apputil::Dir d(apputil::Fd(apputil::retry_eintr([&] {
    return ::openat(dir, name.c_str(),
                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  })));
  if (!d || depth > kDeepest) {
    return false;
  }
  while (const dirent* de = ::readdir(d.get())) {
    const std::string_view n = de->d_name;
    struct stat st {};
    if (n == "." || n == "..") {
      continue;
    }
    if (::fstatat(d.fd(), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return false;
    }
    const bool temp = (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) &&
                      apputil::EndsWithTempStamp(n);
    if (!temp && !(S_ISDIR(st.st_mode) &&
                   holds_only_leftovers(d.fd(), de->d_name, depth + 1))) {
      return false;
    }
  }
  return true;
}

bool holds_newline(const std::string& path) {
  return path.find('\n') != std::string::npos;
}

// How many package files of a directory are made ready ahead of their turn
// at once (quick-checked, or opened), side by side on the helper threads.
constexpr size_t kReadAhead = 64;
// The helper threads that make files ready beside the walk.
constexpr unsigned kHelperThreads = 3;

// A package file opened ahead of its turn, and what fstat told of it; or,
// unopened, found current by the quick check.
struct Opened {
  apputil::Fd fd;
  std::optional<struct stat> st;
  std::optional<StagedCopy> current;
};

// The quick check of one regular entry: staged as current, or nothing.
using QuickCurrent = std::function<std::optional<StagedCopy>(const Entry&)>;

// Makes the regular files of one directory's listing ready ahead of their
// turn, kReadAhead at a time and side by side: each is quick-checked or
// opened, and the kernel is asked to start reading what was opened, so that
// a cold disk serves many small files (and their inodes) at once instead of
// one after another. It never looks past the next subdirectory, so the
// descriptors it holds do not pile up with depth.
class ReadAhead {
 public:
  // dir_fd: the listed directory, open. quick, when set, is asked of each
  // regular file before it is opened. helpers: null, or the threads that
  // share the work.
  ReadAhead(int dir_fd, const std::vector<Entry>& entries,
            const QuickCurrent& quick, HelperThreads* helpers)
      : dir_fd_(dir_fd), entries_(entries), quick_(quick), helpers_(helpers) {}

  // The package file at index (indexes asked for grow), opened, with what
  // fstat told of it, or found current; an invalid fd when it was not
  // opened.
  Opened take(size_t index) {
    if (index < from_ || index >= from_ + ready_.size()) {
      prepare(index);
    }
    return std::move(ready_[index - from_]);
  }

 private:
  // Makes the entries from index to the next subdirectory ready,
  // kReadAhead at most.
  void prepare(size_t index) {
    size_t end = index;
    while (end < entries_.size() && end - index < kReadAhead &&
           !S_ISDIR(entries_[end].mode)) {
      ++end;
    }
    from_ = index;
    ready_.clear();
    ready_.resize(end - index);
    auto make_ready = [&](size_t i) { ready_[i] = ready(entries_[from_ + i]); };
    size_t first = 0;
    if (!quick_) {
      // Files to open, not to check: the first tells whether they are in
      // memory, and those that are open faster one after another than
      // shared out.
      for (; first < ready_.size() && advise_.load() < 0; ++first) {
        make_ready(first);
      }
    }
    if (helpers_ != nullptr && (quick_ || advise_.load() == 1)) {
      helpers_->for_each(ready_.size() - first,
                         [&](size_t i) { make_ready(first + i); });
    } else {
      for (size_t i = first; i < ready_.size(); ++i) {
        make_ready(i);
      }
    }
  }

  // One entry made ready; on any thread.
  Opened ready(const Entry& e) {
    if (!S_ISREG(e.mode)) {
      return {};
    }
    if (quick_ && !holds_newline(e.name)) {
      if (std::optional<StagedCopy> current = quick_(e)) {
        return Opened{{}, std::nullopt, std::move(current)};
      }
    }
    Opened file{
        apputil::Fd(::openat(dir_fd_, e.name.c_str(), kOpenPackageFile)),
        std::nullopt, std::nullopt};
    if (!file.fd) {
      return {};
    }
    if (advise(file.fd.get())) {
      std::ignore = ::posix_fadvise(file.fd.get(), 0, 0,
                                    POSIX_FADV_WILLNEED);  // a hint
    }
    struct stat st {};
    if (::fstat(file.fd.get(), &st) == 0) {
      file.st = st;
    }
    return file;
  }

  // Whether the kernel is asked to read the directory's files ahead: the
  // first file opened tells whether they are in memory already (a package
  // installed once more, or just unpacked), and then it is asked for
  // nothing. Several threads may ask at first; each gets an answer.
  bool advise(int fd) {
    int known = advise_.load(std::memory_order_relaxed);
    if (known < 0) {
      known = in_memory(fd) ? 0 : 1;
      advise_.store(known, std::memory_order_relaxed);
    }
    return known == 1;
  }

  // Whether the file's first page is in memory. Asked of a mapping, which
  // every file system offers (a read that may not wait is refused by some).
  static bool in_memory(int fd) {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    void* map = ::mmap(nullptr, page, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
      return false;
    }
    unsigned char resident = 0;
    const bool known = ::mincore(map, page, &resident) == 0;
    ::munmap(map, page);
    return known && (resident & 1) != 0;
  }

  const int dir_fd_;
  const std::vector<Entry>& entries_;
  const QuickCurrent& quick_;
  HelperThreads* const helpers_;
  // -1 until the first file opened tells; then 1 to ask for read-ahead.
  std::atomic<int> advise_ = -1;
  // The entries made ready, from from_ on.
  size_t from_ = 0;
  std::vector<Opened> ready_;
};

// A system directory the walk reached, or why it could not.
using HeldAt = Result<apputil::Fd>;

// Walks the package tree and stages it in batches, each handed to the
// committer when it is full while the walk goes on with the next.
class Mirror {
 public:
  explicit Mirror(RunState& state)
      : state_(state), committer_(state), pool_(state, committer_) {}
  // No job may outlive the batch it stages into.
  ~Mirror() { pool_.idle(); }

  // fresh: dir's system counterpart was created by this run.
  void walk(const std::string& dir, bool fresh = false);
  // Commits what is staged; returns why the run must stop, or nothing.
  Outcome finish();

 private:
  bool make_directory(const HeldAt& at, uint64_t walk,
                      const std::string& rel_dir, const Entry& e);
  void stage_link(HeldAt& at, uint64_t walk, const std::string& rel_dir,
                  const std::string& src, const std::string& dst);
  // Makes at, the counterpart of the walk numbered walk, the working
  // directory, unless it is already; whether it is.
  bool enter(const apputil::Fd& at, uint64_t walk);
  void stage_file(std::string src, std::string dst, const Entry& e,
                  Opened opened, const DstHint& hint);
  // The next package files go to the file system of at: its room is
  // measured when the first of them is staged.
  void room_at(const HeldAt& at);
  bool side_by_side(const Opened& file);
  // The threads that make files ready beside the walk, started when first
  // asked for.
  HelperThreads* helpers();
  void add_notice(std::string line, std::string failure);
  void hand_if_full();
  void hand_batch();
  // Between entries: a stop signal ends the walk once nothing is being
  // renamed.
  void check_signal();

  RunState& state_;
  Committer committer_;
  StagePool pool_;
  std::unique_ptr<Batch> batch_ = std::make_unique<Batch>();
  // Package files handed to the committer, and how many the open batch
  // takes.
  size_t handed_ = 0;
  size_t batch_copies_ = BatchCopies(0, state_.loger.Total);
  // The bytes of package files that may still be staged side by side into
  // the file system the walk's files go to, once measured; where they go.
  int64_t side_room_ = 0;
  bool room_measured_ = false;
  const HeldAt* room_at_ = nullptr;
  // The system directories on the way to the one being walked, held: the
  // next is reached from where the two part, not from "/".
  apputil::HeldWalk dirs_;
  // How many directories the walk entered, and which of them holds the
  // working directory.
  uint64_t walks_ = 0;
  uint64_t cwd_walk_ = 0;
  std::optional<HelperThreads> helpers_;
};

void Mirror::walk(const std::string& dir, bool fresh) {
  auto listing = list_dir(dir);
  if (!listing) {
    add_notice(
        "[Error] update " + dir + " -> " + listing.error().text() + " \n",
        listing.error().text());
    return;
  }
  const std::vector<Entry>& entries = listing->entries;
  const std::string rel_dir =
      dir.size() > state_.base_len ? dir.substr(state_.base_len) : "/";
  DstHint hint;
  hint.absent = fresh;
  // The system's counterpart, held while its entries pass. When it cannot
  // be reached safely, its files fail in their turn with the reason.
  auto at = dirs_.Reach(rel_dir);
  const uint64_t here = ++walks_;
  if (at && state_.temps.search) {
    std::vector<std::string> names;
    for (const Entry& e : entries) {
      names.push_back(e.name);
    }
    remove_lost_temps(state_, at->get(), names);
  }
  room_at(at);
  // A re-run asks the quick check of each file before it opens it.
  QuickCurrent quick;
  if (!fresh && at && rel_dir != "/" && !state_.manifest.quick.empty()) {
    quick = [&, src_dir = listing->dir.fd(),
             dst_dir = at->get()](const Entry& e) {
      return quick_current(state_.manifest.quick, src_dir, dst_dir, e.name,
                           apputil::JoinPath(dir, e.name),
                           apputil::JoinPath(rel_dir, e.name));
    };
  }
  ReadAhead ahead(listing->dir.fd(), entries, quick,
                  rel_dir != "/" ? helpers() : nullptr);
  for (size_t i = 0; i < entries.size() && committer_.going(); ++i) {
    check_signal();
    const Entry& e = entries[i];
    std::string src = apputil::JoinPath(dir, e.name);
    std::string dst = apputil::JoinPath(rel_dir, e.name);
    if (S_ISDIR(e.mode)) {
      bool created = make_directory(at, here, rel_dir, e);
      walk(src, created);
      room_at(at);
    } else if (S_ISLNK(e.mode)) {
      stage_link(at, here, rel_dir, src, dst);
    } else if (rel_dir != "/") {
      Opened opened = ahead.take(i);
      if (opened.current) {
        // Neither side is read: the committer takes it as a file found
        // current, in its turn.
        batch_->items.emplace_back(std::move(*opened.current));
        ++batch_->copies;
        hand_if_full();
      } else {
        stage_file(std::move(src), std::move(dst), e, std::move(opened), hint);
      }
    }
  }
}

// Returns whether the directory was created (and so is empty). The working
// directory follows the walk, for the hooks that run after it.
bool Mirror::make_directory(const HeldAt& at, uint64_t walk,
                            const std::string& rel_dir, const Entry& e) {
  if (!at || !enter(*at, walk) || holds_newline(e.name)) {
    return false;
  }
  const std::string dst = apputil::JoinPath(rel_dir, e.name);
  struct stat st {};
  if (::fstatat(at->get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // One that an earlier run created stays the application's.
    if (S_ISDIR(st.st_mode) && (dir_made_before(state_, dst) ||
                                (dir_maybe_made_before(state_, dst) &&
                                 holds_only_leftovers(at->get(), e.name, 0)))) {
      // A run cut short between its mkdir and its chmod left it the
      // owner's alone (make_exact_dir): it gets the package's bits now.
      const mode_t want = e.mode & 07777;
      if ((st.st_mode & 07777) == S_IRWXU && want != S_IRWXU) {
        apputil::Fd dir(apputil::retry_eintr([&] {
          return ::openat(at->get(), e.name.c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }));
        if (dir && ::fchmod(dir.get(), want) == 0) {
          st.st_mode = (st.st_mode & ~mode_t{07777}) | want;
        }
      }
      manifest_dir(state_, dst, st.st_mode);
    }
    if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) {
      // A file stands in its place and stays: said once, whatever the
      // package holds below (its files then fail each on its own line).
      const std::string failure =
          "can't create " + dst + ": " + apputil::ErrorReason(EEXIST);
      add_notice("[Error] " + failure + "\n", failure);
    }
    return false;
  }
  Status made = note_making_dir(state_, dst);
  if (made) {
    made = make_exact_dir(at->get(), e.name, e.mode & 07777);
  }
  if (made) {
    manifest_dir(state_, dst, e.mode);
    return true;
  }
  // Its files fail too, each on its own line; an empty directory of the
  // package would otherwise go missing without a word.
  const std::string failure = "can't create " + dst + ": " + made.error().why();
  add_notice("[Error] " + failure + "\n", failure);
  return false;
}

bool Mirror::enter(const apputil::Fd& at, uint64_t walk) {
  if (cwd_walk_ != walk) {
    if (::fchdir(at.get()) != 0) {
      return false;
    }
    cwd_walk_ = walk;
  }
  return true;
}

void Mirror::stage_link(HeldAt& at, uint64_t walk, const std::string& rel_dir,
                        const std::string& src, const std::string& dst) {
  if (!at) {
    // A directory that could not be made as the package has it is made
    // plain, for the link's sake.
    at = apputil::OpenDirSafely(rel_dir, apputil::Missing::make, 0755);
  }
  // A link that cannot be read or whose directory cannot be entered is not
  // installed: it fails in its turn, like a file would. Its text, unknown,
  // is then the package path.
  auto text = apputil::ReadLink(src);
  if (!text) {
    batch_->items.emplace_back(StagedLink{src, dst, text.error()});
  } else if (!at) {
    batch_->items.emplace_back(StagedLink{std::move(*text), dst, at.error()});
  } else if (!enter(*at, walk)) {
    batch_->items.emplace_back(
        StagedLink{std::move(*text), dst, LastError("chdir", rel_dir)});
  } else {
    // A path with a newline is refused, as a file's is.
    std::optional<apputil::SysError> refused;
    if (holds_newline(dst)) {
      refused = apputil::SysError{EINVAL, "symlink", dst};
    }
    batch_->items.emplace_back(StagedLink{std::move(*text), dst, refused});
  }
  hand_if_full();
}

void Mirror::room_at(const HeldAt& at) {
  room_at_ = &at;
  room_measured_ = false;
}

// Whether the file may be staged side by side with others: it is small
// and its file system has room enough that the order of two copies cannot
// decide which of them meets a full disk. Every file takes its size from the
// room, one staged alone too, since those after it are staged once it is
// written; one of unknown size may take it all.
bool Mirror::side_by_side(const Opened& file) {
  if (!room_measured_) {
    struct statvfs fs {};
    const HeldAt& at = *room_at_;
    side_room_ = at && ::fstatvfs(at->get(), &fs) == 0
                     ? SideBySideRoom(fs) - pool_.unstaged_bytes()
                     : 0;
    room_measured_ = true;
  }
  if (!file.st) {
    side_room_ = 0;
    return false;
  }
  const int64_t size = file.st->st_size;
  const bool side = size <= kSideBySideFile && size < side_room_;
  side_room_ -= size;
  return side;
}

void Mirror::stage_file(std::string src, std::string dst, const Entry& e,
                        Opened opened, const DstHint& hint) {
  // A path with a newline would read as two paths in the install record;
  // pipes, devices and sockets are never opened, so they cannot block.
  if (holds_newline(dst) || !S_ISREG(e.mode)) {
    StagedCopy refused;
    refused.error = apputil::SysError{EINVAL, "open", src};
    refused.dst = std::move(dst);
    refused.src = std::move(src);
    batch_->items.emplace_back(std::move(refused));
  } else {
    auto& copy = batch_->items.emplace_back(std::in_place_type<StagedCopy>);
    const bool alone = !side_by_side(opened);
    pool_.submit(StageJob{batch_.get(), &std::get<StagedCopy>(copy),
                          std::move(src), std::move(dst), std::move(opened.fd),
                          opened.st, hint, alone});
    ++batch_->copies;
  }
  hand_if_full();
}

HelperThreads* Mirror::helpers() {
  if (!helpers_) {
    helpers_.emplace(kHelperThreads);
  }
  return &*helpers_;
}

void Mirror::add_notice(std::string line, std::string failure) {
  batch_->items.emplace_back(Notice{std::move(line), std::move(failure)});
}

void Mirror::hand_if_full() {
  if (batch_->copies >= batch_copies_ || batch_->bytes >= kBatchBytes ||
      batch_->items.size() >= kBatchEntries) {
    hand_batch();
  }
}

void Mirror::hand_batch() {
  pool_.start();  // the committer waits for the batch's last copies
  handed_ += batch_->copies;
  committer_.hand(std::exchange(batch_, std::make_unique<Batch>()));
  batch_copies_ = BatchCopies(handed_, state_.loger.Total);
}

void Mirror::check_signal() {
  if (stop_signal_noted()) {
    pool_.idle();
    committer_.drain();
  }
}

Outcome Mirror::finish() {
  if (committer_.going()) {
    hand_batch();
  }
  committer_.drain();
  pool_.idle();
  batch_.reset();  // copies the committer will never take are removed here
  check_signal();
  return committer_.stop();
}

}  // namespace

int64_t SideBySideRoom(const struct statvfs& fs) {
  if (fs.f_files != 0 && fs.f_favail < kSideBySideInodes) {
    return 0;
  }
  const auto free =
      static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize);
  return std::max<int64_t>(0, free - kSideBySideMargin);
}

size_t BatchCopies(size_t handed, int64_t expected) {
  // The batches so far, if each was full: kFirstBatchCopies, twice that...
  size_t size = kFirstBatchCopies;
  for (size_t sum = size; sum <= handed && size < kBatchCopies; sum += size) {
    size *= 2;
  }
  if (expected <= static_cast<int64_t>(handed)) {
    return size;  // more files than counted: the end is not in sight
  }
  const size_t left = static_cast<size_t>(expected) - handed;
  return std::max(kFirstBatchCopies, std::min(size, left / 2));
}

Outcome update_sys_app(RunState& state, const std::string& dir) {
  StopSignalGuard guard;
  state.mirror_started = true;
  state.loger.Step = "update sys app";
  remove_interrupted_temps(state);
  Outcome mirrored;
  {
    Mirror mirror(state);
    mirror.walk(dir);
    mirrored = mirror.finish();
  }
  close_temp_journal(state);
  RETURN_IF_STOPPED(mirrored);
  // The hooks, which run next, find the mirror's last document in place.
  flush_progress_file(state);
  return stop_by_signal();
}
