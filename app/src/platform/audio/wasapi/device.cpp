// The endpoint listing and queries over the multimedia device API: active render endpoints, then
// active capture endpoints, each in the system's order; a device's name is its friendly name.
#include <windows.h>
#include <ksmedia.h>
#include <propkey.h>

#include "platform/audio/wasapi/internal.h"
#include "platform/os/error.h"
#include "platform/os/utf16_win32.h"

namespace brimtala::audio {
namespace wasapi {
namespace {

// PKEY_Device_FriendlyName.
constexpr PROPERTYKEY kFriendlyName = {
    {0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 14};

// Creates a new device enumerator on each call; a failed creation comes back as its error text.
Result<Com<IMMDeviceEnumerator>> enumerator() {
  Com<IMMDeviceEnumerator> e;
  const HRESULT hr = ::CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                        __uuidof(IMMDeviceEnumerator), e.put_void());
  if (FAILED(hr)) return Err{error_text(hr)};
  return e;
}

// The id is copied into `info` before `CoTaskMemFree` releases the system's string. The friendly
// name is taken only when the property holds a non-null wide string; otherwise `name` stays empty.
// A failed `GetValue` still clears the variant before the error is returned.
Result<DeviceInfo> describe(IMMDevice* device, bool render) {
  DeviceInfo info;
  info.render = render;
  wchar_t* id = nullptr;
  HRESULT hr = device->GetId(&id);
  if (FAILED(hr)) return Err{error_text(hr)};
  info.id = id;
  ::CoTaskMemFree(id);
  Com<IPropertyStore> props;
  hr = device->OpenPropertyStore(STGM_READ, props.put());
  if (FAILED(hr)) return Err{error_text(hr)};
  PROPVARIANT v;
  ::PropVariantInit(&v);
  hr = props->GetValue(kFriendlyName, &v);
  if (SUCCEEDED(hr) && v.vt == VT_LPWSTR && v.pwszVal) info.name = os::to_utf8(v.pwszVal);
  ::PropVariantClear(&v);
  if (FAILED(hr)) return Err{error_text(hr)};
  return info;
}

}  // namespace

// These four results all mean the endpoint has gone away, and `error_text` reports each of them as
// `kDeviceGone`.
bool is_device_gone(HRESULT hr) {
  return hr == AUDCLNT_E_DEVICE_INVALIDATED || hr == AUDCLNT_E_ENDPOINT_CREATE_FAILED ||
         hr == E_NOTFOUND || hr == HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
}

std::string error_text(HRESULT hr) {
  if (is_device_gone(hr)) return text::kDeviceGone;
  return std::string(text::kBackendPrefix) + os::os_error_text(int(hr));
}

// Looks the endpoint up again by its stored id. One that still exists but is no longer active is
// reported as gone too, like one that cannot be found.
Result<Com<IMMDevice>> open_endpoint(const DeviceInfo& info) {
  auto e = enumerator();
  if (!e) return Err{e.error()};
  Com<IMMDevice> device;
  HRESULT hr = e.value()->GetDevice(info.id.c_str(), device.put());
  if (FAILED(hr)) return Err{error_text(hr)};
  DWORD state = 0;
  hr = device->GetState(&state);
  if (FAILED(hr)) return Err{error_text(hr)};
  if (state != DEVICE_STATE_ACTIVE) return Err{text::kDeviceGone};
  return device;
}

// Runs in its own multithreaded COM scope. Channels and rate come from the shared-mode mix format.
// The sample format is float when the tag says so or when an extensible format's subtype is float;
// for example, extensible 24-bit integer gives I32, and 64-bit float gives F64.
Result<StreamConfig> mix_config(const DeviceInfo& info) {
  os::ComScope com(os::Apartment::Multi);
  auto device = open_endpoint(info);
  if (!device) return Err{device.error()};
  Com<IAudioClient> client;
  HRESULT hr = device.value()->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                                        client.put_void());
  if (FAILED(hr)) return Err{error_text(hr)};
  WAVEFORMATEX* mix = nullptr;
  hr = client->GetMixFormat(&mix);
  if (FAILED(hr)) return Err{error_text(hr)};
  StreamConfig c{mix->nChannels, mix->nSamplesPerSec, SampleFormat::F32};
  bool is_float = mix->wFormatTag == WAVE_FORMAT_IEEE_FLOAT;
  if (mix->wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
    const auto* ext = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(mix);
    is_float = ::IsEqualGUID(ext->SubFormat, kFloatSubtype);
  }
  // As the PulseAudio side reads formats: 8 bits U8, 16 I16, 24 and 32 I32; float F32.
  if (is_float)
    c.format = mix->wBitsPerSample == 64 ? SampleFormat::F64 : SampleFormat::F32;
  else if (mix->wBitsPerSample == 8)
    c.format = SampleFormat::U8;
  else if (mix->wBitsPerSample == 16)
    c.format = SampleFormat::I16;
  else
    c.format = SampleFormat::I32;
  ::CoTaskMemFree(mix);
  return c;
}

}  // namespace wasapi

using namespace wasapi;

// Indexes the table by the enumerator's value; a value past the table's end gives "?".
std::string_view sample_format_name(SampleFormat f) {
  // In the order of the enumeration.
  static constexpr std::string_view kNames[] = {"I8",  "I16", "I32", "I64", "U8",
                                                "U16", "U32", "U64", "F32", "F64"};
  const auto i = static_cast<size_t>(f);
  return i < std::size(kNames) ? kNames[i] : "?";
}

// Render endpoints come first, then capture ones. An item that cannot be fetched or described is
// skipped. A failure to enumerate or count either direction fails the whole listing.
Result<std::vector<Device>> list_devices() {
  os::ComScope com(os::Apartment::Multi);
  auto e = enumerator();
  if (!e) return Err{e.error()};
  std::vector<Device> out;
  for (EDataFlow flow : {eRender, eCapture}) {
    Com<IMMDeviceCollection> all;
    HRESULT hr = e.value()->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, all.put());
    if (FAILED(hr)) return Err{error_text(hr)};
    UINT n = 0;
    hr = all->GetCount(&n);
    if (FAILED(hr)) return Err{error_text(hr)};
    for (UINT i = 0; i < n; ++i) {
      Com<IMMDevice> device;
      if (FAILED(all->Item(i, device.put()))) continue;  // gone meanwhile
      auto info = describe(device.get(), flow == eRender);
      if (info) out.emplace_back(std::make_shared<const DeviceInfo>(std::move(info).value()));
    }
  }
  return out;
}

// Having no default render endpoint is not an error: it gives an empty optional. Other failures,
// and a default endpoint that cannot be described, return an error.
Result<std::optional<Device>> default_output_device() {
  os::ComScope com(os::Apartment::Multi);
  auto e = enumerator();
  if (!e) return Err{e.error()};
  Com<IMMDevice> device;
  const HRESULT hr = e.value()->GetDefaultAudioEndpoint(eRender, eConsole, device.put());
  if (hr == E_NOTFOUND || hr == HRESULT_FROM_WIN32(ERROR_NOT_FOUND))
    return std::optional<Device>();
  if (FAILED(hr)) return Err{error_text(hr)};
  auto info = describe(device.get(), true);
  if (!info) return Err{info.error()};
  return std::optional<Device>(Device(std::make_shared<const DeviceInfo>(std::move(info).value())));
}

Result<std::string> Device::name() const {
  if (!info_) return Err{text::kDeviceGone};
  return info_->name;
}

// Direction comes from the render flag alone, so a `Device` with no info supports neither
// direction.
bool Device::supports_output() const { return info_ && info_->render; }

bool Device::supports_input() const { return info_ && !info_->render; }

// Two devices are the same endpoint only when both have info and their ids match; two empty
// devices are not the same.
bool Device::same_endpoint(const Device& other) const {
  return info_ && other.info_ && info_->id == other.info_->id;
}

Result<StreamConfig> Device::default_output_config() const {
  if (!info_) return Err{text::kDeviceGone};
  if (!info_->render) return Err{text::kStreamTypeNotSupported};
  return mix_config(*info_);
}

Result<StreamConfig> Device::default_input_config() const {
  if (!info_) return Err{text::kDeviceGone};
  if (info_->render) return Err{text::kStreamTypeNotSupported};
  return mix_config(*info_);
}

// An input device gets an empty list, not an error. An output device gets three formats, each at
// the mix channel count and rate.
Result<std::vector<StreamConfig>> Device::supported_output_configs() const {
  if (!info_) return Err{text::kDeviceGone};
  if (!info_->render) return std::vector<StreamConfig>{};
  auto mix = mix_config(*info_);
  if (!mix) return Err{mix.error()};
  // The shared-mode engine converts these to its mix format; at the mix rate and layout nothing
  // is resampled.
  std::vector<StreamConfig> out;
  for (SampleFormat f : {SampleFormat::F32, SampleFormat::I16, SampleFormat::U16})
    out.push_back(StreamConfig{mix.value().channels, mix.value().sample_rate, f});
  return out;
}

}  // namespace brimtala::audio
