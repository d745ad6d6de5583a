// The two worker threads and the sending ends of their request channels, which the commands find
// as managed state. Distinct wrapper types, because managed state is looked up by type.
//
// Threads: setup_app runs once on the event-loop thread; the senders are used from any thread.
#pragma once

#include <memory>

#include "engine/engine.h"
#include "mixer/mixer.h"
#include "platform/framework/framework.h"
#include "platform/sync/channel.h"

namespace brimtala {

struct EngineSender {
  sync::Sender<EngineCommand> tx;
};

struct MixerSender {
  sync::Sender<MixerCommand> tx;
};

// The setup hook: starts engine_thread and mixer_thread (unnamed, 2 MiB stacks) and manages their
// senders. The threads end with the application: once it and every copy of a sender are
// released, each channel is closed and its thread waited for, the engine's first. Always reports
// success; a thread that cannot be created is fatal.
Status setup_app(const framework::AppHandle& app);

}  // namespace brimtala
