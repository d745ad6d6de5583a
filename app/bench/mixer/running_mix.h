// The mixer on a thread of its own, as the program runs it, for the benchmarks on both systems.
// Threads: the owner's; shared() may be read from any thread under its mutex.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "mixer/streams.h"
#include "platform/sync/channel.h"
#include "platform/sync/oneshot.h"

namespace brimtala::bench {

class RunningMix {
 public:
  RunningMix() : shared_(std::make_shared<mixer::MixerShared>()) {
    auto [tx, rx] = sync::channel<MixerCommand>();
    tx_.emplace(std::move(tx));
    thread_ = std::thread(mixer::run_mixer, std::move(rx), shared_);
  }
  // Closes the channel, which ends the mixer thread, and waits for it.
  ~RunningMix() {
    tx_.reset();
    thread_.join();
  }
  RunningMix(const RunningMix&) = delete;
  RunningMix& operator=(const RunningMix&) = delete;

  // A command that answers with a Status, sent and waited for.
  Status ask(const std::function<MixerCommand(sync::ReplySender<Status>)>& make) {
    auto [reply, answer] = sync::oneshot<Status>();
    (void)tx_->send(make(std::move(reply)));
    return std::move(answer).recv().value();
  }
  Status configure(std::optional<std::string> mic, std::optional<std::string> cable) {
    return ask([&](sync::ReplySender<Status> r) {
      return MixerCommand{mixer::Configure{std::move(mic), std::move(cable), std::move(r)}};
    });
  }
  void send(MixerCommand c) { (void)tx_->send(std::move(c)); }

  mixer::MixerShared& shared() { return *shared_; }
  // The microphone queue's counters as they are now.
  mixer::MicDelay mic_delay() {
    std::lock_guard lock(shared_->mutex);
    return shared_->mic_delay;
  }

 private:
  std::shared_ptr<mixer::MixerShared> shared_;
  std::optional<sync::Sender<MixerCommand>> tx_;
  std::thread thread_;
};

}  // namespace brimtala::bench
