#include "platform/framework/ipc.h"

namespace brimtala::framework::ipc {

const std::string& shell_script() {
  // Answers come back as JSON text and are parsed here, so no value conversion of the web view
  // stands between the back end's JSON and the page's.
  static const std::string script = R"JS((function () {
  if (window.__shell) return;
  var channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.__shell;
  var handlers = new Map();
  function invoke(name, args) {
    if (!channel) return Promise.reject('the shell is not available in this page');
    var text;
    try {
      text = JSON.stringify({ name: String(name), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject('invalid args for command ' + name + ': ' + e);
    }
    return channel.postMessage(text).then(function (answer) {
      var r = JSON.parse(answer);
      if (Object.prototype.hasOwnProperty.call(r, 'err')) throw r.err;
      return r.ok;
    });
  }
  function listen(event, handler) {
    return invoke('plugin:event|listen', { event: event }).then(function (id) {
      var forEvent = handlers.get(event);
      if (!forEvent) handlers.set(event, (forEvent = new Map()));
      forEvent.set(id, handler);
      return function unlisten() {
        forEvent.delete(id);
        return invoke('plugin:event|unlisten', { event: event, eventId: id }).then(function () {});
      };
    });
  }
  function dispatch(event, payload) {
    var forEvent = handlers.get(event);
    if (!forEvent) return;
    Array.from(forEvent).forEach(function (entry) {
      try {
        entry[1]({ event: event, id: entry[0], payload: payload });
      } catch (e) {
        console.error('event handler of ' + event + ' failed:', e);
      }
    });
  }
  Object.defineProperty(window, '__shell', {
    value: Object.freeze({ invoke: invoke, listen: listen, __dispatch: dispatch }),
    configurable: false,
    enumerable: false,
    writable: false
  });
})();)JS";
  return script;
}

namespace {

// Whether arrays and objects nest deeper than `limit` anywhere in the JSON text (brackets inside
// strings do not count). Writing a value out recurses once per level, so a message of thousands
// of levels would exhaust the stack wherever it is echoed or stored.
bool nests_deeper_than(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

Result<CallMessage> parse_call(std::string_view text) {
  if (nests_deeper_than(text, kMaxCallDepth))
    return Err{"invalid call: nested more than " + std::to_string(kMaxCallDepth) + " levels deep"};
  auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return Err{"invalid call: not a JSON object"};
  auto name = j.find("name");
  if (name == j.end() || !name->is_string()) return Err{"invalid call: no command name"};
  CallMessage m{name->get<std::string>(), nlohmann::json::object()};
  auto args = j.find("args");
  if (args != j.end() && !args->is_null()) {
    if (!args->is_object())
      return Err{"invalid args for command " + m.name + ": expected an object"};
    m.args = std::move(*args);
  }
  return m;
}

std::string to_json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string encode_answer(const Result<nlohmann::json>& answer) {
  nlohmann::json r = nlohmann::json::object();
  if (answer.ok())
    r["ok"] = answer.value();
  else
    r["err"] = answer.error();
  return to_json_text(r);
}

std::string dispatch_script(const std::string& event, const nlohmann::json& payload) {
  return "window.__shell && window.__shell.__dispatch(" + to_json_text(event) + ", " +
         to_json_text(payload) + ");";
}

}  // namespace brimtala::framework::ipc
