// What a worker needs of the application to tell the page something: emit an event with a JSON
// payload to every listener. Callable from any thread; delivery happens on the event-loop thread.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace brimtala::framework {

class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  virtual Status emit(const std::string& event, const nlohmann::json& payload) const = 0;
};

}  // namespace brimtala::framework
