// The mix state shared by the mixer thread and the two stream callbacks, and its lock rule.
//
// Lock rule: `MixerShared::mutex` is the only lock of the mix. The capture callback holds it for
// one capture buffer, the render callback for one render buffer, the mixer thread for single
// field updates. No holder takes another lock, blocks on I/O or waits for a thread meanwhile.
// Functions documented "lock held" expect the caller to hold it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace brimtala::mixer {

// The mix runs on a 48 kHz clock.
inline constexpr uint32_t kMixRate = 48000;

// A double-ended queue of samples on one ring of storage. Removing from the front never frees,
// so the render path that consumes it allocates nothing; only the capture side grows it, and
// once it has reached the cap its storage is reused.
class SampleFifo {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  float operator[](size_t k) const { return buf_[(head_ + k) & mask_]; }

  void push_back(float v) {
    if (size_ == buf_.size()) grow();
    buf_[(head_ + size_) & mask_] = v;
    ++size_;
  }
  // n must not exceed size().
  void pop_front(size_t n) {
    head_ = (head_ + n) & mask_;
    size_ -= n;
  }
  void clear() {
    head_ = 0;
    size_ = 0;
  }
  // Room for n samples without a reallocation.
  void reserve(size_t n);

 private:
  void grow() { reserve(buf_.empty() ? 1024 : buf_.size() * 2); }
  std::vector<float> buf_;
  size_t head_ = 0;
  size_t size_ = 0;
  size_t mask_ = 0;
};

// Holds the microphone queue near a small depth on the render side. Depth is measured at the
// end of every render buffer as the microphone frames still readable, and judged by its lowest
// value over a window of output frames. That floor wanders by up to one capture buffer as the
// two streams' wake-ups slide past each other, so the floor held is the largest recent capture
// buffer plus a margin. A PI controller on the floor corrects the resampling step by at most
// kMicMaxCorrection, which absorbs clock drift with no audible change of pitch; a floor far above
// the target (a stall of either side has queued audio) is dropped at once. A buffer that ends with
// the queue run dry starts a refill: the microphone is left out of the mix until the target depth
// is queued again, so a starved queue makes one short gap rather than a gap in every buffer. Each
// refill widens the margin a little, and quiet time narrows it again, so a machine whose
// wake-ups come late gets the few milliseconds more it needs and no more.
inline constexpr double kMicMarginMs = 3.0;          // held above the largest capture buffer
inline constexpr double kMicMaxMarginMs = 15.0;      // when refills keep coming
inline constexpr double kMicMarginStepMs = 2.0;      // added by each refill
inline constexpr double kMicMarginDecayMs = 0.01;    // taken off each window: 3 ms a minute
inline constexpr double kMicDropAboveMs = 20.0;      // a floor this far above the target is dropped
inline constexpr double kMicMaxCorrection = 0.0025;  // 0.25 %, about 4 cents
inline constexpr size_t kMicControlWindow = 9600;    // output frames: 200 ms
inline constexpr double kMicGainP = 0.1;             // per second of depth error
inline constexpr double kMicGainI = 0.0025;          // per second² : critically damped, 20 s

struct MicDelay {
  double correction = 0.0;  // relative change of the step, |correction| <= kMicMaxCorrection
  double integral = 0.0;
  double window_min = 0.0;  // lowest depth in this window, in microphone frames
  double window_max = 0.0;
  size_t window_frames = 0;  // output frames rendered in this window
  // Largest capture buffer, in frames, of this window and of the one before.
  size_t capture_max = 0;
  size_t capture_max_before = 0;
  bool refilling = false;
  double margin_ms = kMicMarginMs;  // up to kMicMaxMarginMs
  // Counted for the benchmarks: refills started, stall excesses dropped.
  size_t refills = 0;
  size_t drops = 0;
};

struct MixerShared {
  std::mutex mutex;

  // Microphone audio not yet consumed, interleaved stereo, oldest frame first; even length.
  SampleFifo mic_fifo;
  // The current clip, interleaved stereo at 48 kHz; even length. Freed (left empty) by the mixer
  // thread once clip_over().
  std::vector<float> clip;
  // Read position in mic_fifo in frames from the oldest frame held; never negative.
  double mic_pos = 0.0;
  // Index in clip of the left sample of the next clip frame.
  size_t clip_pos = 0;
  uint32_t mic_rate = kMixRate;
  float mic_gain = 1.0f;
  float clip_gain = 1.0f;
  // Read and written by the mixer thread only; the callbacks never look at them.
  bool output_active = false;
  bool mic_ready = false;
  MicDelay mic_delay;
};

// Lock held. The clip has played out or been stopped (or there is none): the render side reads
// nothing more of it, and the mixer thread lets its memory go.
inline bool clip_over(const MixerShared& s) { return s.clip_pos + 1 >= s.clip.size(); }

struct Frame {
  float left = 0.0f;
  float right = 0.0f;
  bool operator==(const Frame&) const = default;
};

}  // namespace brimtala::mixer
