/*
 * Checks spawn_task from outside: every task handed to it from many threads runs, none runs on the
 * thread that handed it over, and four can be running at the same time. Each test counts under one
 * mutex and waits on a condition variable with a deadline, so a lost task fails the wait instead
 * of hanging the suite.
 */
#include "platform/framework/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace brimtala::framework {
namespace {

using namespace std::chrono_literals;

TEST(SpawnTask, RunsEveryTaskFromManyThreadsOffTheCaller) {
  constexpr int kThreads = 8, kPerThread = 250;
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;
  bool ran_on_caller = false;
  std::vector<std::thread> spawners;
  for (int t = 0; t < kThreads; ++t)
    spawners.emplace_back([&] {
      auto caller = std::this_thread::get_id();
      for (int i = 0; i < kPerThread; ++i)
        spawn_task([&, caller] {
          std::lock_guard lock(mu);
          if (std::this_thread::get_id() == caller) ran_on_caller = true;
          ++done;
          cv.notify_all();
        });
    });
  for (auto& s : spawners) s.join();
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return done == kThreads * kPerThread; })) << done;
  EXPECT_FALSE(ran_on_caller);
}

TEST(SpawnTask, SeveralTasksRunAtOnce) {
  // Four tasks that each wait for all four to have started: a pool of one would never finish.
  constexpr int kTogether = 4;
  std::mutex mu;
  std::condition_variable cv;
  int started = 0, finished = 0;
  for (int i = 0; i < kTogether; ++i)
    spawn_task([&] {
      std::unique_lock lock(mu);
      ++started;
      cv.notify_all();
      if (cv.wait_for(lock, 30s, [&] { return started == kTogether; })) ++finished;
      cv.notify_all();
    });
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return finished == kTogether; }));
  EXPECT_EQ(finished, kTogether);
}

}  // namespace
}  // namespace brimtala::framework
