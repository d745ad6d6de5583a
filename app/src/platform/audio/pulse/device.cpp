// Endpoints: the server's sinks and sources, read through a short-lived connection per query so
// that every answer is the server's state at that moment.
#include "platform/audio/device.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "platform/audio/pulse/internal.h"

namespace brimtala::audio {

using pulse::Connection;
using pulse::LoopLock;

std::string_view sample_format_name(SampleFormat f) {
  // In the order of the enumeration.
  static constexpr std::string_view kNames[] = {"I8",  "I16", "I32", "I64", "U8",
                                                "U16", "U32", "U64", "F32", "F64"};
  const auto i = static_cast<size_t>(f);
  return i < std::size(kNames) ? kNames[i] : "?";
}

namespace {

struct ListQuery {
  pa_threaded_mainloop* loop;
  std::vector<std::pair<uint32_t, DeviceInfo>> found;
  int error = PA_OK;
};

template <class Info>
void on_device(pa_context* c, const Info* info, int eol, void* userdata, DeviceInfo::Kind kind) {
  pulse::InCallback in;
  auto* q = static_cast<ListQuery*>(userdata);
  if (eol < 0) q->error = pa_context_errno(c);
  if (info) {
    DeviceInfo d;
    d.kind = kind;
    d.pa_name = info->name ? info->name : "";
    d.description = info->description && *info->description ? info->description : d.pa_name;
    d.spec = info->sample_spec;
    q->found.emplace_back(info->index, std::move(d));
  }
  if (eol != 0) pa_threaded_mainloop_signal(q->loop, 0);
}

void on_sink(pa_context* c, const pa_sink_info* i, int eol, void* q) {
  on_device(c, i, eol, q, DeviceInfo::Kind::Sink);
}
void on_source(pa_context* c, const pa_source_info* i, int eol, void* q) {
  on_device(c, i, eol, q, DeviceInfo::Kind::Source);
}

// The entries of a finished listing, ordered by server index.
Result<std::vector<DeviceInfo>> sorted(ListQuery& q) {
  if (q.error != PA_OK) return Err{std::string(text::kBackendPrefix) + pa_strerror(q.error)};
  std::stable_sort(q.found.begin(), q.found.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<DeviceInfo> out;
  for (auto& [index, d] : q.found) out.push_back(std::move(d));
  return out;
}

std::vector<Device> wrap(std::vector<DeviceInfo> infos) {
  std::vector<Device> out;
  out.reserve(infos.size());
  for (auto& i : infos) out.emplace_back(std::make_shared<const DeviceInfo>(std::move(i)));
  return out;
}

Result<StreamConfig> current_config(const DeviceInfo& info) {
  auto spec = pulse::query_spec(info);
  if (!spec) return Err{spec.error()};
  auto format = pulse::from_pa_format(spec.value().format);
  if (!format) {
    return Err{std::string(text::kBackendPrefix) + "unknown sample format " +
               pa_sample_format_to_string(spec.value().format)};
  }
  // The server converts whatever its clients write: a format no data callback takes is offered
  // as 32-bit float at the device's own rate and layout, which loses nothing of 24 or 32 bits.
  if (!is_callback_format(*format)) format = SampleFormat::F32;
  return StreamConfig{spec.value().channels, spec.value().rate, *format};
}

}  // namespace

Result<std::vector<Device>> list_devices() {
  auto conn = Connection::open("audio-query");
  if (!conn) return Err{conn.error()};
  Connection& c = *conn.value();
  ListQuery sinks{c.loop(), {}, PA_OK};
  ListQuery sources{c.loop(), {}, PA_OK};
  {
    LoopLock lock(c.loop());
    // Both asked at once: one round trip to the server, not two.
    pa_operation* s = pa_context_get_sink_info_list(c.context(), on_sink, &sinks);
    pa_operation* m = pa_context_get_source_info_list(c.context(), on_source, &sources);
    const bool sinks_done = c.wait_operation(s);
    const bool sources_done = c.wait_operation(m);
    if (!sinks_done || !sources_done) {
      return Err{std::string(text::kBackendPrefix) + c.error_text()};
    }
  }
  auto all = sorted(sinks);
  if (!all) return Err{all.error()};
  auto more = sorted(sources);
  if (!more) return Err{more.error()};
  for (auto& d : more.value()) all.value().push_back(std::move(d));
  return wrap(std::move(all.value()));
}

namespace {

struct DefaultQuery {
  pa_threaded_mainloop* loop;
  std::string sink_name;
};

void on_server(pa_context*, const pa_server_info* info, void* userdata) {
  pulse::InCallback in;
  auto* q = static_cast<DefaultQuery*>(userdata);
  if (info && info->default_sink_name) q->sink_name = info->default_sink_name;
  pa_threaded_mainloop_signal(q->loop, 0);
}

}  // namespace

Result<std::optional<Device>> default_output_device() {
  auto conn = Connection::open("audio-query");
  if (!conn) return Err{conn.error()};
  Connection& c = *conn.value();
  DefaultQuery dq{c.loop(), {}};
  {
    LoopLock lock(c.loop());
    if (!c.wait_operation(pa_context_get_server_info(c.context(), on_server, &dq))) {
      return Err{std::string(text::kBackendPrefix) + c.error_text()};
    }
  }
  if (dq.sink_name.empty()) return std::optional<Device>{};
  // The name may point at a sink that is already gone: that is "no default".
  ListQuery q{c.loop(), {}, PA_OK};
  {
    LoopLock lock(c.loop());
    pa_operation* op =
        pa_context_get_sink_info_by_name(c.context(), dq.sink_name.c_str(), on_sink, &q);
    if (!c.wait_operation(op)) return Err{std::string(text::kBackendPrefix) + c.error_text()};
  }
  if (q.found.empty()) return std::optional<Device>{};
  return std::optional<Device>{Device(std::make_shared<const DeviceInfo>(q.found[0].second))};
}

Result<std::string> Device::name() const {
  if (!info_) return Err{text::kDeviceGone};
  return info_->description;
}

bool Device::supports_output() const { return info_ && info_->kind == DeviceInfo::Kind::Sink; }

bool Device::supports_input() const { return info_ && info_->kind == DeviceInfo::Kind::Source; }

bool Device::same_endpoint(const Device& other) const {
  // A sink and a source may carry the same server name.
  return info_ && other.info_ && info_->kind == other.info_->kind &&
         info_->pa_name == other.info_->pa_name;
}

Result<StreamConfig> Device::default_output_config() const {
  if (!info_) return Err{text::kDeviceGone};
  if (info_->kind != DeviceInfo::Kind::Sink) return Err{text::kStreamTypeNotSupported};
  return current_config(*info_);
}

Result<StreamConfig> Device::default_input_config() const {
  if (!info_) return Err{text::kDeviceGone};
  if (info_->kind != DeviceInfo::Kind::Source) return Err{text::kStreamTypeNotSupported};
  return current_config(*info_);
}

Result<std::vector<StreamConfig>> Device::supported_output_configs() const {
  if (!info_) return Err{text::kDeviceGone};
  if (info_->kind != DeviceInfo::Kind::Sink) return std::vector<StreamConfig>{};
  auto spec = pulse::query_spec(*info_);
  if (!spec) return Err{spec.error()};
  // The server converts any of these to the device's own format; these are the ones the data
  // callbacks can write, at the device's own rate and layout so that nothing is resampled twice.
  std::vector<StreamConfig> out;
  for (SampleFormat f : {SampleFormat::F32, SampleFormat::I16, SampleFormat::U16}) {
    out.push_back(StreamConfig{spec.value().channels, spec.value().rate, f});
  }
  return out;
}

}  // namespace brimtala::audio
