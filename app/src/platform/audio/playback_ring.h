// A bounded single-producer, single-consumer ring: the hand-over between a sink's decoding
// thread and the device thread. Neither side allocates, locks or waits. Positions are running
// totals, so the consumer can tell exactly how much of what the producer wrote has been played.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace brimtala::audio {

template <class T>
class SpscRing {
 public:
  explicit SpscRing(size_t min_capacity)
      : buf_(std::bit_ceil(min_capacity < 2 ? size_t{2} : min_capacity)), mask_(buf_.size() - 1) {}

  size_t capacity() const { return buf_.size(); }

  // Producer side. seq_cst: a producer that announces it will sleep for room and then finds
  // none, and a consumer that frees room and then looks for a sleeper, cannot both miss.
  size_t write_space() const {
    return buf_.size() - static_cast<size_t>(head_.load(std::memory_order_relaxed) -
                                             tail_.load(std::memory_order_seq_cst));
  }
  // Writes all of src or nothing; false when there is no room for all of it.
  bool push(const T* src, size_t n) {
    const uint64_t head = head_.load(std::memory_order_relaxed);
    if (buf_.size() - static_cast<size_t>(head - tail_.load(std::memory_order_acquire)) < n) {
      return false;
    }
    for (size_t i = 0; i < n; ++i) buf_[(head + i) & mask_] = src[i];
    head_.store(head + n, std::memory_order_release);
    return true;
  }
  uint64_t total_written() const { return head_.load(std::memory_order_relaxed); }

  // Consumer side.
  size_t readable() const {
    return static_cast<size_t>(head_.load(std::memory_order_acquire) -
                               tail_.load(std::memory_order_relaxed));
  }
  // The i-th unread element; i < readable().
  const T& at(size_t i) const { return buf_[(tail_.load(std::memory_order_relaxed) + i) & mask_]; }
  void consume(size_t n) {
    // seq_cst: see write_space().
    tail_.store(tail_.load(std::memory_order_relaxed) + n, std::memory_order_seq_cst);
  }
  uint64_t total_read() const { return tail_.load(std::memory_order_relaxed); }

 private:
  std::vector<T> buf_;
  size_t mask_;
  alignas(64) std::atomic<uint64_t> head_{0};
  alignas(64) std::atomic<uint64_t> tail_{0};
};

}  // namespace brimtala::audio
