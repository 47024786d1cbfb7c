// The mirror's second half: batches of staged copies and links put in place
// in the walk's order, on a thread of their own while the walk stages the
// next batch.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "apputil/apputil.h"
#include "install_record.h"
#include "run_state.h"
#include "safe_copy.h"

// A link waiting in the batch for its turn among the files.
struct StagedLink {
  StagedLink(std::string link_text, std::string link_dst,
             std::optional<apputil::SysError> staging_error)
      : text(std::move(link_text)),
        dst(std::move(link_dst)),
        error(std::move(staging_error)) {}

  std::string text;
  std::string dst;
  // Why the link cannot be placed, found while staging it or while keeping
  // what stands at dst.
  std::optional<apputil::SysError> error;
  // What stands at dst was kept ahead, before the batch's flush; what keeping
  // it said, told in the link's turn.
  bool kept = false;
  std::string kept_said;
};

// A failure the walk met (a directory it could not list or create): printed
// and counted in its turn among the files.
struct Notice {
  std::string line;
  std::string failure;
};

// What the walk staged since the last batch, in its order, and the file
// systems its copies must reach before any of them is renamed. Its copies
// are staged on the stage pool's threads: each is counted in staging when
// handed to the pool and out again when staged, and the committer waits for
// all of them.
struct Batch {
  std::deque<std::variant<StagedCopy, StagedLink, Notice>> items;
  FlushSet flush;
  // The flush's outcome, once the batch is staged, its previous version
  // kept and all of it flushed.
  std::optional<apputil::Status> flushed;
  // Copies handed to the pool, and the bytes of the new ones staged so far:
  // a batch is handed over when either grows large (each commit costs a
  // flush of the file system).
  size_t copies = 0;
  std::atomic<int64_t> bytes = 0;

  void start_staging();
  void end_staging();
  void wait_staged();

 private:
  std::mutex lock_;
  std::condition_variable staged_;
  size_t staging_ = 0;
};

// Commits the batches handed to it, one at a time and in order: the copies
// reach the disk with one flush per file system, then each item is
// announced, recorded, renamed and published, so that what a reader sees is
// the same as with one file at a time. The walk goes on staging meanwhile;
// only the committer writes the output, the record and the progress file
// while it lives. A batch is flushed on a thread of its own while the one
// before is being put in place: the flush mostly waits for the disk.
class Committer {
 public:
  explicit Committer(RunState& state);
  // Commits what was handed over and ends the thread.
  ~Committer();
  Committer(const Committer&) = delete;
  Committer& operator=(const Committer&) = delete;

  // Waits until the batch before is flushed, then hands this one over.
  void hand(std::unique_ptr<Batch> batch);
  // Waits until every batch handed over is committed.
  void drain();
  // False once the run must stop (the record could not be written) or a
  // stop signal was noted: the walk ends, and what is not committed yet
  // never will be.
  bool going() const;
  // Why the committer stopped the run, or nothing; read after drain.
  const Outcome& stop() const { return stop_; }

 private:
  void serve();
  void serve_flushes();
  // Waits for a batch in slot and takes it, marking this thread working on
  // it; nothing once the committer closes with the slot empty.
  std::unique_ptr<Batch> take(std::unique_ptr<Batch>& slot, bool& working);
  // Waits until the batch is staged, keeps the previous version of what it
  // replaces, then flushes it all, once: every journal line reaches the disk
  // with the copies, before the first rename.
  void flush_batch(Batch& batch);
  // Keeps what the batch's copies and links replace; whether anything of
  // the previous version was written.
  bool keep_ahead(Batch& batch);
  void commit(Batch& batch);
  void finish_file(StagedCopy& copy);

  RunState& state_;
  // The batch's record lines, written before its first file is renamed.
  RecordAhead record_;
  // The directory the last file was renamed in, held for the next ones;
  // the one the last file was kept in, on the flushing thread.
  HeldDir dirs_;
  HeldDir ahead_dirs_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  // Handed over and waiting for its flush; being flushed; flushed and
  // waiting for its commit; being committed.
  std::unique_ptr<Batch> to_flush_;
  bool flushing_ = false;
  std::unique_ptr<Batch> next_;
  bool busy_ = false;
  bool closing_ = false;
  Outcome stop_;
  // Set with stop_: read on every thread for every entry, without the lock.
  std::atomic<bool> stopped_ = false;
  // Started last: the members above are ready when they run.
  std::thread thread_;
  std::thread flusher_;
};
