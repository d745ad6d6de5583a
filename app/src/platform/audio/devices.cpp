// Lookups over the endpoint listing: the same for every backend.
#include <utility>

#include "platform/audio/device.h"

namespace brimtala::audio {

// Lists the endpoints afresh on each call, so the first match is picked from the server's current
// order.
Result<std::optional<Device>> find_device(std::string_view name, Direction dir) {
  auto devices = list_devices();
  if (!devices) return Err{devices.error()};
  for (const Device& d : devices.value()) {
    if (!d.supports(dir)) continue;
    // A device whose name cannot be read is skipped rather than failing the search; only a failed
    // listing gives Err.
    auto n = d.name();
    if (n && n.value() == name) return std::optional<Device>(d);
  }
  return std::optional<Device>();
}

std::vector<std::string> device_names(Direction dir) {
  std::vector<std::string> names;
  auto devices = list_devices();
  // A failed listing returns an empty list, which looks the same as having no endpoints of this
  // direction.
  if (!devices) return names;
  for (const Device& d : devices.value()) {
    if (!d.supports(dir)) continue;
    if (auto name = d.name()) names.push_back(std::move(name).value());
  }
  return names;
}

}  // namespace brimtala::audio
