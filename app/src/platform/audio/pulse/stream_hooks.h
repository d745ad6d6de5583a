// Test seam of the PulseAudio streams: the moments of a paused output stream's life on its device
// thread, where a test makes something happen at exactly that moment (a resume, a pause, its
// device removed) to force an ordering that timing alone shows only now and then.
#pragma once

#include <functional>

namespace brimtala::audio::pulse {

enum class StreamPoint {
  Released,  // the stream's place at the server has just been given up
  Opening,   // a resumed stream has just asked the server for a place again
  Filled,    // the new place is ready and its buffer filled; the stream does not run yet
  Started,   // the resumed stream has just been told to run
};

// Runs on the device thread of every output stream, with its loop lock held, at each point. It
// may call that stream's pause() and resume() (they take effect as if called at that moment from
// another thread) or act on the server; nothing else of the device layer. Empty: none.
void set_stream_hook(std::function<void(StreamPoint)> hook);

}  // namespace brimtala::audio::pulse
