// Staging the mirror's copies on a thread of their own, while the walk goes on
// listing the package and the committer puts earlier batches in place.
#pragma once

#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apputil/fd.h"
#include "committer.h"
#include "run_state.h"
#include "safe_copy.h"

// One package file to stage into its place in a batch.
struct StageJob {
  Batch* batch = nullptr;
  StagedCopy* copy = nullptr;
  std::string src;
  std::string dst;
  // src opened ahead of its turn, or invalid, and what fstat told of it.
  apputil::Fd opened;
  std::optional<struct stat> opened_stat;
  DstHint hint;
  // Staged alone, after every job before it: its copy may meet a full disk,
  // and must meet it as it would one file after another.
  bool alone = true;

  int64_t bytes() const { return opened_stat ? opened_stat->st_size : 0; }
};

class StagePool {
 public:
  // Jobs are skipped (their copies stay failed, nothing is created) once
  // committer no longer goes on.
  StagePool(RunState& state, const Committer& committer);
  // Stages or skips every job submitted, then ends the threads.
  ~StagePool();
  StagePool(const StagePool&) = delete;
  StagePool& operator=(const StagePool&) = delete;

  // Counts the job in its batch's staging and queues it; waits while the
  // queue is full, so that the descriptors of opened files stay few. Without
  // threads the job is staged at once.
  void submit(StageJob job);
  // Sets the threads to work on the jobs queued so far, however few. Whoever
  // is to wait for a job's copy calls it first: submit wakes them only once
  // several jobs are waiting.
  void start();
  // Waits until every job submitted is staged or skipped.
  void idle();
  // The bytes of the package files submitted and not staged yet.
  int64_t unstaged_bytes();

 private:
  void serve();
  // dirs: the thread's held destination directory, or null.
  void run(StageJob& job, HeldDir* dirs);

  RunState& state_;
  const Committer& committer_;
  std::mutex lock_;
  // Threads wait on work_ for a job; submit, idle and a job to be staged
  // alone on room_.
  std::condition_variable work_;
  std::condition_variable room_;
  std::deque<StageJob> queue_;
  size_t running_ = 0;
  // A job staged alone is running: no other starts meanwhile.
  bool alone_running_ = false;
  int64_t unstaged_bytes_ = 0;
  size_t waiting_ = 0;
  bool closing_ = false;
  // Started last: the members above are ready when they run.
  std::vector<std::thread> threads_;
};
