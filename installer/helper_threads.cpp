// Sharing a step's small tasks with a few helper threads.
#include "helper_threads.h"

#include <ctime>
#include <system_error>

namespace {

// How long a helper looks for the next step, or the calling thread for the
// helpers' end, before it sleeps.
constexpr int64_t kSpinNs = 100'000;

int64_t now_ns() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Whether done() came true within kSpinNs.
template <typename Done>
bool spin_until(const Done& done) {
  const int64_t until = now_ns() + kSpinNs;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (done()) {
        return true;
      }
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    if (now_ns() > until) {
      return done();
    }
  }
}

}  // namespace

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
    posted_.store(++step_, std::memory_order_release);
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
  bool wake = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    task_ = &task;
    count_ = n;
    next_.store(0, std::memory_order_relaxed);
    posted_.store(++step_, std::memory_order_release);
    wake = sleeping_ > 0;
  }
  if (wake) {
    work_.notify_all();
  }
  take_tasks(task, n);
  // No helper joins once the step is closed; those that did are waited for.
  {
    std::lock_guard<std::mutex> hold(lock_);
    task_ = nullptr;
  }
  auto helpers_done = [this] {
    return busy_.load(std::memory_order_acquire) == 0;
  };
  if (!spin_until(helpers_done)) {
    std::unique_lock<std::mutex> hold(lock_);
    done_.wait(hold, helpers_done);
  }
}

void HelperThreads::serve() {
  uint64_t seen = 0;
  for (;;) {
    spin_until([&] { return posted_.load(std::memory_order_acquire) != seen; });
    std::unique_lock<std::mutex> hold(lock_);
    if (step_ == seen) {
      ++sleeping_;
      work_.wait(hold, [&] { return step_ != seen; });
      --sleeping_;
    }
    if (closing_) {
      return;
    }
    seen = step_;
    if (task_ == nullptr) {
      continue;  // that step is over already
    }
    const std::function<void(size_t)>& task = *task_;
    const size_t n = count_;
    busy_.fetch_add(1, std::memory_order_relaxed);
    hold.unlock();
    take_tasks(task, n);
    if (busy_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      // Taken and left at once: the calling thread either sees busy_ at 0
      // before it sleeps or is woken.
      std::lock_guard<std::mutex> wait_end(lock_);
      done_.notify_all();
    }
  }
}
