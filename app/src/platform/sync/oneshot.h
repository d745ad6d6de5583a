// One-shot reply channel carried inside a request. The worker sends one answer, or drops the
// ReplySender unanswered, which the waiting side reads as "channel closed". The waiting side
// either blocks (recv) or hands over a continuation (then) so that no thread waits meanwhile;
// the continuation runs on the thread that answers or drops the sender, so it must be short
// (typically: post the rest of the work to the task pool).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <utility>

#include "platform/result.h"

namespace brimtala::sync {

inline constexpr const char* kChannelClosed = "channel closed";

namespace detail {
template <class T>
struct OneshotCore {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  bool closed = false;  // answered or dropped
  std::function<void(Result<T>)> continuation;
};
}  // namespace detail

template <class T>
class ReplyReceiver;
template <class T>
class ReplySender;
template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> oneshot();

template <class T>
class ReplySender {
 public:
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& o) noexcept {
    if (this != &o) {
      finish(std::nullopt);
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ReplySender(const ReplySender&) = delete;
  ~ReplySender() { finish(std::nullopt); }

  // An answer whose receiver is gone is dropped without notice.
  void send(T value) { finish(std::move(value)); }

 private:
  template <class U>
  friend std::pair<ReplySender<U>, ReplyReceiver<U>> oneshot();
  explicit ReplySender(std::shared_ptr<detail::OneshotCore<T>> c) : core_(std::move(c)) {}

  void finish(std::optional<T> v) {
    if (!core_) return;
    auto core = std::move(core_);
    std::function<void(Result<T>)> cont;
    {
      std::lock_guard lock(core->mu);
      if (core->closed) return;
      core->closed = true;
      core->value = std::move(v);
      cont = std::move(core->continuation);
    }
    core->cv.notify_all();
    if (cont) cont(take(*core));
  }
  static Result<T> take(detail::OneshotCore<T>& c) {
    if (c.value) return Result<T>(std::move(*c.value));
    return Err{kChannelClosed};
  }
  std::shared_ptr<detail::OneshotCore<T>> core_;
  template <class U>
  friend class ReplyReceiver;
};

template <class T>
class ReplyReceiver {
 public:
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ReplyReceiver& operator=(ReplyReceiver&&) noexcept = default;
  ReplyReceiver(const ReplyReceiver&) = delete;

  // Blocks until the answer or the drop of the sender.
  Result<T> recv() && {
    std::unique_lock lock(core_->mu);
    core_->cv.wait(lock, [&] { return core_->closed; });
    return ReplySender<T>::take(*core_);
  }

  // Runs `k` once with the answer: at once when it is already there, else on the answering thread.
  void then(std::function<void(Result<T>)> k) && {
    auto core = std::move(core_);
    std::unique_lock lock(core->mu);
    if (core->closed) {
      lock.unlock();
      k(ReplySender<T>::take(*core));
      return;
    }
    core->continuation = std::move(k);
  }

 private:
  template <class U>
  friend std::pair<ReplySender<U>, ReplyReceiver<U>> oneshot();
  explicit ReplyReceiver(std::shared_ptr<detail::OneshotCore<T>> c) : core_(std::move(c)) {}
  std::shared_ptr<detail::OneshotCore<T>> core_;
};

template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> oneshot() {
  auto core = std::make_shared<detail::OneshotCore<T>>();
  return {ReplySender<T>(core), ReplyReceiver<T>(core)};
}

}  // namespace brimtala::sync
