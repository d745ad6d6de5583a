// The decoder over Media Foundation's source reader (Windows). Our own content check (content.h)
// decides what the reader gets, over a read-only stream of the program's own: the open file or
// the caller's memory, never a path. The reader decodes to 32-bit float at the track's own rate
// and channel count, which is rounded to 16-bit here as FFmpeg's converter rounds it.
// windows.h first: the other system headers build on its types.
#include <windows.h>
// clang-format off
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mfreadwrite.h>
// clang-format on

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/decoder.h"
#include "platform/audio/decoder_backend.h"
#include "platform/audio/mf/bytes.h"
#include "platform/audio/mf/content.h"
#include "platform/audio/mf/convert.h"
#include "platform/os/com_win32.h"
#include "platform/os/error.h"

// Exported by mfuuid and mfplat, not declared by the headers at hand.
EXTERN_C const GUID MF_BYTESTREAM_CONTENT_TYPE;
EXTERN_C const GUID MF_PD_DURATION;
EXTERN_C HRESULT WINAPI MFCreateMFByteStreamOnStream(IStream* stream, IMFByteStream** out);

namespace brimtala::audio {

namespace {

using os::Com;

// Media Foundation counts its starts: one per decoder, shut down after the decoder's last object.
class MfStarted {
 public:
  MfStarted() : hr_(::MFStartup(MF_VERSION, MFSTARTUP_LITE)) {}
  ~MfStarted() {
    if (SUCCEEDED(hr_)) ::MFShutdown();
  }
  MfStarted(const MfStarted&) = delete;
  MfStarted& operator=(const MfStarted&) = delete;
  HRESULT status() const { return hr_; }

 private:
  HRESULT hr_;
};

// The bytes and the first read failure's text, shared by the decoder and the stream Media
// Foundation holds (and may call from its own threads).
struct Input {
  std::mutex mutex;
  std::unique_ptr<mf::Bytes> bytes;
  std::string read_error;

  std::string error() {
    std::lock_guard lock(mutex);
    return read_error;
  }
};

// A read-only IStream over Input; Media Foundation wraps it as its byte stream.
class InputStream final : public IStream {
 public:
  explicit InputStream(std::shared_ptr<Input> input) : input_(std::move(input)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == __uuidof(IUnknown) || iid == __uuidof(ISequentialStream) ||
        iid == __uuidof(IStream)) {
      *out = static_cast<IStream*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ::InterlockedIncrement(&refs_); }
  ULONG STDMETHODCALLTYPE Release() override {
    const LONG n = ::InterlockedDecrement(&refs_);
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
  }

  HRESULT STDMETHODCALLTYPE Read(void* into, ULONG size, ULONG* done) override {
    if (done) *done = 0;
    std::lock_guard lock(input_->mutex);
    auto n = input_->bytes->read_at(pos_, {static_cast<uint8_t*>(into), size});
    if (!n.ok()) return failed(n.error());
    pos_ += n.value();
    if (done) *done = static_cast<ULONG>(n.value());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Write(const void*, ULONG, ULONG*) override {
    return STG_E_ACCESSDENIED;
  }
  HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* now) override {
    std::lock_guard lock(input_->mutex);
    int64_t base = 0;
    if (origin == STREAM_SEEK_CUR) {
      base = static_cast<int64_t>(pos_);
    } else if (origin == STREAM_SEEK_END) {
      auto size = input_->bytes->size();
      if (!size.ok()) return failed(size.error());
      base = static_cast<int64_t>(size.value());
    } else if (origin != STREAM_SEEK_SET) {
      return STG_E_INVALIDFUNCTION;
    }
    const int64_t to = base + move.QuadPart;
    if (to < 0) return STG_E_INVALIDFUNCTION;
    pos_ = static_cast<uint64_t>(to);
    if (now) now->QuadPart = pos_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER) override { return STG_E_ACCESSDENIED; }
  HRESULT STDMETHODCALLTYPE CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*,
                                   ULARGE_INTEGER*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Revert() override { return STG_E_INVALIDFUNCTION; }
  HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return STG_E_INVALIDFUNCTION;
  }
  HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return STG_E_INVALIDFUNCTION;
  }
  HRESULT STDMETHODCALLTYPE Stat(STATSTG* st, DWORD) override {
    if (!st) return E_POINTER;
    std::lock_guard lock(input_->mutex);
    auto size = input_->bytes->size();
    if (!size.ok()) return failed(size.error());
    *st = STATSTG{};
    st->type = STGTY_STREAM;
    st->cbSize.QuadPart = size.value();
    st->grfMode = STGM_READ;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clone(IStream**) override { return E_NOTIMPL; }

 private:
  ~InputStream() = default;

  // Keeps the first failure's text for the decoder's error; the caller holds the mutex.
  HRESULT failed(const std::string& text) {
    if (input_->read_error.empty()) input_->read_error = text;
    return STG_E_READFAULT;
  }

  LONG refs_ = 1;
  std::shared_ptr<Input> input_;
  uint64_t pos_ = 0;
};

class MfDecoder final : public DecoderImpl {
 public:
  explicit MfDecoder(std::unique_ptr<mf::Bytes> bytes) : input_(std::make_shared<Input>()) {
    input_->bytes = std::move(bytes);
  }

  Status open();

  bool decode_block() override;
  std::span<const int16_t> block() const override { return {block_.data(), block_len_}; }
  uint16_t channels() const override { return channels_; }
  uint32_t sample_rate() const override { return rate_; }
  std::optional<uint64_t> duration_frames() const override { return duration_; }

 private:
  // The rate and channel count the reader delivers now.
  bool read_current_type();
  Err open_failure(HRESULT hr);
  void convert(const float* in, size_t frames);

  MfStarted mf_;  // first in, last out: every object below is released before the shutdown
  std::shared_ptr<Input> input_;
  Com<IMFSourceReader> reader_;

  uint16_t channels_ = 0;
  uint32_t rate_ = 0;
  std::optional<uint64_t> duration_;
  uint16_t in_channels_ = 0;
  uint32_t in_rate_ = 0;

  // Brings the audio after a change of format part-way to the first audio's.
  std::optional<mf::FormatFollower> follower_;

  std::vector<int16_t> block_;
  size_t block_len_ = 0;
  bool ended_ = false;
  HRESULT failure_ = S_OK;
};

Err MfDecoder::open_failure(HRESULT hr) {
  if (auto e = input_->error(); !e.empty()) return Err{e};
  if (hr == E_OUTOFMEMORY) return Err{os::os_error_text(static_cast<int>(hr))};
  if (hr == MF_E_INVALIDSTREAMNUMBER) return Err{text::kNoStreams};
  // The content check took it, but Windows could not read it as that: damaged, or a variant
  // no decoder here takes.
  return Err{text::kUnrecognizedFormat};
}

Status MfDecoder::open() {
  // Media Foundation's objects are free-threaded; a thread with an apartment of its own uses it.
  os::join_process_mta();
  if (FAILED(mf_.status())) return Err{os::os_error_text(static_cast<int>(mf_.status()))};

  auto container = mf::check_content(*input_->bytes);
  if (!container.ok()) return Err{container.error()};

  Com<IStream> stream(new InputStream(input_));
  Com<IMFByteStream> byte_stream;
  HRESULT hr = ::MFCreateMFByteStreamOnStream(stream.get(), byte_stream.put());
  if (FAILED(hr)) return open_failure(hr);
  // The resolver picks the container's own handler by its type, not by trying every one.
  Com<IMFAttributes> attributes;
  if (SUCCEEDED(byte_stream->QueryInterface(__uuidof(IMFAttributes), attributes.put_void())))
    attributes->SetString(MF_BYTESTREAM_CONTENT_TYPE, mf::mime_type(container.value()));

  hr = ::MFCreateSourceReaderFromByteStream(byte_stream.get(), nullptr, reader_.put());
  if (FAILED(hr)) return open_failure(hr);
  constexpr DWORD kAudio = static_cast<DWORD>(MF_SOURCE_READER_FIRST_AUDIO_STREAM);
  reader_->SetStreamSelection(static_cast<DWORD>(MF_SOURCE_READER_ALL_STREAMS), FALSE);
  hr = reader_->SetStreamSelection(kAudio, TRUE);
  if (FAILED(hr)) return open_failure(hr);

  Com<IMFMediaType> type;
  hr = ::MFCreateMediaType(type.put());
  if (FAILED(hr)) return open_failure(hr);
  type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
  type->SetGUID(MF_MT_SUBTYPE, MFAudioFormat_Float);
  hr = reader_->SetCurrentMediaType(kAudio, nullptr, type.get());
  if (FAILED(hr)) return open_failure(hr);
  if (!read_current_type()) return open_failure(E_FAIL);

  // The first decoded audio fixes the output format (decode_block sets it).
  if (!decode_block() && channels_ == 0) {
    if (FAILED(failure_)) return open_failure(failure_);
    // A track with no audio in it: an empty sequence in the described format.
    channels_ = in_channels_;
    rate_ = in_rate_;
  }

  PROPVARIANT v;
  ::PropVariantInit(&v);
  if (SUCCEEDED(reader_->GetPresentationAttribute(static_cast<DWORD>(MF_SOURCE_READER_MEDIASOURCE),
                                                  MF_PD_DURATION, &v)) &&
      v.vt == VT_UI8 && v.uhVal.QuadPart > 0) {
    // In units of 100 ns.
    duration_ = (v.uhVal.QuadPart * rate_ + 5'000'000) / 10'000'000;
  }
  ::PropVariantClear(&v);
  return ok();
}

bool MfDecoder::read_current_type() {
  Com<IMFMediaType> current;
  if (FAILED(reader_->GetCurrentMediaType(static_cast<DWORD>(MF_SOURCE_READER_FIRST_AUDIO_STREAM),
                                          current.put())))
    return false;
  GUID subtype{};
  UINT32 channels = 0, rate = 0, bits = 0;
  if (FAILED(current->GetGUID(MF_MT_SUBTYPE, &subtype)) || subtype != MFAudioFormat_Float ||
      FAILED(current->GetUINT32(MF_MT_AUDIO_NUM_CHANNELS, &channels)) ||
      FAILED(current->GetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, &rate)) ||
      FAILED(current->GetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, &bits)) || bits != 32 ||
      channels == 0 || channels > 64 || rate == 0)
    return false;
  const bool changed = in_rate_ != rate || in_channels_ != channels;
  in_channels_ = static_cast<uint16_t>(channels);
  in_rate_ = rate;
  if (changed && channels_ != 0 && (in_channels_ != channels_ || in_rate_ != rate_)) {
    if (!follower_) follower_.emplace(channels_, rate_);
    follower_->set_input(in_channels_, in_rate_);
  }
  return true;
}

bool MfDecoder::decode_block() {
  os::join_process_mta();
  block_len_ = 0;
  while (block_len_ == 0) {
    if (ended_) return false;
    DWORD flags = 0;
    LONGLONG time = 0;
    Com<IMFSample> sample;
    const HRESULT hr = reader_->ReadSample(static_cast<DWORD>(MF_SOURCE_READER_FIRST_AUDIO_STREAM),
                                           0, nullptr, &flags, &time, sample.put());
    // A read or decode failure ends the sequence: the reader goes on with nothing after it.
    if (FAILED(hr) || (flags & MF_SOURCE_READERF_ERROR)) {
      failure_ = FAILED(hr) ? hr : E_FAIL;
      ended_ = true;
      continue;
    }
    if ((flags & MF_SOURCE_READERF_CURRENTMEDIATYPECHANGED) && !read_current_type()) {
      ended_ = true;
      continue;
    }
    if (flags & MF_SOURCE_READERF_ENDOFSTREAM) ended_ = true;
    if (!sample) continue;
    Com<IMFMediaBuffer> buffer;
    if (FAILED(sample->ConvertToContiguousBuffer(buffer.put()))) {
      ended_ = true;
      continue;
    }
    BYTE* data = nullptr;
    DWORD length = 0;
    if (FAILED(buffer->Lock(&data, nullptr, &length))) {
      ended_ = true;
      continue;
    }
    const size_t frames = length / sizeof(float) / in_channels_;
    if (channels_ == 0) {  // the first audio, while opening
      channels_ = in_channels_;
      rate_ = in_rate_;
    }
    convert(reinterpret_cast<const float*>(data), frames);
    buffer->Unlock();
  }
  return true;
}

void MfDecoder::convert(const float* in, size_t frames) {
  if (in_channels_ != channels_ || in_rate_ != rate_) {
    block_len_ = follower_->convert(in, frames, block_);
    return;
  }
  const size_t n = frames * channels_;
  if (block_.size() < n) block_.resize(n);
  for (size_t i = 0; i < n; ++i) block_[i] = mf::to_s16(in[i]);
  block_len_ = n;
}

Result<std::unique_ptr<DecoderImpl>> open_decoder(std::unique_ptr<mf::Bytes> bytes) {
  auto impl = std::make_unique<MfDecoder>(std::move(bytes));
  if (auto s = impl->open(); !s.ok()) return Err{s.error()};
  return std::unique_ptr<DecoderImpl>(std::move(impl));
}

}  // namespace

Result<std::unique_ptr<DecoderImpl>> DecoderImpl::from_file(os::File file) {
  return open_decoder(std::make_unique<mf::FileBytes>(std::move(file)));
}

Result<std::unique_ptr<DecoderImpl>> DecoderImpl::from_memory(std::span<const uint8_t> bytes) {
  return open_decoder(std::make_unique<mf::MemoryBytes>(bytes));
}

}  // namespace brimtala::audio
