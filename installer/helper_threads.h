// A few threads that share the small tasks of one step with the thread that
// asks for them: the quick checks of a directory's files, each a couple of
// stat calls, go side by side instead of one after another.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class HelperThreads {
 public:
  // Starts up to count threads; fewer, or none, when no more can be had.
  explicit HelperThreads(unsigned count);
  ~HelperThreads();
  HelperThreads(const HelperThreads&) = delete;
  HelperThreads& operator=(const HelperThreads&) = delete;

  // Calls task(i) once for every i below n, on the calling thread and on
  // the helpers that join in, in no set order; returns when every call has
  // returned. Fewer than kSpreadAt tasks stay on the calling thread: waking
  // a helper would cost more.
  void for_each(size_t n, const std::function<void(size_t)>& task);

  static constexpr size_t kSpreadAt = 8;

 private:
  void serve();
  // Takes and runs tasks of the current step until none is left.
  void take_tasks(const std::function<void(size_t)>& task, size_t n);

  std::mutex lock_;
  std::condition_variable work_;
  std::condition_variable done_;
  // The step being shared, and its number: a helper joins each step once.
  const std::function<void(size_t)>* task_ = nullptr;
  size_t count_ = 0;
  uint64_t step_ = 0;
  // step_, for a helper that looks for the next step without the lock: the
  // steps of a walk follow each other closely, and a helper that waits a
  // little for the next one is there at once, where one woken from its
  // sleep comes late.
  std::atomic<uint64_t> posted_ = 0;
  std::atomic<size_t> next_ = 0;
  // Helpers running tasks of the current step (joined under the lock), and
  // those asleep until the next.
  std::atomic<size_t> busy_ = 0;
  size_t sleeping_ = 0;
  bool closing_ = false;
  // Started last: the members above are ready when they run.
  std::vector<std::thread> threads_;
};
