/*
 * Exercises the sync primitives: the channel (send order, disconnect, timed receive, sending when
 * closed), the oneshot reply pair (blocking receive, continuation, a drop on either side) and the
 * WakeWord wait/wake pair. Each test builds its own pair of ends from the factory functions.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/sync/channel.h"
#include "platform/sync/oneshot.h"
#include "platform/sync/wake.h"

using namespace brimtala;
using namespace std::chrono_literals;

TEST(Channel, DeliversInSendOrderAcrossThreads) {
  // The join comes before any receive, so all 1000 values are already queued; the test checks
  // order, not a receiver racing the sender.
  auto [tx, rx] = sync::channel<int>();
  std::thread a([tx] {
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.send(i).ok());
  });
  a.join();
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(rx.recv(), i);
}

TEST(Channel, DisconnectsOnlyAfterQueueDrainsAndLastSenderGoes) {
  auto [tx, rx] = sync::channel<int>();
  {
    // A copied sender counts as a second sender, so the channel stays open until both the copy and
    // the original are gone.
    auto tx2 = tx;
    ASSERT_TRUE(tx2.send(7).ok());
  }
  { auto gone = std::move(tx); }
  // The queued 7 outlives the disconnect; nullopt comes only once the queue is empty and no sender
  // is left.
  EXPECT_EQ(rx.recv(), 7);
  EXPECT_EQ(rx.recv(), std::nullopt);
  std::optional<int> out;
  EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + 1s, out),
            sync::RecvStatus::Disconnected);
}

TEST(Channel, TimedReceiveTimesOutWithoutValue) {
  auto [tx, rx] = sync::channel<int>();
  std::optional<int> out;
  // With a live sender and an empty queue, the call waits out the 20 ms and reports Timeout rather
  // than Disconnected.
  EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + 20ms, out),
            sync::RecvStatus::Timeout);
  ASSERT_TRUE(tx.send(3).ok());
  EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + 20ms, out), sync::RecvStatus::Value);
  EXPECT_EQ(out, 3);
}

TEST(Channel, SendAfterReceiverGoneFailsWithClosedText) {
  auto [tx, rx] = sync::channel<int>();
  { auto gone = std::move(rx); }
  auto r = tx.send(1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "sending on a closed channel");
}

TEST(Oneshot, AnswerAndDropBothReachTheWaiter) {
  {
    auto [tx, rx] = sync::oneshot<std::string>();
    std::thread t([tx = std::move(tx)]() mutable { tx.send("id"); });
    auto r = std::move(rx).recv();
    t.join();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), "id");
  }
  {
    auto [tx, rx] = sync::oneshot<int>();
    { auto gone = std::move(tx); }
    auto r = std::move(rx).recv();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "channel closed");
  }
}

TEST(Oneshot, ContinuationRunsOnceWhetherAnsweredBeforeOrAfter) {
  int calls = 0;
  int got = 0;
  {
    auto [tx, rx] = sync::oneshot<int>();
    tx.send(5);
    std::move(rx).then([&](Result<int> r) { ++calls; got = r.value(); });
  }
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(got, 5);
  std::string err;
  {
    auto [tx, rx] = sync::oneshot<int>();
    // A continuation registered before any answer waits; dropping the sender without an answer
    // then runs it with the error.
    std::move(rx).then([&](Result<int> r) { ++calls; err = r.error(); });
    EXPECT_EQ(calls, 1);
  }  // tx dropped here
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(err, "channel closed");
}

TEST(Oneshot, AnswerToAGoneReceiverIsDropped) {
  auto [tx, rx] = sync::oneshot<int>();
  { auto gone = std::move(rx); }
  tx.send(1);  // must neither crash nor block
  SUCCEED();
}

// Two threads hand a turn to each other many times, each asleep until the other's wake. A wake-up
// lost between a sleeper's check and its sleep (MinGW's std::atomic wait lost several in these
// rounds under Wine) leaves both asleep for good: the watchdog reports the standstill, then wakes
// them again so that the suite goes on.
TEST(WakeWord, NoWakeUpIsLostAcrossManyHandOvers) {
  constexpr uint32_t kRounds = 200000;
  constexpr auto kStandstill = 5s;  // far beyond any scheduling delay of two runnable threads
  sync::WakeWord ping{0};
  sync::WakeWord pong{0};
  std::thread partner([&] {
    for (uint32_t i = 0; i < kRounds; ++i) {
      // Returns once ping has moved past i. In round 0, main raises ping to 1, the partner raises
      // pong to 1, main's wait on pong returns, and round 1 starts.
      sync::wait_while_equal(ping, i);
      pong.fetch_add(1, std::memory_order_release);
      sync::wake_one(pong);
    }
  });

  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  uint32_t stood_at = 0;
  int standstills = 0;
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    uint32_t seen = pong.load();
    // With the predicate, wait_for returns false only when 5 s pass with finished still unset, so
    // each pass of the loop is one check for progress.
    while (!cv.wait_for(lock, kStandstill, [&] { return finished; })) {
      const uint32_t now = pong.load();
      if (now == seen) {
        if (standstills++ == 0) stood_at = now;
        // Waking both reaches whichever sleeper missed its wake-up; its word has already moved, so
        // it goes on and the test fails instead of hanging.
        sync::wake_one(ping);
        sync::wake_one(pong);
      }
      seen = now;
    }
  });

  for (uint32_t i = 0; i < kRounds; ++i) {
    ping.fetch_add(1, std::memory_order_release);
    sync::wake_one(ping);
    sync::wait_while_equal(pong, i);
  }
  partner.join();
  {
    // finished is set under the same mutex the watchdog's predicate reads it under, so the notify
    // cannot fall between its check and its wait.
    std::lock_guard lock(mu);
    finished = true;
  }
  cv.notify_one();
  watchdog.join();
  EXPECT_EQ(pong.load(), kRounds);
  EXPECT_EQ(standstills, 0) << "a wake-up was lost: round " << stood_at << " stood still for "
                            << kStandstill.count() << " s";
}
