// WASAPI glue shared by the device and stream files of this folder; nothing outside it includes
// it. An endpoint is known by its id, which streams and queries open again each time, so that a
// removed endpoint is found out at once.
#pragma once

#include <windows.h>
#include <audioclient.h>
#include <mmdeviceapi.h>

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

}  // namespace wasapi
}  // namespace brimtala::audio
