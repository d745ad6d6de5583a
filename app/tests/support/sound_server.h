// Working the test desktop's sound server under a running program: which server it is, stopping
// and starting it (scripts/test-desktop's BRIMTALA_DESKTOP_CTL), and unplugging one of its own
// devices and plugging it back with the same arguments. Independent of any test framework.
#pragma once

#include <string>

#include "platform/result.h"

namespace brimtala::probe {

// BRIMTALA_SOUND_SERVER of the desktop is "pipewire".
bool on_pipewire();
// The desktop's microphone delivers its tone steadily (PipeWire's, or PulseAudio's with
// BRIMTALA_DESKTOP_MIC=feed, as the Windows run has it), not in PulseAudio's sine-source bursts.
bool steady_microphone();

// The desktop's control verbs; an error when there is no desktop or the verb failed.
Status stop_sound_server();
Status start_sound_server();
Status restart_sound_server();

// Runs a pactl command; its output, or an error with it.
Result<std::string> pactl(const std::string& args);

// A null sink of the desktop (by its server name, "headphones") unloaded, as an unplugged device.
class UnpluggedSink {
 public:
  static Result<UnpluggedSink> unplug(const std::string& pa_name);
  // Loads the sink again with the arguments it had, as the same device plugged back, and waits
  // until it is listed.
  Status plug_back();

 private:
  std::string pa_name_;
  std::string args_;
};

}  // namespace brimtala::probe
