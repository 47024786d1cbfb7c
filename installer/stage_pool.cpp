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

// One thread stages, beside the walk and the committer: the copies are then
// made in the walk's order, so that when space runs short the same files
// fail as one after another would. A second one gained little on two cores
// and made the file that fails depend on timing.
constexpr unsigned kStagingThreads = 1;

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
      work_.wait(hold, [this] { return !queue_.empty() || closing_; });
      --waiting_;
      if (queue_.empty()) {
        return;
      }
      job = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
      if (queue_.size() == kQueuedJobs / 2) {
        room_.notify_all();
      }
    }
    run(job, &dirs);
    std::lock_guard<std::mutex> hold(lock_);
    if (--running_ == 0 && queue_.empty()) {
      room_.notify_all();
    }
  }
}

void StagePool::run(StageJob& job, HeldDir* dirs) {
  Batch& batch = *job.batch;
  if (committer_.going()) {
    *job.copy = stage_copy(state_, batch.flush, std::move(job.dst),
                           std::move(job.src), std::move(job.opened), job.hint,
                           dirs);
    if (job.copy->state == StagedCopy::State::written) {
      batch.bytes += job.copy->size;
    }
  }
  batch.end_staging();
}
