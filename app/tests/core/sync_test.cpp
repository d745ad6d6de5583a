#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/sync/channel.h"
#include "platform/sync/oneshot.h"

using namespace brimtala;
using namespace std::chrono_literals;

TEST(Channel, DeliversInSendOrderAcrossThreads) {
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
    auto tx2 = tx;
    ASSERT_TRUE(tx2.send(7).ok());
  }
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.recv(), 7);
  EXPECT_EQ(rx.recv(), std::nullopt);
  std::optional<int> out;
  EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + 1s, out),
            sync::RecvStatus::Disconnected);
}

TEST(Channel, TimedReceiveTimesOutWithoutValue) {
  auto [tx, rx] = sync::channel<int>();
  std::optional<int> out;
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
