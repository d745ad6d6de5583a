// The decoder over FFmpeg (libavformat, libavcodec, libswresample).
#include "platform/audio/decoder.h"

#include "platform/audio/decoder_backend.h"

// The file is read on its descriptor, not through os::File, so that a failed read hands FFmpeg
// its errno rather than a text.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace brimtala::audio {

namespace {

constexpr int kIoBufferSize = 8192;
// A failing packet and the three after it: the fourth failure in a row ends the sequence.
constexpr int kFailedPacketsToGiveUp = 4;

void silence_ffmpeg_log() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

std::string ffmpeg_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

// The bytes behind the AVIOContext.
class Input {
 public:
  virtual ~Input() = default;
  virtual int read(uint8_t* buf, int size) = 0;
  // As AVIOContext's seek callback: whence may be AVSEEK_SIZE.
  virtual int64_t seek(int64_t offset, int whence) = 0;
  virtual bool seekable() const = 0;

  static int read_cb(void* opaque, uint8_t* buf, int size) {
    return static_cast<Input*>(opaque)->read(buf, size);
  }
  static int64_t seek_cb(void* opaque, int64_t offset, int whence) {
    return static_cast<Input*>(opaque)->seek(offset, whence & ~AVSEEK_FORCE);
  }
};

class FileInput final : public Input {
 public:
  explicit FileInput(os::File file)
      : file_(std::move(file)), seekable_(::lseek(file_.fd(), 0, SEEK_CUR) >= 0) {}

  // Straight on the descriptor, so that a failure keeps its errno for FFmpeg's message.
  int read(uint8_t* buf, int size) override {
    for (;;) {
      ssize_t n = ::read(file_.fd(), buf, static_cast<size_t>(size));
      if (n > 0) return static_cast<int>(n);
      if (n == 0) return AVERROR_EOF;
      if (errno != EINTR) return AVERROR(errno);
    }
  }

  int64_t seek(int64_t offset, int whence) override {
    if (whence == AVSEEK_SIZE) {
      auto size = file_.size();
      return size.ok() ? size.value() : AVERROR(ENOSYS);
    }
    off_t r = ::lseek(file_.fd(), offset, whence);
    return r < 0 ? AVERROR(errno) : static_cast<int64_t>(r);
  }

  bool seekable() const override { return seekable_; }

 private:
  os::File file_;
  bool seekable_;
};

class MemoryInput final : public Input {
 public:
  explicit MemoryInput(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  int read(uint8_t* buf, int size) override {
    if (pos_ >= bytes_.size()) return AVERROR_EOF;
    size_t n = std::min(bytes_.size() - pos_, static_cast<size_t>(size));
    std::memcpy(buf, bytes_.data() + pos_, n);
    pos_ += n;
    return static_cast<int>(n);
  }

  int64_t seek(int64_t offset, int whence) override {
    const auto size = static_cast<int64_t>(bytes_.size());
    int64_t target;
    switch (whence) {
      case AVSEEK_SIZE:
        return size;
      case SEEK_SET:
        target = offset;
        break;
      case SEEK_CUR:
        target = static_cast<int64_t>(pos_) + offset;
        break;
      case SEEK_END:
        target = size + offset;
        break;
      default:
        return AVERROR(EINVAL);
    }
    if (target < 0) return AVERROR(EINVAL);
    // Past the end is allowed, as for a file: reads there meet the end.
    pos_ = static_cast<size_t>(target);
    return target;
  }

  bool seekable() const override { return true; }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

// A sound file gets to read its own bytes only: no playlist, concat list or external reference
// may make the demuxer open another file or a URL.
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

// Playlists, concat lists and session descriptions hold no sound of their own, only the names of
// other files or network addresses.
bool names_other_resources(const AVInputFormat* f) {
  static constexpr const char* kNames[] = {"concat", "hls", "dash", "sdp", "rtsp", "imf"};
  for (const char* n : kNames) {
    if (std::strcmp(f->name, n) == 0) return true;
  }
  return false;
}

bool is_mpeg_layer_1_or_2(AVCodecID id) { return id == AV_CODEC_ID_MP1 || id == AV_CODEC_ID_MP2; }

class FfmpegDecoder final : public DecoderImpl {
 public:
  explicit FfmpegDecoder(std::unique_ptr<Input> input) : input_(std::move(input)) {}

  ~FfmpegDecoder() override {
    swr_free(&swr_);
    av_channel_layout_uninit(&out_layout_);
    av_channel_layout_uninit(&swr_in_layout_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&codec_);
    avformat_close_input(&format_);  // does not free a custom pb
    if (io_) av_freep(&io_->buffer);
    avio_context_free(&io_);
  }

  Status open();

  bool decode_block() override;
  std::span<const int16_t> block() const override { return {block_.data(), block_len_}; }
  uint16_t channels() const override { return static_cast<uint16_t>(out_layout_.nb_channels); }
  uint32_t sample_rate() const override { return static_cast<uint32_t>(out_rate_); }
  std::optional<uint64_t> duration_frames() const override;

 private:
  enum class Phase { Reading, Draining, Ended };

  Result<int> pick_stream();
  // Converts one decoded frame (or, with nullptr, what the resampler still holds) into block_.
  bool convert(const AVFrame* frame);
  bool configure_resampler(const AVFrame& frame);
  void packet_failed();

  std::unique_ptr<Input> input_;
  AVIOContext* io_ = nullptr;
  AVFormatContext* format_ = nullptr;
  AVCodecContext* codec_ = nullptr;
  SwrContext* swr_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  int stream_index_ = -1;

  // Output format, fixed by the first decoded frame.
  AVChannelLayout out_layout_{};
  int out_rate_ = 0;
  // What the resampler was set up for; it is rebuilt when a frame differs.
  AVChannelLayout swr_in_layout_{};
  int swr_in_rate_ = 0;
  int swr_in_format_ = AV_SAMPLE_FMT_NONE;

  std::vector<int16_t> block_;
  size_t block_len_ = 0;
  Phase phase_ = Phase::Reading;
  int failed_packets_ = 0;
  bool sent_since_receive_ = false;
  // For the open error when no audio came at all.
  int read_error_ = 0;
  int decode_error_ = 0;
};

Status FfmpegDecoder::open() {
  auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferSize));
  if (!buffer) return Err{ffmpeg_text(AVERROR(ENOMEM))};
  io_ = avio_alloc_context(buffer, kIoBufferSize, 0, input_.get(), &Input::read_cb, nullptr,
                           input_->seekable() ? &Input::seek_cb : nullptr);
  if (!io_) {
    av_free(buffer);
    return Err{ffmpeg_text(AVERROR(ENOMEM))};
  }
  io_->seekable = input_->seekable() ? AVIO_SEEKABLE_NORMAL : 0;

  // No url and no name: the content alone decides.
  const AVInputFormat* input_format = nullptr;
  int r = av_probe_input_buffer2(io_, &input_format, nullptr, nullptr, 0, 0);
  if (r < 0) {
    if (r == AVERROR_INVALIDDATA || r == AVERROR_EOF) return Err{text::kUnrecognizedFormat};
    return Err{ffmpeg_text(r)};
  }
  if (names_other_resources(input_format)) return Err{text::kUnrecognizedFormat};

  format_ = avformat_alloc_context();
  if (!format_) return Err{ffmpeg_text(AVERROR(ENOMEM))};
  format_->pb = io_;
  format_->io_open = &refuse_nested_open;
  // Readers that open nested inputs through URL protocols copy this list: none may be opened.
  format_->protocol_whitelist = av_strdup("none");
  if (!format_->protocol_whitelist) return Err{ffmpeg_text(AVERROR(ENOMEM))};
  r = avformat_open_input(&format_, nullptr, input_format, nullptr);
  if (r < 0) {
    // On failure FFmpeg has freed the context already.
    if (r == AVERROR_INVALIDDATA || r == AVERROR_EOF) return Err{text::kUnrecognizedFormat};
    return Err{ffmpeg_text(r)};
  }

  auto picked = pick_stream();
  if (!picked.ok()) return Err{picked.error()};
  stream_index_ = picked.value();
  AVStream* stream = format_->streams[stream_index_];
  // Packets of other streams are never read.
  for (unsigned i = 0; i < format_->nb_streams; ++i) {
    if (static_cast<int>(i) != stream_index_) format_->streams[i]->discard = AVDISCARD_ALL;
  }

  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (!codec) return Err{text::kUnrecognizedFormat};
  codec_ = avcodec_alloc_context3(codec);
  if (!codec_) return Err{ffmpeg_text(AVERROR(ENOMEM))};
  if ((r = avcodec_parameters_to_context(codec_, stream->codecpar)) < 0) return Err{ffmpeg_text(r)};
  codec_->pkt_timebase = stream->time_base;
  if ((r = avcodec_open2(codec_, codec, nullptr)) < 0) return Err{ffmpeg_text(r)};

  packet_ = av_packet_alloc();
  frame_ = av_frame_alloc();
  if (!packet_ || !frame_) return Err{ffmpeg_text(AVERROR(ENOMEM))};

  // The first decoded audio fixes the output format: container headers can be absent or wrong.
  if (decode_block()) return ok();
  if (read_error_ != 0) return Err{ffmpeg_text(read_error_)};
  if (decode_error_ != 0) return Err{ffmpeg_text(decode_error_)};
  // A well-described track with no audio in it: an empty sequence in the described format.
  const AVCodecParameters* par = stream->codecpar;
  if (par->ch_layout.nb_channels > 0 && par->sample_rate > 0) {
    av_channel_layout_default(&out_layout_, par->ch_layout.nb_channels);
    out_rate_ = par->sample_rate;
    return ok();
  }
  return Err{text::kUnrecognizedFormat};
}

std::optional<uint64_t> FfmpegDecoder::duration_frames() const {
  if (!format_ || stream_index_ < 0 || out_rate_ <= 0) return std::nullopt;
  const AVStream* st = format_->streams[stream_index_];
  int64_t frames = -1;
  if (st->duration != AV_NOPTS_VALUE && st->duration > 0) {
    frames = av_rescale_q(st->duration, st->time_base, AVRational{1, out_rate_});
  } else if (format_->duration != AV_NOPTS_VALUE && format_->duration > 0) {
    frames = av_rescale(format_->duration, out_rate_, AV_TIME_BASE);
  }
  if (frames <= 0) return std::nullopt;
  return static_cast<uint64_t>(frames);
}

Result<int> FfmpegDecoder::pick_stream() {
  // The default audio track, else the first one, among those that can be played.
  auto choose = [this]() -> Result<int> {
    int first = -1;
    bool any_audio = false;
    for (unsigned i = 0; i < format_->nb_streams; ++i) {
      const AVStream* st = format_->streams[i];
      if (st->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
      any_audio = true;
      const AVCodecID id = st->codecpar->codec_id;
      if (is_mpeg_layer_1_or_2(id) || !avcodec_find_decoder(id)) continue;
      if (st->disposition & AV_DISPOSITION_DEFAULT) return static_cast<int>(i);
      if (first < 0) first = static_cast<int>(i);
    }
    if (first >= 0) return first;
    return Err{any_audio ? text::kUnrecognizedFormat : text::kNoStreams};
  };
  // Some containers name their tracks or codecs only in the packets: the MPEG audio reader, for
  // one, calls every stream MP3 until a frame header tells layer 2 from layer 3. A failure here
  // leaves what the header gave, which may still play.
  avformat_find_stream_info(format_, nullptr);
  return choose();
}

void FfmpegDecoder::packet_failed() {
  if (++failed_packets_ >= kFailedPacketsToGiveUp) phase_ = Phase::Ended;
}

bool FfmpegDecoder::decode_block() {
  block_len_ = 0;
  while (block_len_ == 0) {
    if (phase_ == Phase::Ended) {
      // Whatever the resampler still holds is the last of the sequence.
      if (swr_ && convert(nullptr) && block_len_ > 0) return true;
      swr_free(&swr_);
      return false;
    }

    int r = avcodec_receive_frame(codec_, frame_);
    if (r == 0) {
      // Some decoders (MPEG audio among them) label a frame with the rate of the one before and
      // update the context's rate only while decoding it; the context holds the true one.
      if (codec_->sample_rate > 0) frame_->sample_rate = codec_->sample_rate;
      if (sent_since_receive_) failed_packets_ = 0;
      sent_since_receive_ = false;
      bool converted = convert(frame_);
      av_frame_unref(frame_);
      if (!converted) phase_ = Phase::Ended;
      continue;
    }
    if (r == AVERROR_EOF) {
      phase_ = Phase::Ended;
      continue;
    }
    if (r != AVERROR(EAGAIN)) {
      decode_error_ = r;
      sent_since_receive_ = false;
      packet_failed();
      continue;
    }
    // The decoder wants input; a packet it took and that gave no error counts as good.
    if (sent_since_receive_) failed_packets_ = 0;
    sent_since_receive_ = false;
    if (phase_ == Phase::Draining) {
      phase_ = Phase::Ended;
      continue;
    }

    r = av_read_frame(format_, packet_);
    if (r == AVERROR(EAGAIN)) continue;
    if (r < 0) {
      // End of the stream or a read failure: let the decoder give what it still holds.
      if (r != AVERROR_EOF) read_error_ = r;
      phase_ = avcodec_send_packet(codec_, nullptr) < 0 ? Phase::Ended : Phase::Draining;
      continue;
    }
    if (packet_->stream_index != stream_index_) {
      av_packet_unref(packet_);
      continue;
    }
    r = avcodec_send_packet(codec_, packet_);
    av_packet_unref(packet_);
    if (r < 0) {
      decode_error_ = r;
      packet_failed();
    } else {
      sent_since_receive_ = true;
    }
  }
  return true;
}

bool FfmpegDecoder::configure_resampler(const AVFrame& frame) {
  AVChannelLayout in{};
  if (frame.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || frame.ch_layout.nb_channels <= 0) {
    av_channel_layout_default(&in, std::max(frame.ch_layout.nb_channels, 1));
  } else if (av_channel_layout_copy(&in, &frame.ch_layout) < 0) {
    return false;
  }
  if (swr_ && swr_in_rate_ == frame.sample_rate && swr_in_format_ == frame.format &&
      av_channel_layout_compare(&swr_in_layout_, &in) == 0) {
    av_channel_layout_uninit(&in);
    return true;
  }
  // Samples the old set-up still holds are given up along with it; a change of format is a seam
  // in the audio anyway.
  swr_free(&swr_);
  int r =
      swr_alloc_set_opts2(&swr_, &out_layout_, AV_SAMPLE_FMT_S16, out_rate_, &in,
                          static_cast<AVSampleFormat>(frame.format), frame.sample_rate, 0, nullptr);
  if (r < 0 || swr_init(swr_) < 0) {
    av_channel_layout_uninit(&in);
    swr_free(&swr_);
    return false;
  }
  av_channel_layout_uninit(&swr_in_layout_);
  swr_in_layout_ = in;
  swr_in_rate_ = frame.sample_rate;
  swr_in_format_ = frame.format;
  return true;
}

bool FfmpegDecoder::convert(const AVFrame* frame) {
  if (frame) {
    if (frame->nb_samples <= 0 || frame->sample_rate <= 0) return true;  // nothing to add
    if (out_rate_ == 0) {
      out_rate_ = frame->sample_rate;
      av_channel_layout_default(&out_layout_, std::max(frame->ch_layout.nb_channels, 1));
    }
    // The common case, decoded straight to the output format: a copy, no resampler.
    if (!swr_ && frame->format == AV_SAMPLE_FMT_S16 && frame->sample_rate == out_rate_ &&
        frame->ch_layout.nb_channels == out_layout_.nb_channels) {
      size_t n = static_cast<size_t>(frame->nb_samples) * out_layout_.nb_channels;
      if (block_.size() < n) block_.resize(n);
      std::memcpy(block_.data(), frame->extended_data[0], n * sizeof(int16_t));
      block_len_ = n;
      return true;
    }
    if (!configure_resampler(*frame)) return false;
  }
  if (!swr_) return true;
  int capacity = swr_get_out_samples(swr_, frame ? frame->nb_samples : 0);
  if (capacity <= 0) return true;
  size_t need = static_cast<size_t>(capacity) * out_layout_.nb_channels;
  if (block_.size() < need) block_.resize(need);
  auto* out = reinterpret_cast<uint8_t*>(block_.data());
  int got = swr_convert(swr_, &out, capacity,
                        frame ? const_cast<const uint8_t**>(frame->extended_data) : nullptr,
                        frame ? frame->nb_samples : 0);
  if (got < 0) return false;
  block_len_ = static_cast<size_t>(got) * out_layout_.nb_channels;
  return true;
}

Result<std::unique_ptr<DecoderImpl>> open_decoder(std::unique_ptr<Input> input) {
  silence_ffmpeg_log();
  auto impl = std::make_unique<FfmpegDecoder>(std::move(input));
  if (auto s = impl->open(); !s.ok()) return Err{s.error()};
  return std::unique_ptr<DecoderImpl>(std::move(impl));
}

}  // namespace

Result<std::unique_ptr<DecoderImpl>> DecoderImpl::from_file(os::File file) {
  return open_decoder(std::make_unique<FileInput>(std::move(file)));
}

Result<std::unique_ptr<DecoderImpl>> DecoderImpl::from_memory(std::span<const uint8_t> bytes) {
  return open_decoder(std::make_unique<MemoryInput>(bytes));
}

}  // namespace brimtala::audio
