// Device streams over shared-mode, event-driven WASAPI clients. Each stream has one device thread
// with COM on it, which makes the client, runs the data callbacks on the client's event and
// carries out play, pause, resume and close; the calling threads only hand it commands. The
// stream asks for float (F32 callbacks) or 16-bit PCM (I16 and U16, which travels as I16) at the
// requested rate and layout, and the system's engine converts to its mix format.
// windows.h first: the other system headers build on its types.
#include <windows.h>
// clang-format off
#include <avrt.h>
#include <ksmedia.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <vector>

#include "platform/audio/stream_backend.h"
#include "platform/audio/wasapi/internal.h"
#include "platform/os/thread.h"
#include "platform/sync/wake.h"

namespace brimtala::audio {

using wasapi::Com;

class WasapiStream final : public StreamImpl {
 public:
  enum class Dir { Output, Input };

  WasapiStream(DeviceInfo info, const StreamRequest& req, Dir dir, SampleFormat format,
               OutputCallback out, InputCallback in, ErrorCallback error)
      : info_(std::move(info)),
        req_(req),
        dir_(dir),
        format_(format),
        out_cb_(std::move(out)),
        in_cb_(std::move(in)),
        err_cb_(std::move(error)) {
    if (req_.buffer_ms == 0) req_.buffer_ms = kDefaultBufferMs;
    command_ = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    audio_ = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  }

  ~WasapiStream() {
    close();
    if (watch_key_) wasapi::EndpointWatch::get().forget(watch_key_);
    if (command_) ::CloseHandle(command_);
    if (audio_) ::CloseHandle(audio_);
  }

  // Starts the device thread and waits until it has made the client.
  Status open() {
    if (!command_ || !audio_) return Err{wasapi::error_text(HRESULT_FROM_WIN32(::GetLastError()))};
    // Paused, the stream has no client to tell it that its endpoint went: the watch does.
    watch_key_ = wasapi::EndpointWatch::get().listen(info_.id, [this] {
      removed_.store(true);
      ::SetEvent(command_);
    });
    auto made = std::make_shared<std::promise<Status>>();
    auto result = made->get_future();
    auto id = os::start_thread({os::kWorkerThreadStack, "audio-device", false},
                               [this, made] { run(*made); });
    if (!id) return Err{std::string(text::kBackendPrefix) + id.error()};
    thread_ = id.value();
    has_thread_ = true;
    Status s = result.get();
    if (!s) close();
    return s;
  }

  Status play() override {
    std::promise<Status> done;
    auto result = done.get_future();
    {
      std::lock_guard lock(mu_);
      if (!has_thread_) return Err{text::kStartDeviceGone};
      play_reply_ = std::move(done);
      want_play_ = true;
    }
    ::SetEvent(command_);
    return result.get();
  }

  void set_paused(bool paused) override {
    if (t_serving == this) {
      // From a data callback: taken up once it returns (after_callback).
      if (started_) callback_paused_ = paused;
      return;
    }
    // As under PulseAudio's loop lock, a request from another thread comes after the data
    // callback running now and after what that callback asked for: a resume made because the
    // callback is pausing (the mix's own pause flag) must not be undone by that pause.
    wait_for_callback();
    {
      std::lock_guard lock(mu_);
      if (!started_) return;
      want_paused_ = paused;
    }
    ::SetEvent(command_);
  }

  void close() override {
    {
      std::lock_guard lock(mu_);
      if (!has_thread_) return;
      want_close_ = true;
    }
    ::SetEvent(command_);
    os::join_thread(thread_);
    std::lock_guard lock(mu_);
    has_thread_ = false;
  }

  const StreamRequest& request() const override { return req_; }

  Result<uint32_t> latency_us() const override {
    const int64_t us = latency_us_.load(std::memory_order_relaxed);
    if (us < 0) return Err{text::kStartDeviceGone};
    return static_cast<uint32_t>(us);
  }

 private:
  static constexpr uint32_t kDefaultBufferMs = 20;
  static constexpr REFERENCE_TIME kDefaultPeriod = 100'000;  // 10 ms in 100 ns units

  // Device thread from here on.
  void run(std::promise<Status>& made) {
    t_serving = this;
    os::ComScope com(os::Apartment::Multi);
    register_with_scheduler();
    Status s = make_client();
    if (!s) {
      // What a failed make_client made goes here, inside the thread's COM, as after serving.
      release_client();
      made.set_value(std::move(s));
      return;
    }
    made.set_value(std::move(s));
    serve();
    if (client_) client_->Stop();
    release_client();
  }

  void release_client() {
    render_.reset();
    capture_.reset();
    client_.reset();
  }

  // The multimedia scheduler gives the thread its audio priority; it does not exist everywhere.
  static void register_with_scheduler() {
    HMODULE avrt = ::LoadLibraryW(L"avrt.dll");
    if (!avrt) return;
    using Set = HANDLE(WINAPI*)(LPCWSTR, LPDWORD);
    auto set = reinterpret_cast<Set>(
        reinterpret_cast<void*>(::GetProcAddress(avrt, "AvSetMmThreadCharacteristicsW")));
    DWORD task = 0;
    if (set) set(L"Pro Audio", &task);
  }

  Status make_client() {
    auto device = wasapi::open_endpoint(info_);
    if (!device) return Err{device.error()};
    HRESULT hr =
        device.value()->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client_.put_void());
    if (FAILED(hr)) return Err{wasapi::error_text(hr)};
    WAVEFORMATEXTENSIBLE f{};
    const bool is_float = format_ == SampleFormat::F32;
    f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    f.Format.nChannels = req_.channels;
    f.Format.nSamplesPerSec = req_.sample_rate;
    f.Format.wBitsPerSample = is_float ? 32 : 16;
    f.Format.nBlockAlign = WORD(f.Format.nChannels * f.Format.wBitsPerSample / 8);
    f.Format.nAvgBytesPerSec = f.Format.nSamplesPerSec * f.Format.nBlockAlign;
    f.Format.cbSize = sizeof f - sizeof f.Format;
    f.Samples.wValidBitsPerSample = f.Format.wBitsPerSample;
    f.dwChannelMask = channel_mask(req_.channels);
    f.SubFormat = is_float ? wasapi::kFloatSubtype : wasapi::kPcmSubtype;
    frame_bytes_ = f.Format.nBlockAlign;
    const REFERENCE_TIME buffer = REFERENCE_TIME(req_.buffer_ms) * 10'000;  // 100 ns units
    hr =
        client_->Initialize(AUDCLNT_SHAREMODE_SHARED,
                            AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM |
                                AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY,
                            buffer, 0, &f.Format, nullptr);
    if (hr == AUDCLNT_E_UNSUPPORTED_FORMAT || hr == E_INVALIDARG)
      return Err{text::kConfigNotSupported};
    if (FAILED(hr)) return Err{wasapi::error_text(hr)};
    if (FAILED(hr = client_->SetEventHandle(audio_))) return Err{wasapi::error_text(hr)};
    if (FAILED(hr = client_->GetBufferSize(&buffer_frames_))) return Err{wasapi::error_text(hr)};
    if (dir_ == Dir::Output)
      hr = client_->GetService(__uuidof(IAudioRenderClient), render_.put_void());
    else
      hr = client_->GetService(__uuidof(IAudioCaptureClient), capture_.put_void());
    if (FAILED(hr)) return Err{wasapi::error_text(hr)};
    REFERENCE_TIME latency = 0;
    if (SUCCEEDED(client_->GetStreamLatency(&latency))) stream_latency_us_ = latency / 10;
    // The lead kept while silent: the engine's period, at which the event comes.
    REFERENCE_TIME period = 0, min_period = 0;
    if (FAILED(client_->GetDevicePeriod(&period, &min_period)) || period <= 0)
      period = kDefaultPeriod;
    lead_frames_ = UINT32(std::max<int64_t>(1, period * req_.sample_rate / 10'000'000));
    // The capture side's scratch is sized here, from the buffer the client reports, so that the
    // device thread never allocates: no packet is longer than the buffer.
    if (dir_ == Dir::Input) {
      scratch_.assign(size_t(std::max<UINT32>(buffer_frames_, 1)) * frame_bytes_, 0);
      if (format_ == SampleFormat::U16)
        scratch_u16_.resize(size_t(std::max<UINT32>(buffer_frames_, 1)) * req_.channels);
    }
    return ok();
  }

  static DWORD channel_mask(uint16_t channels) {
    switch (channels) {
      case 1:
        return SPEAKER_FRONT_CENTER;
      case 2:
        return SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
      case 4:
        return KSAUDIO_SPEAKER_QUAD;
      case 6:
        return KSAUDIO_SPEAKER_5POINT1;
      case 8:
        return KSAUDIO_SPEAKER_7POINT1_SURROUND;
      default:
        return 0;
    }
  }

  void serve() {
    const HANDLE events[] = {command_, audio_};
    for (;;) {
      const DWORD w = ::WaitForMultipleObjects(2, events, FALSE, INFINITE);
      if (w == WAIT_OBJECT_0) {
        if (!commands()) return;
      } else if (w == WAIT_OBJECT_0 + 1) {
        if (running_ && !dead_) {
          const HRESULT hr = dir_ == Dir::Output ? fill() : drain();
          if (FAILED(hr)) fail(hr);
        }
      } else {
        fail(HRESULT_FROM_WIN32(::GetLastError()));
        return;
      }
    }
  }

  // False once the stream is to close.
  bool commands() {
    std::optional<std::promise<Status>> reply;
    bool paused;
    {
      std::lock_guard lock(mu_);
      if (want_close_) {
        if (play_reply_) play_reply_->set_value(Err{text::kStartDeviceGone});
        return false;
      }
      if (want_play_) {
        want_play_ = false;
        reply = std::move(play_reply_);
        play_reply_.reset();
      }
      paused = want_paused_;
    }
    if (removed_.load() && !dead_) fail(AUDCLNT_E_DEVICE_INVALIDATED);
    if (reply) {
      HRESULT hr = dead_ ? AUDCLNT_E_DEVICE_INVALIDATED : start();
      if (FAILED(hr)) {
        reply->set_value(Err{wasapi::is_device_gone(hr) ? std::string(text::kStartDeviceGone)
                                                        : wasapi::error_text(hr)});
        dead_ = true;
        return true;
      }
      played_ = true;
      {
        std::lock_guard lock(mu_);
        started_ = true;
      }
      reply->set_value(ok());
    }
    if (!played_ || dead_ || paused == paused_) return true;
    paused_ = paused;
    HRESULT hr = S_OK;
    if (paused) {
      running_ = false;
      latency_us_.store(-1, std::memory_order_relaxed);
      hr = client_->Stop();
      // The stream's place at the server goes with its client, and what was written and not
      // played with it; resuming makes a client afresh on the same endpoint.
      release_client();
    } else {
      if (Status made = make_client(); !made) {
        release_client();
        fail_with(made.error());
        return true;
      }
      hr = start();
    }
    if (FAILED(hr)) fail(hr);
    return true;
  }

  HRESULT start() {
    if (dir_ == Dir::Output) {
      // Sound first, so that the first period is not silence; a silent start writes the lead.
      idle_ = true;
      if (HRESULT hr = fill(); FAILED(hr)) return hr;
    }
    HRESULT hr = client_->Start();
    if (SUCCEEDED(hr)) running_ = true;
    return hr;
  }

  // While the callback gives silence, only a lead of a period is kept queued, so that a sound
  // that starts is queued behind no more than that; once it gives sound the buffer is filled
  // whole, so that what plays has the full buffer's safety.
  HRESULT fill() {
    UINT32 padding = 0;
    HRESULT hr = client_->GetCurrentPadding(&padding);
    if (FAILED(hr)) return hr;
    const UINT32 target = idle_ ? std::min(lead_frames_, buffer_frames_) : buffer_frames_;
    if (padding < target) {
      if (FAILED(hr = write(target - padding))) return hr;
      padding = target;
      // Sound after silence: the rest of the buffer now, not a period later.
      if (!idle_ && padding < buffer_frames_) {
        if (FAILED(hr = write(buffer_frames_ - padding))) return hr;
        padding = buffer_frames_;
      }
    }
    note_latency(padding);
    return S_OK;
  }

  // Frames from the data callback into the endpoint buffer; notes whether they were silence.
  HRESULT write(UINT32 frames) {
    BYTE* data = nullptr;
    HRESULT hr = render_->GetBuffer(frames, &data);
    if (FAILED(hr)) return hr;
    const size_t samples = size_t(frames) * req_.channels;
    serve([&] { fill_from_callback(out_cb_, data, samples); });
    const size_t bytes = size_t(frames) * frame_bytes_;
    idle_ = std::all_of(data, data + bytes, [](BYTE b) { return b == 0; });
    return render_->ReleaseBuffer(frames, 0);
  }

  HRESULT drain() {
    for (;;) {
      UINT32 next = 0;
      HRESULT hr = capture_->GetNextPacketSize(&next);
      if (FAILED(hr)) return hr;
      if (next == 0) return S_OK;
      BYTE* data = nullptr;
      UINT32 frames = 0;
      DWORD flags = 0;
      if (FAILED(hr = capture_->GetBuffer(&data, &frames, &flags, nullptr, nullptr))) return hr;
      deliver(data, frames, (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0);
      if (FAILED(hr = capture_->ReleaseBuffer(frames))) return hr;
      note_latency(frames);
    }
  }

  // A packet, in pieces of at most a buffer should one ever be longer; a silent packet is read
  // from the zeroed scratch.
  void deliver(const BYTE* data, UINT32 frames, bool silent) {
    const UINT32 piece = std::max<UINT32>(buffer_frames_, 1);
    while (frames > 0) {
      const UINT32 n = std::min(frames, piece);
      serve([&] { deliver_piece(silent ? scratch_.data() : data, size_t(n) * req_.channels); });
      if (!silent) data += size_t(n) * frame_bytes_;
      frames -= n;
    }
  }

  void deliver_piece(const BYTE* data, size_t samples) {
    switch (in_cb_.index()) {
      case 0:
        std::get<0>(in_cb_)(std::span<const float>(reinterpret_cast<const float*>(data), samples));
        break;
      case 1:
        std::get<1>(in_cb_)(
            std::span<const int16_t>(reinterpret_cast<const int16_t*>(data), samples));
        break;
      case 2: {
        const auto* s = reinterpret_cast<const uint16_t*>(data);
        for (size_t i = 0; i < samples; ++i) scratch_u16_[i] = s[i] ^ 0x8000;
        std::get<2>(in_cb_)(std::span<const uint16_t>(scratch_u16_.data(), samples));
        break;
      }
    }
  }

  void note_latency(UINT32 queued_frames) {
    latency_us_.store(stream_latency_us_ + int64_t(queued_frames) * 1'000'000 / req_.sample_rate,
                      std::memory_order_relaxed);
  }

  // One data callback, render or capture: the count is odd while it runs.
  template <class F>
  void serve(F&& callback) {
    callback_seq_.fetch_add(1, std::memory_order_seq_cst);
    callback();
    after_callback();
  }

  // A pause or resume the callback asked for goes in line before anything another thread asks from
  // now on; those threads wait for the even count.
  void after_callback() {
    if (callback_paused_) {
      {
        std::lock_guard lock(mu_);
        want_paused_ = *callback_paused_;
      }
      callback_paused_.reset();
      ::SetEvent(command_);  // ahead of the next audio event: the lower handle wins the wait
    }
    callback_seq_.fetch_add(1, std::memory_order_seq_cst);
    if (callback_waiters_.load(std::memory_order_seq_cst) > 0) sync::wake_all(callback_seq_);
  }

  // Any thread but the device thread. Waits at most for the callback that runs now.
  void wait_for_callback() {
    const uint32_t seq = callback_seq_.load(std::memory_order_seq_cst);
    if ((seq & 1) == 0) return;
    callback_waiters_.fetch_add(1, std::memory_order_seq_cst);
    // seq_cst with after_callback(): either this sees the count move on, or it sees the waiter.
    if (callback_seq_.load(std::memory_order_seq_cst) == seq)
      sync::wait_while_equal(callback_seq_, seq);
    callback_waiters_.fetch_sub(1, std::memory_order_relaxed);
  }

  // Once: the stream is dead from here on, and its error callback says why.
  void fail(HRESULT hr) { fail_with(wasapi::error_text(hr)); }
  void fail_with(const std::string& text) {
    if (dead_) return;
    dead_ = true;
    running_ = false;
    latency_us_.store(-1, std::memory_order_relaxed);
    if (err_cb_) err_cb_(text);
  }

  DeviceInfo info_;
  StreamRequest req_;
  Dir dir_;
  SampleFormat format_;
  OutputCallback out_cb_;
  InputCallback in_cb_;
  ErrorCallback err_cb_;
  HANDLE command_ = nullptr, audio_ = nullptr;
  unsigned long thread_ = 0;

  std::mutex mu_;  // the commands below and has_thread_
  bool has_thread_ = false;
  bool started_ = false;  // play() has succeeded
  bool want_play_ = false, want_paused_ = false, want_close_ = false;
  std::optional<std::promise<Status>> play_reply_;

  // Odd while the device thread runs a data callback.
  sync::WakeWord callback_seq_{0};
  std::atomic<int> callback_waiters_{0};
  static thread_local const WasapiStream* t_serving;  // on a device thread: its stream

  // Device thread only.
  Com<IAudioClient> client_;
  Com<IAudioRenderClient> render_;
  Com<IAudioCaptureClient> capture_;
  UINT32 buffer_frames_ = 0;
  size_t frame_bytes_ = 0;
  int64_t stream_latency_us_ = 0;
  UINT32 lead_frames_ = 0;  // queued while the callback gives silence
  bool idle_ = true;        // the callback's last block was silence
  bool running_ = false, played_ = false, paused_ = false, dead_ = false;
  std::optional<bool> callback_paused_;  // asked for by the callback running now
  std::vector<uint16_t> scratch_u16_;    // capture in U16: a buffer of samples, offset
  std::vector<BYTE> scratch_;            // capture: a buffer of silence

  std::atomic<int64_t> latency_us_{-1};
  uint64_t watch_key_ = 0;
  std::atomic<bool> removed_{false};  // the watch saw the endpoint go
};

thread_local const WasapiStream* WasapiStream::t_serving = nullptr;

namespace {

Result<Stream> build(const Device& device, const StreamRequest& req, WasapiStream::Dir dir,
                     OutputCallback out, InputCallback in, ErrorCallback error) {
  const DeviceInfo* info = device.info();
  if (!info) return Err{text::kDeviceGone};
  const bool output = dir == WasapiStream::Dir::Output;
  if (output != info->render) return Err{text::kInvalidArgument};
  const bool has_data = output ? std::visit([](auto& f) { return bool(f); }, out)
                               : std::visit([](auto& f) { return bool(f); }, in);
  if (!has_data) return Err{text::kInvalidArgument};
  // WAVEFORMATEXTENSIBLE's channel mask has 18 speaker positions.
  if (req.channels == 0 || req.channels > 18 || req.sample_rate < 1000 || req.sample_rate > 384000)
    return Err{text::kConfigNotSupported};
  const SampleFormat format = output ? format_of(out) : format_of(in);
  auto impl = std::make_unique<WasapiStream>(*info, req, dir, format, std::move(out), std::move(in),
                                             std::move(error));
  if (Status s = impl->open(); !s) return Err{s.error()};
  return Stream(std::move(impl));
}

}  // namespace

Result<Stream> build_stream(const Device& device, const StreamRequest& req, bool output,
                            OutputCallback out, InputCallback in, ErrorCallback error) {
  return build(device, req, output ? WasapiStream::Dir::Output : WasapiStream::Dir::Input,
               std::move(out), std::move(in), std::move(error));
}

}  // namespace brimtala::audio
