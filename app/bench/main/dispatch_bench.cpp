// What the dispatcher adds to a click: name matching, argument reading and the send of an
// immediate command, and the round trip of an awaiting command through the framework's task pool
// and a worker that answers at once. No audio: the workers here only answer.
#include <benchmark/benchmark.h>

#include <future>
#include <string>
#include <thread>
#include <variant>

#include "main/dispatcher.h"
#include "platform/framework/tasks.h"

namespace brimtala {
namespace {

// Each iteration looks up the next of five names in turn (i++ % 5 runs 0, 1, 2, 3, 4, 0, ...), so
// the time is averaged over names that differ in form and case; DoNotOptimize keeps the result
// from being dropped.
void BM_MatchCommand(benchmark::State& state) {
  const std::string names[] = {"stop_all", "play_sound", "unregister_hotkey_cmd", "Stop_all",
                               "plugin:store|load"};
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(match_command(names[i++ % 5]));
}
BENCHMARK(BM_MatchCommand);

// An engine that answers every request at once, on its own thread.
struct InstantEngine {
  // The thread drains the channel: GetOutputDevices is answered with two fixed names and Play with
  // a fixed id string, while any other command is received and left unanswered.
  InstantEngine() {
    auto [tx, rx] = sync::channel<EngineCommand>();
    sender = std::make_shared<EngineSender>(EngineSender{std::move(tx)});
    thread = std::thread([rx = std::move(rx)]() mutable {
      while (auto r = rx.recv()) {
        if (auto* g = std::get_if<engine::GetOutputDevices>(&*r))
          g->reply.send({"Speakers", "Headphones"});
        else if (auto* p = std::get_if<engine::Play>(&*r))
          p->reply.send(std::string("00000000-0000-4000-8000-000000000000"));
      }
    });
  }
  // The sender is reset before the join because the thread's loop only ends when recv() yields
  // nothing.
  ~InstantEngine() {
    sender.reset();
    thread.join();
  }
  std::shared_ptr<EngineSender> sender;
  std::thread thread;
};

// The engine lambda holds `e` by reference, so the context must not outlive the engine. Hotkeys
// and the shortcut layer come back empty, and spawned tasks go to the framework's pool.
CommandContext context_for(InstantEngine& e, std::shared_ptr<MixerSender> mixer) {
  return CommandContext{
      .engine = [&e] { return e.sender; },
      .mixer = [mixer] { return mixer; },
      .hotkeys = [] { return std::shared_ptr<HotkeyMap>(); },
      .shortcut_layer = [] { return std::shared_ptr<ShortcutLayer>(); },
      .spawn = [](std::function<void()> t) { framework::spawn_task(std::move(t)); },
  };
}

// There is no mixer here. `answered` is only passed to DoNotOptimize, so the loop neither waits
// for the reply nor checks it.
void BM_ImmediateSetMasterVolume(benchmark::State& state) {
  InstantEngine engine;
  CommandContext ctx = context_for(engine, nullptr);
  for (auto _ : state) {
    bool answered = false;
    framework::Invoke call{"set_master_volume",
                           {{"volume", 0.5}},
                           framework::Responder([&](Result<Json> r) { answered = r.ok(); }),
                           "main",
                           true};
    dispatch(call, ctx);
    benchmark::DoNotOptimize(answered);
  }
}
BENCHMARK(BM_ImmediateSetMasterVolume);

// Each iteration blocks on a fresh promise that the responder fulfils, so the timing covers the
// whole trip through the task pool and the InstantEngine thread. A failed reply marks the run with
// SkipWithError. The mixer's receiver is kept but never read, so anything sent to it only queues.
void round_trip(benchmark::State& state, const std::string& name, const Json& args) {
  InstantEngine engine;
  auto [mixer_tx, mixer_rx] = sync::channel<MixerCommand>();
  auto mixer = std::make_shared<MixerSender>(MixerSender{std::move(mixer_tx)});
  CommandContext ctx = context_for(engine, mixer);
  for (auto _ : state) {
    std::promise<bool> done;
    framework::Invoke call{name, args,
                           framework::Responder([&](Result<Json> r) { done.set_value(r.ok()); }),
                           "main", true};
    dispatch(call, ctx);
    if (!done.get_future().get()) state.SkipWithError("the command failed");
  }
}

void BM_AwaitingGetOutputDevices(benchmark::State& state) {
  round_trip(state, "get_output_devices", Json::object());
}
// Real time is used because the work runs on other threads, and the CPU time of the benchmark
// thread alone would leave it out.
BENCHMARK(BM_AwaitingGetOutputDevices)->UseRealTime();

void BM_AwaitingPlaySoundWithoutMix(benchmark::State& state) {
  round_trip(
      state, "play_sound",
      {{"path", "/s/a.mp3"}, {"volume", 1}, {"primaryDevice", nullptr}, {"mixEnabled", false}});
}
BENCHMARK(BM_AwaitingPlaySoundWithoutMix)->UseRealTime();

}  // namespace
}  // namespace brimtala

BENCHMARK_MAIN();
