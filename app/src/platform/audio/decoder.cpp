// The decoder's read position over the blocks a backend (decoder_backend.h) decodes.
#include "platform/audio/decoder.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/audio/decoder_backend.h"

namespace brimtala::audio {

// The read window [pos_, end_) starts on the block the backend already holds; read() moves pos_
// forward and refill() replaces the window.
Decoder::Decoder(std::unique_ptr<DecoderImpl> impl) : impl_(std::move(impl)) {
  auto b = impl_->block();
  pos_ = b.data();
  end_ = b.data() + b.size();
}

Decoder::~Decoder() = default;

// A backend error is passed on as it is; a Decoder is built only over a backend that opened.
Result<std::unique_ptr<Decoder>> Decoder::from_file(os::File file) {
  auto impl = DecoderImpl::from_file(std::move(file));
  if (!impl.ok()) return Err{impl.error()};
  return std::unique_ptr<Decoder>(new Decoder(std::move(impl).value()));
}

Result<std::unique_ptr<Decoder>> Decoder::from_memory(std::span<const uint8_t> bytes) {
  auto impl = DecoderImpl::from_memory(bytes);
  if (!impl.ok()) return Err{impl.error()};
  return std::unique_ptr<Decoder>(new Decoder(std::move(impl).value()));
}

uint16_t Decoder::channels() const { return impl_->channels(); }
uint32_t Decoder::sample_rate() const { return impl_->sample_rate(); }
std::optional<uint64_t> Decoder::duration_frames() const { return impl_->duration_frames(); }

// At the end of data both pointers become null, so pos_ == end_ stays true and each later read
// stops at once.
bool Decoder::refill() {
  if (!impl_->decode_block()) {
    pos_ = end_ = nullptr;
    return false;
  }
  auto b = impl_->block();
  pos_ = b.data();
  end_ = b.data() + b.size();
  return true;
}

// Counts samples, not frames, and returns fewer than out.size() only at the end of data. For
// example, with 300 samples left in a block and out holding 512, it copies 300, refills, and then
// copies 212.
size_t Decoder::read(std::span<int16_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    if (pos_ == end_ && !refill()) break;
    size_t n = std::min(out.size() - done, static_cast<size_t>(end_ - pos_));
    std::memcpy(out.data() + done, pos_, n * sizeof(int16_t));
    pos_ += n;
    done += n;
  }
  return done;
}

}  // namespace brimtala::audio
