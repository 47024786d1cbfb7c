// Sharing a step's small tasks with a few helper threads.
#include "helper_threads.h"

#include <system_error>

HelperThreads::HelperThreads(unsigned count) {
  try {
    for (unsigned i = 0; i < count; ++i) {
      threads_.emplace_back([this] { serve(); });
    }
  } catch (const std::system_error&) {
    // Fewer helpers, or none: the calling thread does the rest.
  }
}

HelperThreads::~HelperThreads() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    closing_ = true;
  }
  work_.notify_all();
  for (std::thread& t : threads_) {
    t.join();
  }
}

void HelperThreads::take_tasks(const std::function<void(size_t)>& task,
                               size_t n) {
  for (size_t i; (i = next_.fetch_add(1, std::memory_order_relaxed)) < n;) {
    task(i);
  }
}

void HelperThreads::for_each(size_t n,
                             const std::function<void(size_t)>& task) {
  if (n < kSpreadAt || threads_.empty()) {
    for (size_t i = 0; i < n; ++i) {
      task(i);
    }
    return;
  }
  {
    std::lock_guard<std::mutex> hold(lock_);
    task_ = &task;
    count_ = n;
    next_.store(0, std::memory_order_relaxed);
    ++step_;
  }
  work_.notify_all();
  take_tasks(task, n);
  // No helper joins once the tasks are all taken; those that did are
  // waited for.
  std::unique_lock<std::mutex> hold(lock_);
  task_ = nullptr;
  done_.wait(hold, [this] { return busy_ == 0; });
}

void HelperThreads::serve() {
  uint64_t seen = 0;
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    work_.wait(hold,
               [&] { return closing_ || (task_ != nullptr && step_ != seen); });
    if (closing_) {
      return;
    }
    seen = step_;
    const std::function<void(size_t)>& task = *task_;
    const size_t n = count_;
    ++busy_;
    hold.unlock();
    take_tasks(task, n);
    hold.lock();
    if (--busy_ == 0) {
      done_.notify_all();
    }
  }
}
