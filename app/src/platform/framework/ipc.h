// The page side of the protocol in docs/shell-protocol.md, as text: the script injected at
// document start, the shape of a call message, of its answer and of an event delivery.
// Plain C++; the web view glue only moves these strings.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace brimtala::framework::ipc {

// The name of the script-message handler the page posts to.
inline constexpr const char* kHandlerName = "__shell";

// Defines window.__shell (invoke, listen, __dispatch) once per document.
const std::string& shell_script();

struct CallMessage {
  std::string name;
  nlohmann::json args;  // always an object
};

// Well above what any command needs, and below what the store accepts back from its file.
inline constexpr int kMaxCallDepth = 256;

// A posted message: the JSON text {"name": string, "args"?: object}. Missing or null args read
// as {}; anything else, or a message nested deeper than kMaxCallDepth, is an error text.
Result<CallMessage> parse_call(std::string_view text);

// {"ok": value} or {"err": text}, as JSON text. Invalid UTF-8 in strings is replaced rather than
// failing, so an answer always reaches the page.
std::string encode_answer(const Result<nlohmann::json>& answer);

// JSON text safe to embed in a script; never throws.
std::string to_json_text(const nlohmann::json& value);

// window.__shell.__dispatch(<event>, <payload>) as a script.
std::string dispatch_script(const std::string& event, const nlohmann::json& payload);

}  // namespace brimtala::framework::ipc
