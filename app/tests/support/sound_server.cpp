/*
 * Drives the desktop's sound server through the shell: control verbs go to the script named by
 * BRIMTALA_DESKTOP_CTL, and device changes go through pactl. `UnpluggedSink::unplug` finds a null
 * sink's module by its arguments, unloads it and keeps those arguments, so that `plug_back` can
 * load an identical module. Both calls then wait up to 10 s for `server_lists_sink` to change.
 */
#include "support/sound_server.h"

#include <chrono>
#include <cstdlib>
#include <sstream>

#include "support/audio_probe.h"
#include "support/eventually.h"

namespace brimtala::probe {

namespace {

// Wraps the string in single quotes and turns each quote inside it into '\'' (close, escaped
// quote, reopen). For example, it's becomes 'it'\''s'.
std::string shell_quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The verb is appended unquoted. Stderr is folded into stdout, so a failure's message carries the
// script's own output.
Status ctl(const char* verb) {
  const char* path = std::getenv("BRIMTALA_DESKTOP_CTL");
  if (!path) return Err{"no BRIMTALA_DESKTOP_CTL: run inside scripts/test-desktop"};
  int status = 0;
  std::string out = run(shell_quoted(path) + " " + verb + " 2>&1", &status);
  if (status != 0) return Err{std::string(verb) + " failed: " + out};
  return ok();
}

}  // namespace

bool on_pipewire() {
  const char* s = std::getenv("BRIMTALA_SOUND_SERVER");
  return s && std::string(s) == "pipewire";
}

bool steady_microphone() {
  const char* mic = std::getenv("BRIMTALA_DESKTOP_MIC");
  return on_pipewire() || (mic && std::string(mic) == "feed");
}

Status stop_sound_server() { return ctl("stop-sound-server"); }
Status start_sound_server() { return ctl("start-sound-server"); }
Status restart_sound_server() { return ctl("restart-sound-server"); }

// `args` goes to the shell as written, so callers must quote whatever needs quoting.
Result<std::string> pactl(const std::string& args) {
  int status = 0;
  std::string out = run("pactl " + args + " 2>&1", &status);
  if (status != 0) return Err{"pactl " + args + ": " + out};
  return out;
}

Result<UnpluggedSink> UnpluggedSink::unplug(const std::string& pa_name) {
  auto modules = pactl("list short modules");
  if (!modules) return Err{modules.error()};
  std::istringstream lines(modules.value());
  for (std::string line; std::getline(lines, line);) {
    // index, module name, arguments: tab-separated
    const size_t t1 = line.find('\t');
    // Stays npos when there is no second tab; such lines are skipped below.
    const size_t t2 = t1 == std::string::npos ? t1 : line.find('\t', t1 + 1);
    if (t2 == std::string::npos || line.compare(t1 + 1, t2 - t1 - 1, "module-null-sink") != 0) {
      continue;
    }
    std::string args = line.substr(t2 + 1);
    while (!args.empty() && (args.back() == '\t' || args.back() == ' ')) args.pop_back();
    // Needs sink_name first and a space after it, so "headphones" does not match "headphones2".
    if (args.rfind("sink_name=" + pa_name + " ", 0) != 0) continue;
    // The module index is the text before the first tab.
    if (auto r = pactl("unload-module " + line.substr(0, t1)); !r) return Err{r.error()};
    if (!test::eventually([&] { return !probe::server_lists_sink(pa_name); },
                          std::chrono::seconds(10))) {
      return Err{"the sink " + pa_name + " stayed listed"};
    }
    UnpluggedSink u;
    u.pa_name_ = pa_name;
    u.args_ = std::move(args);
    return u;
  }
  // No null-sink module has this sink_name.
  return Err{"no null sink " + pa_name};
}

Status UnpluggedSink::plug_back() {
  // The kept arguments go to the shell as one quoted word.
  if (auto r = pactl("load-module module-null-sink " + shell_quoted(args_)); !r) {
    return Err{r.error()};
  }
  if (!test::eventually([&] { return probe::server_lists_sink(pa_name_); },
                        std::chrono::seconds(10))) {
    return Err{"the sink " + pa_name_ + " did not come back"};
  }
  return ok();
}

}  // namespace brimtala::probe
