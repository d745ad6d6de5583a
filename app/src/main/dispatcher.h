// The command dispatcher: matches the 13 command names, reads each command's managed states and
// JSON arguments in its declared order, and runs its body. Immediate commands are answered before
// `dispatch` returns; awaiting ones move the whole call into a task and answer from there.
//
// `dispatch` works against a CommandContext, so that it can run without a window; invoke_handler
// builds the context from the application handle.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "main/commands.h"
#include "main/hotkeys.h"
#include "main/workers.h"
#include "platform/framework/framework.h"

namespace brimtala {

enum class Command {
  GetOutputDevices,
  GetInputDevices,
  PlaySound,
  PlayTestSound,
  StopSound,
  StopAll,
  SetSoundVolume,
  SetMasterVolume,
  SetMicGain,
  ConfigureMixer,
  PlayTestSoundMixed,
  RegisterHotkeyCmd,
  UnregisterHotkeyCmd,
};

// Exact, case-sensitive match: first on the length, then on the bytes.
std::optional<Command> match_command(std::string_view name);
bool is_awaiting(Command c);

// Where a command's states and the application's parts come from. A getter answering nullptr
// means that the state is not managed.
struct CommandContext {
  std::function<std::shared_ptr<EngineSender>()> engine;
  std::function<std::shared_ptr<MixerSender>()> mixer;
  std::function<std::shared_ptr<HotkeyMap>()> hotkeys;
  std::function<std::shared_ptr<ShortcutLayer>()> shortcut_layer;
  Spawn spawn;
};

// True for the 13 names, whatever then becomes of the call (it is answered exactly once); false
// leaves the call untouched.
bool dispatch(framework::Invoke& call, const CommandContext& context);

// The framework's dispatcher hook: `dispatch` over the application's states, plugin and tasks.
bool invoke_handler(framework::Invoke& call, const framework::AppHandle& app);

// The global hotkey layer's handler, over the application's HotkeyMap.
void on_global_shortcut(const framework::AppHandle& app, const plugins::ParsedShortcut& shortcut,
                        plugins::ShortcutState state);

}  // namespace brimtala
