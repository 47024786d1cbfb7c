// Committing the mirror's batches in the walk's order, on a thread of their
// own.
#include "committer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include "apputil/safe_walk.h"
#include "apputil/temp_file.h"
#include "install_record.h"
#include "manifest_log.h"
#include "other_owners.h"
#include "output.h"
#include "previous_keep.h"
#include "progress.h"
#include "stop_signals.h"
#include "temps.h"

using apputil::LastError;
using apputil::Status;

namespace {

// What stands where a link with text is to go.
enum class LinkSpot { none, same_link, dir, other };

LinkSpot spot_of(int dir, const char* name, const std::string& text) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return LinkSpot::none;
  }
  if (S_ISDIR(st.st_mode)) {
    return LinkSpot::dir;
  }
  if (S_ISLNK(st.st_mode) && apputil::LinkTextAt(dir, name, st) == text) {
    return LinkSpot::same_link;
  }
  return LinkSpot::other;
}

// Keeps the previous version of what stands at name in dir (path), for a
// link with text to take its place.
Status keep_for_link(RunState& state, int dir, const char* name,
                     const std::string& text, const std::string& path) {
  switch (spot_of(dir, name, text)) {
    case LinkSpot::dir:
      return keep_previous_dir(state, dir, name, path);
    case LinkSpot::other:
      return keep_previous(state, dir, name, path);
    default:
      return {};
  }
}

// Puts a link with text at dst in one step: made under a temporary sibling
// name and renamed over dst, so that dst never goes missing. A directory at
// dst is removed first when it is empty. was tells whether a link with the
// same text stood there. dst is reached through its directory, held: see
// HeldDir. What stood there is kept first unless kept says it was already.
Status place_link(RunState& state, const StagedLink& staged, LinkWas& was) {
  const std::string& text = staged.text;
  const std::string& dst = staged.dst;
  auto parent = apputil::OpenParentSafely(dst);
  if (!parent) {
    return parent.error();
  }
  const int dir = parent->get();
  const char* name = apputil::NameThrough(dir, dst);
  if (!staged.kept) {
    if (Status kept = keep_for_link(state, dir, name, text, dst); !kept) {
      return kept;
    }
  }
  const LinkSpot spot = spot_of(dir, name, text);
  was = spot == LinkSpot::same_link ? LinkWas::same_link : LinkWas::other;
  if (spot == LinkSpot::dir) {
    if (::unlinkat(dir, name, AT_REMOVEDIR) != 0) {
      return LastError("rmdir", dst);  // a non-empty directory stays
    }
    if (::symlinkat(text.c_str(), dir, name) != 0) {
      return LastError("symlink", dst);
    }
    return {};
  }
  apputil::TempFile link(temp_sibling(dst), dst);
  size_t slot = add_pending_temp(state, link.path());
  Status placed = link.CreateLink(text, dir);
  if (placed) {
    placed = link.Commit(apputil::Flush::no, dir);
  }
  settle_pending_temp(state, slot);
  return placed;
}

void commit_link(RunState& state, const StagedLink& link) {
  say(link.kept_said);
  LinkWas was = LinkWas::other;
  Status placed =
      link.error ? Status(*link.error) : place_link(state, link, was);
  say((placed ? "[OK] linked " : "[Error] can't link ") + link.text + " -> " +
      link.dst + "\n");
  if (placed) {
    if (was != LinkWas::same_link) {
      note_previous_change(state);
    }
    manifest_link(state, link.dst, link.text, was);
  } else {
    note_failure(state.failures, "can't link " + link.text + " -> " + link.dst +
                                     ": " + placed.error().why());
  }
}

// Another application's record names the file this run just replaced:
// removing that application would take it away.
void warn_other_owners(const RunState& state, const std::string& dst) {
  for (const std::string& other : other_owners_of(state.other_owners, dst)) {
    say("[Warning] " + dst + " belongs to " + other + " too\n");
  }
}

}  // namespace

Committer::Committer(RunState& state) : state_(state) {
  try {
    thread_ = std::thread([this] { serve(); });
    flusher_ = std::thread([this] { serve_flushes(); });
  } catch (const std::system_error&) {
    // No thread to be had: hand commits each batch itself, or the
    // committing thread flushes it.
  }
}

Committer::~Committer() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    closing_ = true;
  }
  changed_.notify_all();
  if (flusher_.joinable()) {
    flusher_.join();
  }
  if (thread_.joinable()) {
    thread_.join();
  }
}

void Batch::start_staging() {
  std::lock_guard<std::mutex> hold(lock_);
  ++staging_;
}

void Batch::end_staging() {
  // Notified with the lock held: the committer destroys the batch once it
  // sees the last copy staged.
  std::lock_guard<std::mutex> hold(lock_);
  if (--staging_ == 0) {
    staged_.notify_all();
  }
}

void Batch::wait_staged() {
  std::unique_lock<std::mutex> hold(lock_);
  staged_.wait(hold, [this] { return staging_ == 0; });
}

void Committer::flush_batch(Batch& batch) {
  if (batch.flushed) {
    return;
  }
  batch.wait_staged();
  if (keep_ahead(batch)) {
    // The journals of the previous version and of the temporary copies go
    // with the copies.
    previous_to_flush(state_, batch.flush);
    temps_to_flush(state_, batch.flush);
  }
  // The notes of the directories made, also for a batch that only made
  // directories.
  making_dirs_to_flush(state_, batch.flush);
  // Flushed before any rename: after a power cut each destination holds
  // its old or its new content, never an empty or partial file, and what
  // it held before is kept and journaled.
  batch.flushed = batch.flush.flush();
}

bool Committer::keep_ahead(Batch& batch) {
  bool changes = false;
  for (auto& item : batch.items) {
    if (auto* copy = std::get_if<StagedCopy>(&item);
        copy != nullptr && copy->state == StagedCopy::State::written) {
      changes = true;
      if (copy->dst_absent) {
        continue;  // a new path in a new directory: nothing to keep
      }
      // What the previous version cannot keep is not replaced.
      SayInto said(copy->kept_said);
      auto dir = ahead_dirs_.of(copy->dst);
      Status kept = dir ? keep_previous(state_, *dir,
                                        apputil::NameThrough(*dir, copy->dst),
                                        copy->dst, copy->dst_absent)
                        : Status(dir.error());
      if (!kept) {
        abandon_copy(state_, *copy, kept.error());
      }
    } else if (auto* link = std::get_if<StagedLink>(&item);
               link != nullptr && !link->error) {
      auto parent = apputil::OpenParentSafely(link->dst);
      if (!parent) {
        continue;  // placing it fails the same way, in its turn
      }
      changes = true;
      SayInto said(link->kept_said);
      Status kept = keep_for_link(state_, parent->get(),
                                  apputil::NameThrough(parent->get(), link->dst),
                                  link->text, link->dst);
      link->kept = true;
      if (!kept) {
        link->error = kept.error();
      }
    }
  }
  ahead_dirs_.clear();
  return changes;
}

void Committer::hand(std::unique_ptr<Batch> batch) {
  if (!thread_.joinable()) {
    commit(*batch);
    return;
  }
  std::unique_lock<std::mutex> hold(lock_);
  if (flusher_.joinable()) {
    changed_.wait(hold, [this] { return !to_flush_ && !flushing_; });
    to_flush_ = std::move(batch);
  } else {
    changed_.wait(hold, [this] { return !next_ && !busy_; });
    next_ = std::move(batch);
  }
  hold.unlock();
  changed_.notify_all();
}

void Committer::drain() {
  std::unique_lock<std::mutex> hold(lock_);
  changed_.wait(
      hold, [this] { return !to_flush_ && !flushing_ && !next_ && !busy_; });
}

std::unique_ptr<Batch> Committer::take(std::unique_ptr<Batch>& slot,
                                       bool& working) {
  std::unique_ptr<Batch> batch;
  {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [&] { return slot || closing_; });
    if (!slot) {
      return nullptr;
    }
    batch = std::move(slot);
    working = true;
  }
  changed_.notify_all();  // the slot is free for the batch behind
  return batch;
}

void Committer::serve_flushes() {
  while (std::unique_ptr<Batch> batch = take(to_flush_, flushing_)) {
    flush_batch(*batch);
    std::unique_lock<std::mutex> hold(lock_);
    // The committer takes it once it has taken the batch before. When the
    // run ends early with a batch still here, its copies go with it.
    changed_.wait(hold, [this] { return !next_ || closing_; });
    if (!next_) {
      next_ = std::move(batch);
    }
    flushing_ = false;
    hold.unlock();
    changed_.notify_all();
  }
}

bool Committer::going() const {
  return !stopped_.load(std::memory_order_acquire) && !stop_signal_noted();
}

void Committer::serve() {
  while (std::unique_ptr<Batch> batch = take(next_, busy_)) {
    commit(*batch);
    batch.reset();
    {
      std::lock_guard<std::mutex> hold(lock_);
      busy_ = false;
    }
    changed_.notify_all();
  }
}

void Committer::commit(Batch& batch) {
  flush_batch(batch);
  const Status& flushed = *batch.flushed;
  // The files to be put in place are recorded first, in one write: a file
  // installed but missing from the record (the record's disk full) would
  // outlive an uninstall, while a path recorded and then not installed is
  // taken back.
  std::vector<const std::string*> recorded;
  for (auto& item : batch.items) {
    auto* copy = std::get_if<StagedCopy>(&item);
    if (copy == nullptr) {
      continue;
    }
    if (!flushed) {
      abandon_copy(state_, *copy, flushed.error());
    }
    if (copy->state == StagedCopy::State::current ||
        copy->state == StagedCopy::State::written) {
      recorded.push_back(&copy->dst);
    }
  }
  record_.write(state_, recorded);
  for (auto& item : batch.items) {
    if (!going()) {
      break;
    }
    if (auto* link = std::get_if<StagedLink>(&item)) {
      commit_link(state_, *link);
    } else if (auto* notice = std::get_if<Notice>(&item)) {
      say(notice->line);
      note_failure(state_.failures, notice->failure);
    } else {
      finish_file(std::get<StagedCopy>(item));
    }
  }
  record_.end(state_);
  dirs_.clear();
  close_install_record(state_);
  flush_manifest(state_);
  batch.items.clear();  // copies left uncommitted by a stop are removed here
  end_pending_batch(state_);
}

void Committer::finish_file(StagedCopy& copy) {
  // The file's lines and its progress document leave in one write.
  SayGroup lines;
  say(copy.kept_said);
  // Recorded before it is put in place (in the batch's write, or now).
  size_t recorded = 0;
  if (copy.state == StagedCopy::State::current ||
      copy.state == StagedCopy::State::written) {
    Outcome named = record_.next(state_, copy.dst, recorded);
    if (!named) {
      std::lock_guard<std::mutex> hold(lock_);
      stop_ = std::move(named);
      stopped_.store(true, std::memory_order_release);
      return;  // not installed: the record could not name it
    }
  }
  const bool written = copy.state == StagedCopy::State::written;
  Status finished = finish_copy(state_, copy, &dirs_);
  if (finished) {
    ++state_.loger.Now;
    if (written) {
      note_previous_change(state_);
      warn_other_owners(state_, copy.dst);
    }
    manifest_file(state_, copy.dst,
                  written ? FileWas::written : FileWas::current,
                  copy.installed);
    say("[OK] update " + copy.src + " -> " + copy.dst + "\n");
  } else {
    record_.withdraw(state_, recorded);
    say("[Error] can't update " + copy.src + " -> " + copy.dst + "\n");
    note_failure(state_.failures, "can't update " + copy.src + " -> " +
                                      copy.dst + ": " + finished.error().why());
  }
  write_json_tofile(state_, Publish::throttled);
}
