#include "main/commands.h"

#include <utility>

#include "platform/audio/device.h"
#include "platform/os/error.h"
#include "platform/sync/oneshot.h"

namespace brimtala {
namespace {

// Posts the request that `build` makes around a new reply sender; once it is sent, `k` gets the
// worker's answer (or "channel closed") on the answering thread. A failed send hands back the
// channel's error and `k` is never called.
template <class Reply, class Tx, class Build>
Status post(const Tx& tx, Build build, std::function<void(Result<Reply>)> k) {
  auto [reply, answer] = sync::oneshot<Reply>();
  Status sent = tx.send(build(std::move(reply)));
  if (!sent) return sent;
  std::move(answer).then(std::move(k));
  return ok();
}

Result<Json> unit_answer(const Result<Status>& answer) {
  if (!answer) return Err{answer.error()};
  if (!answer.value()) return Err{answer.value().error()};
  return Json(nullptr);
}

// Posts a request answered by a Status and answers null or the error text.
template <class Tx, class Build>
void exchange_unit(const Tx& tx, Build build, Done done) {
  Status sent = post<Status>(tx, std::move(build),
                             [done](Result<Status> answer) { done(unit_answer(answer)); });
  if (!sent) done(Err{sent.error()});
}

void mix_then_answer(const MixerSender& mixer, const std::string& path, float volume,
                     std::string instance_id, Done done) {
  Status sent = post<Status>(
      mixer.tx,
      [&](sync::ReplySender<Status> reply) {
        return MixerCommand(mixer::PlayMixed{path, volume, std::move(reply)});
      },
      [instance_id, done](Result<Status> answer) {
        // A lost answer is not reported; only the mixer's own error text is.
        if (answer && !answer.value())
          os::write_error_line(kMixFailedPrefix + answer.value().error());
        done(Json(instance_id));
      });
  if (!sent) done(Json(std::move(instance_id)));
}

}  // namespace

Status stop_all(const EngineSender& engine, const MixerSender& mixer) {
  (void)mixer.tx.send(mixer::StopMixed{});
  return engine.tx.send(engine::StopAll{});
}

Status stop_sound(const EngineSender& engine, const MixerSender& mixer, std::string instance_id) {
  // The mixer has one current clip and no instance ids: any stop ends it.
  (void)mixer.tx.send(mixer::StopMixed{});
  return engine.tx.send(engine::Stop{std::move(instance_id)});
}

Status set_sound_volume(const EngineSender& engine, std::string instance_id, float volume) {
  return engine.tx.send(engine::SetVolume{std::move(instance_id), volume});
}

Status set_master_volume(const EngineSender& engine, float volume) {
  return engine.tx.send(engine::SetMaster{volume});
}

Status set_mic_gain(const MixerSender& mixer, float gain) {
  return mixer.tx.send(mixer::SetMicGain{gain});
}

std::vector<std::string> get_input_devices() {
  return audio::device_names(audio::Direction::Input);
}

void get_output_devices(const EngineSender& engine, Done done) {
  using Names = std::vector<std::string>;
  Status sent = post<Names>(
      engine.tx,
      [](sync::ReplySender<Names> reply) {
        return EngineCommand(engine::GetOutputDevices{std::move(reply)});
      },
      [done](Result<Names> answer) {
        if (!answer) return done(Err{answer.error()});
        done(Json(answer.value()));
      });
  if (!sent) done(Err{sent.error()});
}

void play_sound(const EngineSender& engine, std::shared_ptr<const MixerSender> mixer,
                PlaySoundArgs args, Spawn spawn, Done done) {
  using Id = Result<std::string>;
  // The engine cuts its sound off before it opens the new one (or fails to), and the page drops
  // the old one's chip: the chat must not go on hearing it.
  (void)mixer->tx.send(mixer::StopMixed{});
  Status sent = post<Id>(
      engine.tx,
      [&](sync::ReplySender<Id> reply) {
        return EngineCommand(
            engine::Play{args.path, args.primary_device, args.volume, std::move(reply)});
      },
      // Weak: this runs on the engine thread, which must never hold the last of the workers'
      // senders, since their release waits for that thread.
      [weak_mixer = std::weak_ptr<const MixerSender>(mixer), path = args.path, volume = args.volume,
       mix = args.mix_enabled, spawn, done](Result<Id> answer) {
        if (!answer) return done(Err{answer.error()});
        if (!answer.value()) return done(Err{answer.value().error()});
        std::string id = answer.value().value();
        if (!mix) return done(Json(id));
        // The mixer's part belongs on the task runtime.
        spawn([weak_mixer, path, volume, id, done] {
          auto mixer = weak_mixer.lock();
          if (!mixer) return done(Json(id));  // the application is ending
          mix_then_answer(*mixer, path, volume, id, done);
        });
      });
  if (!sent) done(Err{sent.error()});
}

void play_test_sound(const EngineSender& engine, std::optional<std::string> device, Done done) {
  exchange_unit(
      engine.tx,
      [&](sync::ReplySender<Status> reply) {
        return EngineCommand(engine::PlayTest{std::move(device), std::move(reply)});
      },
      std::move(done));
}

void configure_mixer(const MixerSender& mixer, std::optional<std::string> mic_device,
                     std::optional<std::string> virtual_device, Done done) {
  exchange_unit(
      mixer.tx,
      [&](sync::ReplySender<Status> reply) {
        return MixerCommand(
            mixer::Configure{std::move(mic_device), std::move(virtual_device), std::move(reply)});
      },
      std::move(done));
}

void play_test_sound_mixed(const MixerSender& mixer, Done done) {
  exchange_unit(
      mixer.tx,
      [](sync::ReplySender<Status> reply) {
        return MixerCommand(mixer::PlayTestMixed{std::move(reply)});
      },
      std::move(done));
}

}  // namespace brimtala
