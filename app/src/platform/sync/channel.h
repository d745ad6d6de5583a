// Unbounded multi-producer, single-consumer channel. Any thread may send; only the owner of the
// Receiver receives. A send never blocks; it fails only once the Receiver is gone. The receiver
// sees "disconnected" once every Sender is gone and the queue is empty.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/result.h"

namespace brimtala::sync {

inline constexpr const char* kSendOnClosed = "sending on a closed channel";

namespace detail {
template <class T>
struct ChannelCore {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> queue;
  size_t senders = 0;
  bool receiver_alive = true;
  std::function<void()> on_sent;  // fixed at creation; called outside the lock
};
}  // namespace detail

template <class T>
class Receiver;
template <class T>
class Sender;
// `on_sent`, when given, runs on the sending thread after each value is queued: the one place
// where the order of sends to different channels can be seen (tests compare it).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::function<void()> on_sent = {});

template <class T>
class Sender {
 public:
  Sender(const Sender& o) : core_(o.core_) { attach(); }
  Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~Sender() { detach(); }

  // On failure the value is dropped and the error is "sending on a closed channel".
  Status send(T value) const {
    {
      std::lock_guard lock(core_->mu);
      if (!core_->receiver_alive) return Err{kSendOnClosed};
      core_->queue.push_back(std::move(value));
    }
    core_->cv.notify_one();
    if (core_->on_sent) core_->on_sent();
    return ok();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::function<void()>);
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> c) : core_(std::move(c)) { attach(); }
  void attach() {
    std::lock_guard lock(core_->mu);
    ++core_->senders;
  }
  void detach() {
    if (!core_) return;
    bool last;
    {
      std::lock_guard lock(core_->mu);
      last = --core_->senders == 0;
    }
    if (last) core_->cv.notify_all();
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// Sends like a Sender, but does not keep the channel connected: for what the receiver's own
// parts (callbacks it owns) tell it, which must not keep it from seeing the end of its senders.
template <class T>
class WeakSender {
 public:
  // On failure (the Receiver is gone) the value is dropped.
  Status send(T value) const {
    {
      std::lock_guard lock(core_->mu);
      if (!core_->receiver_alive) return Err{kSendOnClosed};
      core_->queue.push_back(std::move(value));
    }
    core_->cv.notify_one();
    return ok();
  }

 private:
  template <class U>
  friend class Receiver;
  explicit WeakSender(std::shared_ptr<detail::ChannelCore<T>> c) : core_(std::move(c)) {}
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

enum class RecvStatus { Value, Timeout, Disconnected };

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  Receiver(const Receiver&) = delete;
  ~Receiver() {
    if (!core_) return;
    std::deque<T> dropped;
    std::lock_guard lock(core_->mu);
    core_->receiver_alive = false;
    dropped.swap(core_->queue);  // requests still queued are released with their reply senders
  }

  // Blocks until a value arrives; nullopt once disconnected.
  std::optional<T> recv() {
    std::unique_lock lock(core_->mu);
    core_->cv.wait(lock, [&] { return !core_->queue.empty() || core_->senders == 0; });
    return pop(lock);
  }

  WeakSender<T> weak_sender() const { return WeakSender<T>(core_); }

  // Waits until the deadline on the monotonic clock.
  RecvStatus recv_until(std::chrono::steady_clock::time_point deadline, std::optional<T>& out) {
    std::unique_lock lock(core_->mu);
    bool ready = core_->cv.wait_until(
        lock, deadline, [&] { return !core_->queue.empty() || core_->senders == 0; });
    if (!ready) return RecvStatus::Timeout;
    out = pop(lock);
    return out ? RecvStatus::Value : RecvStatus::Disconnected;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::function<void()>);
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> c) : core_(std::move(c)) {}
  std::optional<T> pop(std::unique_lock<std::mutex>&) {
    if (core_->queue.empty()) return std::nullopt;
    T v = std::move(core_->queue.front());
    core_->queue.pop_front();
    return v;
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::function<void()> on_sent) {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  core->on_sent = std::move(on_sent);
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace brimtala::sync
