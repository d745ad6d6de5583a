/*
 * Wraps one backend `StreamImpl` and forwards each call to it. An empty `Stream` (default-built,
 * moved from or closed) gives `kStartDeviceGone` from `play()` and `latency_us()`, a default
 * request, and does nothing on the other calls. Both builders call the backend's `build_stream`
 * with the other direction's callback left empty.
 */
#include "platform/audio/stream_backend.h"

namespace brimtala::audio {

Stream::Stream() = default;
Stream::Stream(std::unique_ptr<StreamImpl> impl) : impl_(std::move(impl)) {}
Stream::Stream(Stream&&) noexcept = default;
// The stream being replaced is closed through its backend first, so it is shut down and not just
// destroyed.
Stream& Stream::operator=(Stream&& o) noexcept {
  if (this != &o) {
    close();
    impl_ = std::move(o.impl_);
  }
  return *this;
}
Stream::~Stream() { close(); }

Status Stream::play() {
  if (!impl_) return Err{text::kStartDeviceGone};
  return impl_->play();
}

void Stream::close() {
  if (!impl_) return;
  // The backend closes before it is destroyed, and `impl_` becomes empty, so a second `close()`
  // (the destructor's too) returns at once.
  impl_->close();
  impl_.reset();
}

void Stream::pause() {
  if (impl_) impl_->set_paused(true);
}

void Stream::resume() {
  if (impl_) impl_->set_paused(false);
}

void Stream::set_rewrite(Rewrite rewrite) {
  if (impl_) impl_->set_rewrite(std::move(rewrite));
}

void Stream::rewrite() {
  if (impl_) impl_->rewrite();
}

const StreamRequest& Stream::request() const {
  // A static default keeps the returned reference valid when the stream is empty.
  static const StreamRequest kNone{};
  return impl_ ? impl_->request() : kNone;
}

Result<uint32_t> Stream::latency_us() const {
  if (!impl_) return Err{text::kStartDeviceGone};
  return impl_->latency_us();
}

Result<Stream> build_output_stream(const Device& device, const StreamRequest& req,
                                   OutputCallback data, ErrorCallback error) {
  return build_stream(device, req, true, std::move(data), InputCallback{}, std::move(error));
}

Result<Stream> build_input_stream(const Device& device, const StreamRequest& req,
                                  InputCallback data, ErrorCallback error) {
  return build_stream(device, req, false, OutputCallback{}, std::move(data), std::move(error));
}

}  // namespace brimtala::audio
