#include "installer/helper_threads.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

// Every task of every step runs once and has returned when for_each does,
// whatever the step's size and however the steps follow each other (at
// once, or after the helpers fell asleep).
TEST(HelperThreads, EveryTaskRunsOnceAndIsDoneWhenTheStepReturns) {
  for (unsigned helpers : {0u, 1u, 3u}) {
    HelperThreads threads(helpers);
    for (size_t n : {size_t{0}, size_t{1}, HelperThreads::kSpreadAt - 1,
                     HelperThreads::kSpreadAt, size_t{256}, size_t{3000}}) {
      for (int step = 0; step < 50; ++step) {
        std::vector<std::atomic<int>> runs(n);
        threads.for_each(n, [&](size_t i) {
          if (i % 97 == 0) {
            std::this_thread::yield();
          }
          runs[i].fetch_add(1, std::memory_order_relaxed);
        });
        for (size_t i = 0; i < n; ++i) {
          ASSERT_EQ(runs[i].load(), 1)
              << "task " << i << " of " << n << ", helpers " << helpers;
        }
      }
      ::usleep(300);  // past the helpers' wait for a next step
    }
  }
}

TEST(HelperThreads, LargeStepsAreShared) {
  HelperThreads threads(3);
  std::set<std::thread::id> ran_on;
  std::mutex lock;
  for (int step = 0; step < 20 && ran_on.size() < 2; ++step) {
    threads.for_each(512, [&](size_t) {
      ::usleep(20);
      std::lock_guard<std::mutex> hold(lock);
      ran_on.insert(std::this_thread::get_id());
    });
  }
  EXPECT_GE(ran_on.size(), 2u);
}

}  // namespace
