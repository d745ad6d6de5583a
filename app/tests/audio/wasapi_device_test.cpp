// The device layer over WASAPI against the test desktop's sound server, through Wine's PulseAudio
// driver: the listing, the defaults, the device queries and real streams.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/device.h"
#include "platform/audio/wasapi/internal.h"
#include "support/eventually.h"

namespace brimtala::audio {
namespace {

using namespace std::chrono_literals;

std::vector<Device> listed() {
  auto all = list_devices();
  EXPECT_TRUE(all.ok()) << all.error();
  return all.ok() ? all.value() : std::vector<Device>{};
}

std::vector<std::string> names(const std::vector<Device>& devices, Direction dir) {
  std::vector<std::string> out;
  for (const Device& d : devices)
    if (d.supports(dir)) out.push_back(d.name().value());
  return out;
}

Device named(std::string_view name, Direction dir) {
  auto d = find_device(name, dir);
  EXPECT_TRUE(d.ok() && d.value()) << name;
  return d.ok() && d.value() ? *d.value() : Device();
}

TEST(WasapiListing, RenderEndpointsThenCaptureEndpointsByFriendlyName) {
  const auto all = listed();
  // Every render endpoint comes before every capture endpoint.
  auto first_capture =
      std::find_if(all.begin(), all.end(), [](const Device& d) { return d.supports_input(); });
  EXPECT_TRUE(std::all_of(first_capture, all.end(), [](const Device& d) {
    return d.supports_input() && !d.supports_output();
  }));
  auto render = names(all, Direction::Output);
  std::sort(render.begin(), render.end());
  // The desktop's sinks by their descriptions, two of them "CABLE Input", and Wine's own endpoint
  // that follows the server's default; on PulseAudio also the sink that feeds the microphone
  // (scripts/test-desktop, BRIMTALA_DESKTOP_MIC=feed).
  std::vector<std::string> expected = {"CABLE Input", "CABLE Input", "Headphones",
                                       "PulseAudio",  "Speakers",    "Studio S32"};
  const char* mic = std::getenv("BRIMTALA_DESKTOP_MIC");
  const char* server = std::getenv("BRIMTALA_SOUND_SERVER");
  if (mic && std::string(mic) == "feed" && !(server && std::string(server) == "pipewire"))
    expected.push_back("Microphone feed");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(render, expected);
  EXPECT_FALSE(names(all, Direction::Input).empty());
  EXPECT_EQ(device_names(Direction::Output).size(), render.size());
}

TEST(WasapiListing, EndpointsAreTellApartByIdNotByName) {
  const auto all = listed();
  std::vector<Device> cables;
  for (const Device& d : all)
    if (d.supports_output() && d.name().value() == "CABLE Input") cables.push_back(d);
  ASSERT_EQ(cables.size(), 2u);
  EXPECT_FALSE(cables[0].same_endpoint(cables[1]));
  EXPECT_TRUE(cables[0].same_endpoint(
      listed()[std::find_if(all.begin(), all.end(),
                            [&](const Device& d) { return d.same_endpoint(cables[0]); }) -
               all.begin()]));
  // The lookup by name gives the first of the two.
  EXPECT_TRUE(named("CABLE Input", Direction::Output).same_endpoint(cables[0]));
  EXPECT_FALSE(find_device("CABLE Input", Direction::Input).value().has_value());
  EXPECT_FALSE(find_device("cable input", Direction::Output).value().has_value());
}

TEST(WasapiListing, TheDefaultOutputIsOneOfTheListed) {
  auto d = default_output_device();
  ASSERT_TRUE(d.ok()) << d.error();
  ASSERT_TRUE(d.value().has_value());
  const auto all = listed();
  EXPECT_EQ(std::count_if(all.begin(), all.end(),
                          [&](const Device& x) { return x.same_endpoint(*d.value()); }),
            1);
  EXPECT_TRUE(d.value()->supports_output());
}

TEST(WasapiDevice, DefaultConfigIsTheSharedModeMixFormat) {
  struct Case {
    const char* name;
    StreamConfig config;
  } cases[] = {
      {"Speakers", {2, 48000, SampleFormat::F32}},
      {"Headphones", {2, 44100, SampleFormat::F32}},
  };
  for (const auto& c : cases) {
    const Device d = named(c.name, Direction::Output);
    auto config = d.default_output_config();
    ASSERT_TRUE(config.ok()) << c.name << ": " << config.error();
    EXPECT_EQ(config.value(), c.config) << c.name;
    auto others = d.supported_output_configs();
    ASSERT_TRUE(others.ok()) << others.error();
    EXPECT_EQ(others.value(),
              (std::vector<StreamConfig>{{2, c.config.sample_rate, SampleFormat::F32},
                                         {2, c.config.sample_rate, SampleFormat::I16},
                                         {2, c.config.sample_rate, SampleFormat::U16}}));
  }
}

TEST(WasapiDevice, WrongDirectionsAndBadRequestsAreRefused) {
  const Device out = named("Headphones", Direction::Output);
  Device in;
  for (const Device& d : listed())
    if (d.supports_input()) in = d;
  ASSERT_TRUE(in.info());
  EXPECT_EQ(out.default_input_config().error(), text::kStreamTypeNotSupported);
  EXPECT_EQ(in.default_output_config().error(), text::kStreamTypeNotSupported);
  EXPECT_TRUE(in.supported_output_configs().value().empty());
  EXPECT_EQ(Device().name().error(), text::kDeviceGone);

  auto data = [](std::span<float> s) { std::fill(s.begin(), s.end(), 0.0f); };
  auto on_error = [](const std::string&) {};
  struct Case {
    const char* what;
    Result<Stream> built;
    const char* error;
  } cases[] = {
      {"output on a capture endpoint",
       build_output_stream(in, {}, std::function<void(std::span<float>)>(data), on_error),
       text::kInvalidArgument},
      {"input on a render endpoint",
       build_input_stream(
           out, {}, std::function<void(std::span<const float>)>([](std::span<const float>) {}),
           on_error),
       text::kInvalidArgument},
      {"no data callback",
       build_output_stream(out, {}, std::function<void(std::span<float>)>(), on_error),
       text::kInvalidArgument},
      {"no channels",
       build_output_stream(out, {0, 48000}, std::function<void(std::span<float>)>(data), on_error),
       text::kConfigNotSupported},
      {"no device",
       build_output_stream(Device(), {}, std::function<void(std::span<float>)>(data), on_error),
       text::kDeviceGone},
  };
  for (auto& c : cases) {
    ASSERT_FALSE(c.built.ok()) << c.what;
    EXPECT_EQ(c.built.error(), c.error) << c.what;
  }
}

// Counts what the device thread asks for, until `frames` have been asked.
struct Pull {
  std::atomic<size_t> frames{0};
  std::atomic<int> threads{0};
  std::atomic<bool> closed{false};
  std::atomic<int> after_close{0};
  DWORD caller = ::GetCurrentThreadId();
  std::promise<void> enough;
  std::atomic<bool> told{false};
  size_t want = 0;
  uint16_t channels = 2;
  void on_data(size_t samples) {
    if (closed) ++after_close;
    if (::GetCurrentThreadId() == caller) ++threads;
    const size_t total = frames += samples / channels;
    if (total >= want && !told.exchange(true)) enough.set_value();
  }
};

TEST(WasapiStream, EachCallbackFormatPlaysOnItsOwnDeviceThreadUntilClosed) {
  const Device d = named("Headphones", Direction::Output);
  for (SampleFormat f : {SampleFormat::F32, SampleFormat::I16, SampleFormat::U16}) {
    Pull pull;
    pull.want = 44100 / 2;  // half a second of the device's own rate
    std::atomic<int> errors{0};
    auto cb = output_callback(f, [&](auto span) {
      using T = typename decltype(span)::element_type;
      std::fill(span.begin(), span.end(), std::is_same_v<T, uint16_t> ? T(0x8000) : T(0));
      pull.on_data(span.size());
    });
    auto s = build_output_stream(d, {2, 44100, 20}, std::move(*cb),
                                 [&](const std::string&) { ++errors; });
    ASSERT_TRUE(s.ok()) << s.error();
    ASSERT_TRUE(s.value().play().ok());
    ASSERT_EQ(pull.enough.get_future().wait_for(30s), std::future_status::ready)
        << "format " << int(f);
    auto latency = s.value().latency_us();
    ASSERT_TRUE(latency.ok()) << latency.error();
    EXPECT_GT(latency.value(), 0u);
    s.value().close();
    pull.closed = true;
    EXPECT_EQ(pull.threads.load(), 0) << "a callback ran on the caller's thread";
    EXPECT_EQ(errors.load(), 0);
    EXPECT_EQ(pull.after_close.load(), 0);
  }
}

// The mix pauses its stream from a data callback, and a decoding thread may resume it while that
// callback still runs (the mix's pause flag is already up): the resume has to come after the
// pause, as the PulseAudio stream's loop lock makes it, or the stream stays paused for good. The
// callback gives the resume a second to return before it pauses; it must not return in between.
TEST(WasapiStream, AResumeAskedWhileTheCallbackPausesComesAfterThePause) {
  const Device d = named("Headphones", Direction::Output);
  std::atomic<size_t> calls{0};
  std::atomic<bool> armed{false};
  std::promise<void> asked;
  std::mutex mu;
  std::condition_variable cv;
  bool resumed = false;              // mu
  bool resumed_in_callback = false;  // device thread
  std::optional<Stream> stream;
  auto s = build_output_stream(
      d, {2, 48000, 20}, std::function<void(std::span<float>)>([&](std::span<float> out) {
        std::fill(out.begin(), out.end(), 0.0f);
        ++calls;
        if (!armed.exchange(false)) return;
        asked.set_value();
        std::unique_lock lock(mu);
        resumed_in_callback = cv.wait_for(lock, 1s, [&] { return resumed; });
        stream->pause();
      }),
      [](const std::string&) {});
  ASSERT_TRUE(s.ok()) << s.error();
  stream.emplace(std::move(s).value());
  ASSERT_TRUE(stream->play().ok());
  std::thread resumer([&, ask = asked.get_future()] {
    ask.wait();
    stream->resume();
    std::lock_guard lock(mu);
    resumed = true;
    cv.notify_one();
  });
  armed = true;
  resumer.join();
  EXPECT_FALSE(resumed_in_callback) << "the resume returned before the running callback ended";
  // Still running: it keeps asking for data, many periods on.
  const size_t then = calls.load();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (calls.load() < then + 50 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_GE(calls.load(), then + 50) << "the stream stayed paused after the resume";
  stream->close();
}

}  // namespace
}  // namespace brimtala::audio

namespace brimtala::audio {
namespace {

// A paused stream holds no client, so only the system's endpoint notifications can tell it that
// its endpoint went. Wine registers the notification client but never calls it: here it is called
// as the system calls it, from a thread of its own, for the stream's own endpoint and for others.
TEST(WasapiStream, APausedStreamEndsWithTheDeviceGoneTextWhenItsEndpointGoes) {
  const Device d = named("Headphones", Direction::Output);
  const Device other = named("Studio S32", Direction::Output);
  const std::wstring own = d.info()->id, others = other.info()->id;
  struct Case {
    const char* what;
    std::function<void(wasapi::EndpointWatch&)> notify;
    bool ends;
  } cases[] = {
      {"removed", [&](auto& w) { w.OnDeviceRemoved(own.c_str()); }, true},
      {"unplugged", [&](auto& w) { w.OnDeviceStateChanged(own.c_str(), DEVICE_STATE_UNPLUGGED); },
       true},
      {"disabled", [&](auto& w) { w.OnDeviceStateChanged(own.c_str(), DEVICE_STATE_DISABLED); },
       true},
      {"not present",
       [&](auto& w) { w.OnDeviceStateChanged(own.c_str(), DEVICE_STATE_NOTPRESENT); }, true},
      {"another endpoint removed", [&](auto& w) { w.OnDeviceRemoved(others.c_str()); }, false},
      {"active again", [&](auto& w) { w.OnDeviceStateChanged(own.c_str(), DEVICE_STATE_ACTIVE); },
       false},
  };
  for (const auto& c : cases) {
    std::atomic<size_t> frames{0};
    std::mutex mu;
    std::vector<std::string> errors;
    std::promise<void> ended;
    auto s = build_output_stream(d, {2, 44100, 20},
                                 std::function<void(std::span<float>)>([&](std::span<float> out) {
                                   std::fill(out.begin(), out.end(), 0.0f);
                                   frames += out.size() / 2;
                                 }),
                                 [&](const std::string& e) {
                                   std::lock_guard lock(mu);
                                   errors.push_back(e);
                                   if (errors.size() == 1) ended.set_value();
                                 });
    ASSERT_TRUE(s.ok()) << s.error();
    ASSERT_TRUE(s.value().play().ok()) << c.what;
    ASSERT_TRUE(test::eventually([&] { return frames.load() > 0; })) << c.what;
    s.value().pause();
    // No estimate once the pause has given the client up.
    ASSERT_TRUE(test::eventually([&] { return !s.value().latency_us().ok(); })) << c.what;
    std::thread([&] { c.notify(wasapi::EndpointWatch::get()); }).join();
    if (c.ends) {
      ASSERT_EQ(ended.get_future().wait_for(10s), std::future_status::ready) << c.what;
    } else {
      // Still alive: a resume plays again.
      const size_t before = frames.load();
      s.value().resume();
      EXPECT_TRUE(test::eventually([&] { return frames.load() > before; })) << c.what;
    }
    s.value().close();
    std::lock_guard lock(mu);
    if (c.ends) {
      EXPECT_EQ(errors, (std::vector<std::string>{text::kDeviceGone})) << c.what;
    } else {
      EXPECT_TRUE(errors.empty()) << c.what << ": " << errors.front();
    }
  }
}

// Runs a command of the machine Wine runs on (a Unix program) and waits for it to end.
void run_unix(const std::wstring& shell_command) {
  std::wstring line = L"/bin/sh -c \"" + shell_command + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(::CreateProcessW(L"Z:\\bin\\sh", line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &si, &pi))
      << ::GetLastError();
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
}

// Each capture format reads the same tone: the integer formats come through the layer's own
// conversion, U16 through its scratch buffer.
TEST(WasapiStream, AToneRenderedToASinkComesBackFromItsMonitorInEachCaptureFormat) {
  const Device out = named("Headphones", Direction::Output);
  const Device monitor = named("Monitor of Headphones", Direction::Input);
  constexpr uint32_t kRate = 44100;
  constexpr double kHz = 1000, kLevel = 0.5;
  for (SampleFormat f : {SampleFormat::F32, SampleFormat::I16, SampleFormat::U16}) {
    double phase = 0;
    auto tone = [&](std::span<float> s) {
      for (size_t i = 0; i < s.size(); i += 2) {
        s[i] = s[i + 1] = float(kLevel * std::sin(phase));
        phase += 2 * std::numbers::pi * kHz / kRate;
      }
    };
    // A quarter of a second of sound, once it has started to arrive.
    std::vector<float> heard;
    std::promise<void> full;
    bool done = false;
    auto listen = input_callback(f, [&](auto s) {
      using T = typename decltype(s)::element_type;
      auto value = [](T x) {
        if constexpr (std::is_same_v<std::remove_const_t<T>, float>)
          return x;
        else if constexpr (std::is_same_v<std::remove_const_t<T>, int16_t>)
          return float(x) / 32768;
        else
          return float(int(x) - 32768) / 32768;
      };
      if (done) return;
      if (heard.empty() &&
          std::none_of(s.begin(), s.end(), [&](T x) { return std::fabs(value(x)) > 0.1f; }))
        return;
      for (size_t i = 0; i < s.size(); i += 2) heard.push_back(value(s[i]));
      if (heard.size() >= kRate / 4) {
        done = true;
        full.set_value();
      }
    });
    std::atomic<int> errors{0};
    auto on_error = [&](const std::string&) { ++errors; };
    auto rec = build_input_stream(monitor, {2, kRate, 20}, std::move(*listen), on_error);
    ASSERT_TRUE(rec.ok()) << rec.error();
    auto play = build_output_stream(out, {2, kRate, 20},
                                    std::function<void(std::span<float>)>(tone), on_error);
    ASSERT_TRUE(play.ok()) << play.error();
    ASSERT_TRUE(rec.value().play().ok());
    ASSERT_TRUE(play.value().play().ok());
    ASSERT_EQ(full.get_future().wait_for(30s), std::future_status::ready) << "format " << int(f);
    play.value().close();
    rec.value().close();
    EXPECT_EQ(errors.load(), 0);

    // Level and pitch of what came back; the first few samples may still rise. The pitch is the
    // median period, since Wine's driver may leave a gap under load.
    const std::span<const float> steady(heard.data() + 1000, heard.size() - 1000);
    float peak = 0;
    std::vector<double> rises, periods;
    for (size_t i = 1; i < steady.size(); ++i) {
      peak = std::max(peak, std::fabs(steady[i]));
      if (steady[i - 1] < 0 && steady[i] >= 0)
        rises.push_back(double(i - 1) + steady[i - 1] / (steady[i - 1] - steady[i]));
    }
    for (size_t i = 1; i < rises.size(); ++i) periods.push_back(rises[i] - rises[i - 1]);
    ASSERT_GT(periods.size(), 100u);
    std::nth_element(periods.begin(), periods.begin() + periods.size() / 2, periods.end());
    EXPECT_NEAR(peak, kLevel, 0.02) << "format " << int(f);
    EXPECT_NEAR(kRate / periods[periods.size() / 2], kHz, 5) << "format " << int(f);
  }
}

// A running stream that gives silence keeps only a short lead queued; a sound started then is
// written as soon as it starts, and must still be heard whole, from its first sample, behind the
// one before it. Square waves of two levels tell the sounds apart and every sample of them apart
// from silence; a gap Wine's driver leaves under load delays samples but loses none.
TEST(WasapiStream, ASoundStartedOnARunningStreamIsHeardWholeBehindTheOneBefore) {
  const Device out = named("Headphones", Direction::Output);
  const Device monitor = named("Monitor of Headphones", Direction::Input);
  constexpr uint32_t kRate = 44100;
  constexpr size_t kFirst = kRate / 20, kSecond = kRate / 10;  // frames of each sound
  constexpr float kFirstLevel = 0.25f, kSecondLevel = 0.5f;
  // Device thread: the sound playing (0: none), and how far into it.
  std::atomic<int> sound{0};
  size_t at = 0;
  auto play = [&](std::span<float> s) {
    for (size_t i = 0; i < s.size(); i += 2) {
      const int now = sound.load(std::memory_order_acquire);
      const size_t length = now == 1 ? kFirst : kSecond;
      float v = 0;
      if (now != 0) {
        const float level = now == 1 ? kFirstLevel : kSecondLevel;
        v = (at / 50) % 2 == 0 ? level : -level;  // starts high
        if (++at == length) {
          at = 0;
          int expected = now;
          sound.compare_exchange_strong(expected, 0);
        }
      }
      s[i] = s[i + 1] = v;
    }
  };
  // Capture thread: the monitor's left channel from the first sound on.
  std::mutex mu;
  std::vector<float> heard;
  std::atomic<size_t> captured{0};
  auto listen = [&](std::span<const float> s) {
    captured += s.size() / 2;
    std::lock_guard lock(mu);
    for (size_t i = 0; i < s.size(); i += 2)
      if (!heard.empty() || std::fabs(s[i]) > 0.1f) heard.push_back(s[i]);
  };
  // Frames heard of a level, and of silence since the last sound.
  auto count = [&](float level) {
    std::lock_guard lock(mu);
    return size_t(std::count_if(heard.begin(), heard.end(),
                                [&](float x) { return std::fabs(std::fabs(x) - level) < 0.01f; }));
  };
  auto quiet_since_sound = [&] {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (auto it = heard.rbegin(); it != heard.rend() && std::fabs(*it) < 0.01f; ++it) ++n;
    return n;
  };
  std::atomic<int> errors{0};
  auto on_error = [&](const std::string&) { ++errors; };
  auto rec = build_input_stream(monitor, {2, kRate, 20},
                                std::function<void(std::span<const float>)>(listen), on_error);
  ASSERT_TRUE(rec.ok()) << rec.error();
  ASSERT_TRUE(rec.value().play().ok());
  auto s = build_output_stream(out, {2, kRate, 20}, std::function<void(std::span<float>)>(play),
                               on_error);
  ASSERT_TRUE(s.ok()) << s.error();
  ASSERT_TRUE(s.value().play().ok());
  // Both streams running, then the first sound, then a tenth of a second of the stream's silence.
  ASSERT_TRUE(test::eventually([&] { return captured.load() >= kRate / 10; }, 30s));
  sound.store(1, std::memory_order_release);
  ASSERT_TRUE(test::eventually([&] { return count(kFirstLevel) >= kFirst; }, 30s));
  ASSERT_TRUE(test::eventually([&] { return quiet_since_sound() >= kRate / 10; }, 30s));
  sound.store(2, std::memory_order_release);
  ASSERT_TRUE(test::eventually(
      [&] { return count(kSecondLevel) >= kSecond && quiet_since_sound() >= kRate / 10; }, 30s));
  s.value().close();
  rec.value().close();
  EXPECT_EQ(errors.load(), 0);
  std::lock_guard lock(mu);
  // Each sound whole, the second behind the first, and the second from its first (high) sample.
  const auto is = [](float level) {
    return [level](float x) { return std::fabs(std::fabs(x) - level) < 0.01f; };
  };
  const auto last_first = std::find_if(heard.rbegin(), heard.rend(), is(kFirstLevel));
  const auto first_second = std::find_if(heard.begin(), heard.end(), is(kSecondLevel));
  ASSERT_NE(first_second, heard.end());
  EXPECT_LT(heard.rend() - last_first - 1, first_second - heard.begin());
  EXPECT_GT(*first_second, 0.0f);
  EXPECT_EQ(size_t(std::count_if(heard.begin(), heard.end(), is(kFirstLevel))), kFirst);
  EXPECT_EQ(size_t(std::count_if(heard.begin(), heard.end(), is(kSecondLevel))), kSecond);
}

// Unplugs the desktop's "Studio S32" under a running stream and plugs it back in afterwards, as
// the test desktop made it.
TEST(WasapiStream, AnUnpluggedDeviceEndsTheStreamOnceWithTheDeviceGoneText) {
  const Device d = named("Studio S32", Direction::Output);
  std::mutex mu;
  std::vector<std::string> errors;
  std::promise<void> gone;
  std::atomic<size_t> frames{0};
  std::atomic<size_t> frames_after_error{0};
  std::atomic<bool> failed{false};
  auto s = build_output_stream(d, {2, 48000, 20},
                               std::function<void(std::span<float>)>([&](std::span<float> out) {
                                 std::fill(out.begin(), out.end(), 0.0f);
                                 frames += out.size() / 2;
                                 if (failed) frames_after_error += out.size() / 2;
                               }),
                               [&](const std::string& e) {
                                 std::lock_guard lock(mu);
                                 errors.push_back(e);
                                 failed = true;
                                 if (errors.size() == 1) gone.set_value();
                               });
  ASSERT_TRUE(s.ok()) << s.error();
  ASSERT_TRUE(s.value().play().ok());
  run_unix(
      L"pactl unload-module $(pactl list short modules | awk '/sink_name=studio_s32/ {print $1}')");
  const bool ended = gone.get_future().wait_for(30s) == std::future_status::ready;
  s.value().close();
  // The description's quotes pass the command line, the shell and the module's arguments.
  run_unix(
      LR"(pactl load-module module-null-sink sink_name=studio_s32 )"
      LR"(sink_properties=\\\"device.description=\'Studio\ S32\'\\\" norewinds=1 )"
      LR"(format=s32le rate=48000 channels=2 >/dev/null)");
  ASSERT_TRUE(ended);
  std::lock_guard lock(mu);
  EXPECT_EQ(errors, (std::vector<std::string>{text::kDeviceGone}));
  EXPECT_GT(frames.load(), 0u);
  EXPECT_EQ(frames_after_error.load(), 0u);
}

}  // namespace
}  // namespace brimtala::audio
