/*
 * Routes a framework call to a command by its exact name. match_command turns the name into a
 * Command, and is_awaiting splits the set. dispatch then either answers at once with
 * run_immediate's result, or moves the whole call into a task started through the context's spawn.
 * Inside that task, start_awaiting reads the states and arguments and hands the body a Done
 * callback that answers the call. If a read fails, the task answers with that error itself. Every
 * state comes from a CommandContext getter, and an empty getter or a nullptr result becomes an
 * error that names the state and the command.
 */
#include "main/dispatcher.h"

#include <string>
#include <utility>

#include "platform/framework/args.h"

namespace brimtala {
namespace {

// Reads one parameter; on failure the enclosing function returns the error.
#define TRY_READ(var, expr)                        \
  auto var##_read = (expr);                        \
  if (!var##_read) return Err{var##_read.error()}; \
  auto var = std::move(var##_read).value()

// Calls the getter only when it is set, so an empty std::function and a getter yielding nullptr
// give the same error, e.g. "state `mixer` of command `stop_all` is not managed".
template <class T>
Result<std::shared_ptr<T>> state(const std::function<std::shared_ptr<T>()>& get,
                                 std::string_view param, std::string_view command) {
  std::shared_ptr<T> value = get ? get() : nullptr;
  if (!value)
    return Err{"state `" + std::string(param) + "` of command `" + std::string(command) +
               "` is not managed"};
  return value;
}

// Works like `state`, but with its own message, since no state name goes into the text.
Result<std::shared_ptr<ShortcutLayer>> shortcut_layer(const CommandContext& c,
                                                      std::string_view command) {
  std::shared_ptr<ShortcutLayer> layer = c.shortcut_layer ? c.shortcut_layer() : nullptr;
  if (!layer) return Err{"command `" + std::string(command) + "` finds no global shortcut layer"};
  return layer;
}

// Turns a Status into a command answer: an error passes through unchanged, and success becomes
// JSON null.
Result<Json> unit(const Status& s) {
  if (!s) return Err{s.error()};
  return Json(nullptr);
}

// Each case reads its states and arguments in the listed order and stops at the first that fails,
// so a call to stop_sound lacking both the engine and instanceId reports only the engine. Awaiting
// commands fall to the default error.
Result<Json> run_immediate(Command command, std::string_view name, const Json& args,
                           const CommandContext& c) {
  switch (command) {
    case Command::GetInputDevices:
      return Json(get_input_devices());
    case Command::StopSound: {
      TRY_READ(engine, state(c.engine, "engine", name));
      TRY_READ(mixer, state(c.mixer, "mixer", name));
      TRY_READ(instance_id, args::read_string(args, "instanceId", name));
      return unit(stop_sound(*engine, *mixer, std::move(instance_id)));
    }
    case Command::StopAll: {
      TRY_READ(engine, state(c.engine, "engine", name));
      TRY_READ(mixer, state(c.mixer, "mixer", name));
      return unit(stop_all(*engine, *mixer));
    }
    case Command::SetSoundVolume: {
      TRY_READ(engine, state(c.engine, "engine", name));
      TRY_READ(instance_id, args::read_string(args, "instanceId", name));
      TRY_READ(volume, args::read_f32(args, "volume", name));
      return unit(set_sound_volume(*engine, std::move(instance_id), volume));
    }
    case Command::SetMasterVolume: {
      TRY_READ(engine, state(c.engine, "engine", name));
      TRY_READ(volume, args::read_f32(args, "volume", name));
      return unit(set_master_volume(*engine, volume));
    }
    case Command::SetMicGain: {
      TRY_READ(mixer, state(c.mixer, "mixer", name));
      TRY_READ(gain, args::read_f32(args, "gain", name));
      return unit(set_mic_gain(*mixer, gain));
    }
    case Command::RegisterHotkeyCmd: {
      TRY_READ(layer, shortcut_layer(c, name));
      TRY_READ(hotkeys, state(c.hotkeys, "hotkeys", name));
      TRY_READ(shortcut, args::read_string(args, "shortcut", name));
      TRY_READ(sound_id, args::read_string(args, "soundId", name));
      return unit(register_hotkey_cmd(*layer, *hotkeys, shortcut, std::move(sound_id)));
    }
    case Command::UnregisterHotkeyCmd: {
      TRY_READ(layer, shortcut_layer(c, name));
      TRY_READ(hotkeys, state(c.hotkeys, "hotkeys", name));
      TRY_READ(shortcut, args::read_string(args, "shortcut", name));
      return unit(unregister_hotkey_cmd(*layer, *hotkeys, shortcut));
    }
    default:
      return Err{"command `" + std::string(name) + "` is not an immediate command"};
  }
}

// Reads the parameters and starts the body, which calls `done` once. A parameter that cannot be
// read comes back as the error, and `done` has not been called.
Status start_awaiting(Command command, std::string_view name, const Json& args,
                      const CommandContext& c, Done done) {
  // The cases hand `done` on only after every read has succeeded.
  switch (command) {
    case Command::GetOutputDevices: {
      TRY_READ(engine, state(c.engine, "engine", name));
      get_output_devices(*engine, std::move(done));
      return ok();
    }
    case Command::PlaySound: {
      TRY_READ(engine, state(c.engine, "engine", name));
      TRY_READ(mixer, state(c.mixer, "mixer", name));
      TRY_READ(path, args::read_string(args, "path", name));
      TRY_READ(volume, args::read_f32(args, "volume", name));
      TRY_READ(primary_device, args::read_optional_string(args, "primaryDevice", name));
      TRY_READ(mix_enabled, args::read_bool(args, "mixEnabled", name));
      // Unlike the other cases, which pass a reference, the mixer's shared_ptr itself is moved
      // into play_sound, along with c.spawn.
      play_sound(*engine, std::move(mixer),
                 PlaySoundArgs{std::move(path), volume, std::move(primary_device), mix_enabled},
                 c.spawn, std::move(done));
      return ok();
    }
    case Command::PlayTestSound: {
      TRY_READ(engine, state(c.engine, "engine", name));
      TRY_READ(device, args::read_optional_string(args, "device", name));
      play_test_sound(*engine, std::move(device), std::move(done));
      return ok();
    }
    case Command::ConfigureMixer: {
      TRY_READ(mixer, state(c.mixer, "mixer", name));
      TRY_READ(mic_device, args::read_optional_string(args, "micDevice", name));
      TRY_READ(virtual_device, args::read_optional_string(args, "virtualDevice", name));
      configure_mixer(*mixer, std::move(mic_device), std::move(virtual_device), std::move(done));
      return ok();
    }
    case Command::PlayTestSoundMixed: {
      TRY_READ(mixer, state(c.mixer, "mixer", name));
      play_test_sound_mixed(*mixer, std::move(done));
      return ok();
    }
    default:
      return Err{"command `" + std::string(name) + "` is not an awaiting command"};
  }
}

#undef TRY_READ

}  // namespace

// For "stop_sound" (10 bytes), case 10 fails on "play_sound" and matches the second test. A 9-byte
// name, or any other length not listed, returns nullopt without comparing a byte.
std::optional<Command> match_command(std::string_view name) {
  // One branch on the length, then at most two comparisons of that many bytes.
  switch (name.size()) {
    case 8:
      if (name == "stop_all") return Command::StopAll;
      break;
    case 10:
      if (name == "play_sound") return Command::PlaySound;
      if (name == "stop_sound") return Command::StopSound;
      break;
    case 12:
      if (name == "set_mic_gain") return Command::SetMicGain;
      break;
    case 15:
      if (name == "play_test_sound") return Command::PlayTestSound;
      if (name == "configure_mixer") return Command::ConfigureMixer;
      break;
    case 16:
      if (name == "set_sound_volume") return Command::SetSoundVolume;
      break;
    case 17:
      if (name == "get_input_devices") return Command::GetInputDevices;
      if (name == "set_master_volume") return Command::SetMasterVolume;
      break;
    case 18:
      if (name == "get_output_devices") return Command::GetOutputDevices;
      break;
    case 19:
      if (name == "register_hotkey_cmd") return Command::RegisterHotkeyCmd;
      break;
    case 21:
      if (name == "play_test_sound_mixed") return Command::PlayTestSoundMixed;
      if (name == "unregister_hotkey_cmd") return Command::UnregisterHotkeyCmd;
      break;
    default:
      break;
  }
  return std::nullopt;
}

// The five commands whose bodies answer through Done. This list must agree with start_awaiting's
// cases: a command listed here but missing there gets the "not an awaiting command" error, and one
// missing here reaches run_immediate's default.
bool is_awaiting(Command c) {
  switch (c) {
    case Command::GetOutputDevices:
    case Command::PlaySound:
    case Command::PlayTestSound:
    case Command::ConfigureMixer:
    case Command::PlayTestSoundMixed:
      return true;
    default:
      return false;
  }
}

bool dispatch(framework::Invoke& call, const CommandContext& context) {
  std::optional<Command> command = match_command(call.name);
  // A name that does not match returns before anything is moved out of `call`, so the call stays
  // whole for another handler.
  if (!command) return false;

  if (!is_awaiting(*command)) {
    // Immediate commands are answered on the calling thread, before dispatch returns.
    call.responder.answer(run_immediate(*command, call.name, call.args, context));
    return true;
  }

  // The task owns the whole call; std::function wants a copyable callable, hence the shared_ptr.
  auto moved = std::make_shared<framework::Invoke>(std::move(call));
  // The context is captured by value, so its getters and spawn stay alive in the task after the
  // caller's context is gone.
  context.spawn([command = *command, moved, context] {
    // The responder is moved out once more and shared, so that the copyable Done can hold it;
    // every copy of `done` answers through this one responder.
    auto responder = std::make_shared<framework::Responder>(std::move(moved->responder));
    Done done = [responder](Result<Json> answer) { responder->answer(std::move(answer)); };
    Status started = start_awaiting(command, moved->name, moved->args, context, done);
    // A failed start means `done` was never called, so the read error is answered here, and the
    // call still gets exactly one answer.
    if (!started) done(Err{started.error()});
  });
  return true;
}

}  // namespace brimtala
