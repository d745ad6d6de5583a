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
// value over a window of output frames. A PI controller on that floor corrects the resampling
// step by at most kMicMaxCorrection, which absorbs clock drift with no audible change of pitch; a
// floor far above the target (a stall of either side has queued audio) is dropped at once.
//
// The target is what the two sides really do: the most microphone audio the render side has
// consumed between two capture pieces (a capture piece that comes late, a render request of a
// whole buffer after a late wake-up) and the largest capture piece, over a memory of about a
// minute, plus a margin. It is raised at once when a larger burst is seen, and lowered only
// slowly, and only after a long time without the queue running dry: a target that shrank back
// by itself would run dry again by construction. Bursts past kMicMaxTargetMs (a stall) are not
// covered, since the delay would stay; they are concealed.
inline constexpr double kMicMarginMs = 3.0;          // held above the largest burst
inline constexpr double kMicMaxTargetMs = 20.0;      // the delay the target may cost at most
inline constexpr double kMicDropAboveMs = 20.0;      // a floor this far above the target is dropped
inline constexpr double kMicMaxCorrection = 0.0025;  // 0.25 %, about 4 cents
inline constexpr size_t kMicControlWindow = 9600;    // output frames: 200 ms
inline constexpr double kMicGainP = 0.1;             // per second of depth error
inline constexpr double kMicGainI = 0.0025;          // per second² : critically damped, 20 s
inline constexpr size_t kMicMemoryBuckets = 16;      // the bursts remembered: 16 × 4 s
inline constexpr size_t kMicBucketFrames = 4 * kMixRate;
inline constexpr size_t kMicCalmFrames = 120 * kMixRate;  // no refill for 2 min before lowering
inline constexpr double kMicLowerMsPerWindow = 0.05;   // then 0.25 ms a second

struct MicDelay {
  double correction = 0.0;  // relative change of the step, |correction| <= kMicMaxCorrection
  double integral = 0.0;
  double window_min = 0.0;  // lowest depth in this window, in microphone frames
  double window_max = 0.0;
  size_t window_frames = 0;  // output frames rendered in this window
  // Microphone frames the render side consumed since the last capture piece came.
  double consumed = 0.0;
  // Per bucket of the memory: the largest burst (consumed between two pieces) and capture piece,
  // in microphone frames. `bucket` is the one being filled.
  double burst[kMicMemoryBuckets] = {};
  size_t capture[kMicMemoryBuckets] = {};
  size_t bucket = 0;
  size_t bucket_frames = 0;
  double target = 0.0;       // the floor held, in microphone frames
  size_t calm_frames = 0;    // output frames since the last refill
  bool refilling = false;    // the queue ran dry: concealed until the target is queued again
  // Counted for the benchmarks: refills started, stall excesses dropped, frames concealed.
  size_t refills = 0;
  size_t drops = 0;
  size_t concealed = 0;
};

// What the chat hears while the queue is dry, and across a drop: the microphone's last output is
// kept, a refill repeats its last pitch period (faded out if the queue stays dry), and the audio
// that comes back, or that follows a drop, is cross-faded in at the offset that best matches
// what was playing, so that the voice goes on without a click or a hole.
inline constexpr size_t kConcealHistory = 2048;      // output frames kept, a power of two
inline constexpr size_t kConcealMinPeriod = 240;     // 5 ms: the stretch repeated is a period
inline constexpr size_t kConcealMaxPeriod = 960;     //   or a few of one, 5 to 20 ms
inline constexpr size_t kConcealMatch = 128;         // frames compared to find a period or offset
inline constexpr size_t kConcealFade = 240;          // 5 ms cross-fade
inline constexpr size_t kConcealHold = kMixRate / 10;  // 100 ms repeated at full level,
inline constexpr size_t kConcealFadeOut = kMixRate / 25;  // then faded out over 40 ms

struct MicConceal {
  float history[2 * kConcealHistory] = {};  // interleaved stereo ring of the microphone's output
  size_t at = 0;                            // where the next output frame goes
  size_t period = kConcealMaxPeriod;        // the stretch repeated during a refill
  size_t run = 0;                           // frames concealed in this refill
  float fade[2 * kConcealFade] = {};        // what played on, faded out under the new audio
  size_t fade_at = kConcealFade;            // next frame of `fade`; kConcealFade when none
};

struct MixerShared {
  std::mutex mutex;

  // Microphone audio not yet consumed, interleaved stereo, oldest frame first; even length.
  SampleFifo mic_fifo;
  // The current clip, interleaved stereo at 48 kHz; even length. Freed (left empty) by the mixer
  // thread once clip_over(), and by a Configure or the loss of the output.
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
  MicConceal mic_conceal;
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
