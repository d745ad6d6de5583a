// The process's endpoint notification client (internal.h).
#include <windows.h>

#include "platform/audio/wasapi/internal.h"

namespace brimtala::audio::wasapi {

EndpointWatch& EndpointWatch::get() {
  // Never destroyed: the system may still call it while the process ends.
  static EndpointWatch* watch = new EndpointWatch();
  return *watch;
}

void EndpointWatch::register_once() {
  if (registered_) return;
  registered_ = true;
  // The enumerator lives in the process's apartment, not in the first listener's thread's, which
  // may end long before the registration does.
  if (FAILED(os::join_process_mta())) return;
  if (FAILED(::CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                __uuidof(IMMDeviceEnumerator), enumerator_.put_void())))
    return;
  if (FAILED(enumerator_->RegisterEndpointNotificationCallback(this))) enumerator_.reset();
}

uint64_t EndpointWatch::listen(const std::wstring& endpoint_id, Gone gone) {
  std::lock_guard lock(mu_);
  register_once();
  const uint64_t key = next_key_++;
  listeners_.emplace(key, Listener{endpoint_id, std::move(gone)});
  return key;
}

void EndpointWatch::forget(uint64_t key) {
  std::lock_guard lock(mu_);
  listeners_.erase(key);
}

void EndpointWatch::gone(LPCWSTR id) {
  if (!id) return;
  std::lock_guard lock(mu_);
  for (auto& [key, l] : listeners_)
    if (::CompareStringOrdinal(l.id.c_str(), -1, id, -1, TRUE) == CSTR_EQUAL) l.gone();
}

HRESULT EndpointWatch::OnDeviceStateChanged(LPCWSTR id, DWORD state) {
  if (state != DEVICE_STATE_ACTIVE) gone(id);
  return S_OK;
}

HRESULT EndpointWatch::OnDeviceRemoved(LPCWSTR id) {
  gone(id);
  return S_OK;
}

HRESULT EndpointWatch::QueryInterface(REFIID iid, void** out) {
  if (!out) return E_POINTER;
  if (iid == __uuidof(IUnknown) || iid == __uuidof(IMMNotificationClient)) {
    *out = static_cast<IMMNotificationClient*>(this);
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

}  // namespace brimtala::audio::wasapi
