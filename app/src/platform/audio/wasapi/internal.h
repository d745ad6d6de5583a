// WASAPI glue shared by the device and stream files of this folder; nothing outside it includes
// it. An endpoint is known by its id, which streams and queries open again each time, so that a
// removed endpoint is found out at once.
#pragma once

#include <windows.h>
#include <audioclient.h>
#include <mmdeviceapi.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "platform/audio/device.h"
#include "platform/os/com_win32.h"
#include "platform/result.h"

namespace brimtala::audio {

struct DeviceInfo {
  std::wstring id;   // the endpoint id
  std::string name;  // its friendly name, UTF-8
  bool render = true;
};

namespace wasapi {

using os::Com;

// The wave format subtypes (KSDATAFORMAT_SUBTYPE_IEEE_FLOAT and _PCM), here so that no GUID
// library is needed.
inline constexpr GUID kFloatSubtype = {0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
inline constexpr GUID kPcmSubtype = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

// A failed call as this layer's text: kDeviceGone for a removed or missing endpoint.
std::string error_text(HRESULT hr);
bool is_device_gone(HRESULT hr);

// The endpoint of this id, if it is still active. Errors as error_text.
Result<Com<IMMDevice>> open_endpoint(const DeviceInfo& info);

// The shared-mode mix format's configuration.
Result<StreamConfig> mix_config(const DeviceInfo& info);

// Endpoints that go away while a stream holds no client (paused, or not yet played): such a
// stream has no call that could come back AUDCLNT_E_DEVICE_INVALIDATED, so the system's endpoint
// notifications tell it. One notification client for the process, registered on first use and
// kept until the process ends. The system calls it on threads of its own; `gone` runs there,
// under the watch's lock, so it must only hand the news on (set a flag, signal an event), and
// once forget() has returned it runs no more.
class EndpointWatch final : public IMMNotificationClient {
 public:
  static EndpointWatch& get();

  using Gone = std::function<void()>;
  // A key for forget(); the registration with the system is made here, and its failure leaves
  // the stream to find the removal out at its next call, as without a watch.
  uint64_t listen(const std::wstring& endpoint_id, Gone gone);
  void forget(uint64_t key);

  // IMMNotificationClient
  HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR id, DWORD state) override;
  HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR id) override;
  HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow, ERole, LPCWSTR) override {
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override {
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
  // The object lives as long as the process: the counts are the system's to keep, not ours.
  ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }

 private:
  EndpointWatch() = default;
  void register_once();  // under mu_
  void gone(LPCWSTR id);

  std::mutex mu_;
  bool registered_ = false;
  Com<IMMDeviceEnumerator> enumerator_;
  uint64_t next_key_ = 1;
  struct Listener {
    std::wstring id;
    Gone gone;
  };
  std::map<uint64_t, Listener> listeners_;
};

}  // namespace wasapi
}  // namespace brimtala::audio
