// Waiting for a worker's answer in a test: a missing answer is a failure within a generous
// deadline, never a hang of the test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "platform/result.h"
#include "platform/sync/oneshot.h"

namespace brimtala::test {

inline constexpr auto kAnswerDeadline = std::chrono::seconds(10);

template <class T>
Result<T> await_reply(sync::ReplyReceiver<T> rx, const std::string& who) {
  auto promise = std::make_shared<std::promise<Result<T>>>();
  auto future = promise->get_future();
  std::move(rx).then([promise](Result<T> r) { promise->set_value(std::move(r)); });
  if (future.wait_for(kAnswerDeadline) != std::future_status::ready) {
    ADD_FAILURE() << who << " did not answer";
    return Err{"no answer"};
  }
  return future.get();
}

}  // namespace brimtala::test
