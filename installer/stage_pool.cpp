// Staging the mirror's copies on threads of their own.
#include "stage_pool.h"

#include <system_error>
#include <utility>

namespace {

// Jobs waiting for a thread; each may hold an open package file.
constexpr size_t kQueuedJobs = 64;
// A thread waiting for work is woken once this many jobs wait, or by start:
// waking it for every job cost more than staging a small file.
constexpr size_t kWakeAt = 16;

// Two threads stage, beside the walk and the committer. A job that is to
// be staged alone (its file system is short of room) waits for the jobs
// before it and holds back those after it, so that when space runs short
// the same files fail as one after another would.
constexpr unsigned kStagingThreads = 2;

}  // namespace

StagePool::StagePool(RunState& state, const Committer& committer)
    : state_(state), committer_(committer) {
  try {
    for (unsigned i = 0; i < kStagingThreads; ++i) {
      threads_.emplace_back([this] { serve(); });
    }
  } catch (const std::system_error&) {
    // Fewer threads, or none: submit then stages each job itself.
  }
}

StagePool::~StagePool() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    closing_ = true;
  }
  work_.notify_all();
  for (std::thread& t : threads_) {
    t.join();
  }
}

void StagePool::submit(StageJob job) {
  job.batch->start_staging();
  if (threads_.empty()) {
    run(job, nullptr);
    return;
  }
  std::unique_lock<std::mutex> hold(lock_);
  // A full queue is let drain to half before the walk goes on, so that the
  // two do not wake each other for every job.
  if (queue_.size() >= kQueuedJobs) {
    room_.wait(hold, [this] { return queue_.size() <= kQueuedJobs / 2; });
  }
  unstaged_bytes_ += job.bytes();
  queue_.push_back(std::move(job));
  const bool wake = waiting_ > 0 && queue_.size() >= kWakeAt;
  hold.unlock();
  if (wake) {
    work_.notify_all();
  }
}

void StagePool::start() {
  std::unique_lock<std::mutex> hold(lock_);
  const bool wake = waiting_ > 0 && !queue_.empty();
  hold.unlock();
  if (wake) {
    work_.notify_all();
  }
}

int64_t StagePool::unstaged_bytes() {
  std::lock_guard<std::mutex> hold(lock_);
  return unstaged_bytes_;
}

void StagePool::idle() {
  start();
  std::unique_lock<std::mutex> hold(lock_);
  room_.wait(hold, [this] { return queue_.empty() && running_ == 0; });
}

void StagePool::serve() {
  HeldDir dirs;
  for (;;) {
    StageJob job;
    {
      std::unique_lock<std::mutex> hold(lock_);
      ++waiting_;
      work_.wait(hold, [this] {
        return queue_.empty() ? closing_ : !alone_running_;
      });
      --waiting_;
      if (queue_.empty()) {
        return;
      }
      job = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
      if (job.alone) {
        alone_running_ = true;
        room_.wait(hold, [this] { return running_ == 1; });
      }
      if (queue_.size() == kQueuedJobs / 2) {
        room_.notify_all();
      }
    }
    const int64_t bytes = job.bytes();
    run(job, &dirs);
    std::lock_guard<std::mutex> hold(lock_);
    unstaged_bytes_ -= bytes;
    --running_;
    if (job.alone) {
      alone_running_ = false;
      work_.notify_all();
    }
    if (running_ <= 1) {
      room_.notify_all();  // idle, or a job to be staged alone, waits
    }
  }
}

void StagePool::run(StageJob& job, HeldDir* dirs) {
  Batch& batch = *job.batch;
  if (committer_.going()) {
    *job.copy = stage_copy(state_, batch.flush, std::move(job.dst),
                           std::move(job.src), std::move(job.opened), job.hint,
                           dirs,
                           job.opened_stat ? &*job.opened_stat : nullptr);
    if (job.copy->state == StagedCopy::State::written) {
      batch.bytes += job.copy->size;
    }
  }
  batch.end_staging();
}
