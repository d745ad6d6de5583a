// The device layer against the test desktop's sound server: the fixed test devices for listing
// and configurations, private null sinks for anything that plays, unplugs or reads back.
#include "platform/audio/device.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <numbers>
#include <optional>
#include <sstream>
#include <thread>

#include "support/audio_probe.h"
#include "support/eventually.h"
#include "support/sound_server.h"

namespace brimtala::audio {

// Found by argument-dependent lookup, so beside the type's own namespace.
void PrintTo(SampleFormat f, std::ostream* os) { *os << sample_format_name(f); }

namespace {

using namespace std::chrono_literals;
using probe::Recorder;
using probe::ScratchSink;
using test::eventually;

std::unique_ptr<ScratchSink> scratch(ScratchSink::Options o = {}) {
  auto s = ScratchSink::load(std::move(o));
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error());
  return s.ok() ? std::move(s.value()) : nullptr;
}

std::vector<std::string> names(const std::vector<Device>& ds, bool output) {
  std::vector<std::string> out;
  for (const auto& d : ds) {
    if ((output ? d.supports_output() : d.supports_input())) out.push_back(d.name().value());
  }
  return out;
}

// `part` appears in `all` in this order, not necessarily side by side (other tests may add
// devices meanwhile).
bool in_order(const std::vector<std::string>& all, const std::vector<std::string>& part) {
  size_t i = 0;
  for (const auto& n : all) {
    if (i < part.size() && n == part[i]) ++i;
  }
  return i == part.size();
}

TEST(DeviceList, SinksComeFirstThenSourcesWithMonitorsAsInputsOnly) {
  auto list = list_devices();
  ASSERT_TRUE(list.ok()) << list.error();
  const auto& ds = list.value();
  // Every output-capable device precedes every capture device; none is both.
  bool seen_input = false;
  for (const auto& d : ds) {
    EXPECT_NE(d.supports_output(), d.supports_input()) << d.name().value();
    if (d.supports_input()) seen_input = true;
    if (d.supports_output()) {
      EXPECT_FALSE(seen_input) << d.name().value() << " after a source";
    }
  }
  const auto outs = names(ds, true);
  const auto ins = names(ds, false);
  EXPECT_TRUE(
      in_order(outs, {"Speakers", "Headphones", "CABLE Input", "CABLE Input", "Studio S32"}));
  EXPECT_TRUE(
      in_order(ins, {"Monitor of Speakers", "Monitor of Headphones", "Monitor of CABLE Input",
                     "Monitor of CABLE Input", "Monitor of Studio S32", "Sine source at 440 Hz"}));
  EXPECT_EQ(std::count(outs.begin(), outs.end(), "CABLE Input"), 2);
  for (const auto& n : outs) EXPECT_NE(n.rfind("Monitor of ", 0), 0u) << n;
}

TEST(DeviceList, DefaultOutputIsTheServersDefaultSink) {
  auto def = default_output_device();
  ASSERT_TRUE(def.ok()) << def.error();
  ASSERT_TRUE(def.value().has_value());
  EXPECT_EQ(def.value()->name().value(), "Speakers");
  EXPECT_TRUE(def.value()->supports_output());
}

struct LookupCase {
  const char* name;
  Direction dir;
  bool found;
};
void PrintTo(const LookupCase& c, std::ostream* os) {
  *os << c.name << (c.dir == Direction::Output ? " (output)" : " (input)");
}

class DeviceLookup : public ::testing::TestWithParam<LookupCase> {};

TEST_P(DeviceLookup, FindsTheExactNameInTheDirectionOnly) {
  const auto& c = GetParam();
  auto found = find_device(c.name, c.dir);
  ASSERT_TRUE(found.ok()) << found.error();
  ASSERT_EQ(found.value().has_value(), c.found);
  if (!c.found) return;
  EXPECT_EQ(found.value()->name().value(), c.name);
  EXPECT_TRUE(found.value()->supports(c.dir));
}

INSTANTIATE_TEST_SUITE_P(
    Names, DeviceLookup,
    ::testing::Values(LookupCase{"Speakers", Direction::Output, true},
                      LookupCase{"Sine source at 440 Hz", Direction::Input, true},
                      LookupCase{"Monitor of Speakers", Direction::Input, true},
                      LookupCase{"Sine source at 440 Hz", Direction::Output, false},
                      LookupCase{"Monitor of Speakers", Direction::Output, false},
                      LookupCase{"Speakers", Direction::Input, false},
                      LookupCase{"speakers", Direction::Output, false},
                      LookupCase{"Speakers ", Direction::Output, false},
                      LookupCase{"", Direction::Output, false}));

TEST(DeviceLookup, TheFirstOfTwoEqualNamesIsFoundAndTheyAreTwoEndpoints) {
  auto list = list_devices();
  ASSERT_TRUE(list.ok()) << list.error();
  std::vector<Device> cables;
  for (const auto& d : list.value()) {
    if (d.supports_output() && d.name().value() == "CABLE Input") cables.push_back(d);
  }
  ASSERT_EQ(cables.size(), 2u);
  EXPECT_FALSE(cables[0].same_endpoint(cables[1]));
  auto found = find_device("CABLE Input", Direction::Output);
  ASSERT_TRUE(found.ok() && found.value().has_value());
  // Another listing's handle of the same sink.
  EXPECT_TRUE(found.value()->same_endpoint(cables[0]));
  EXPECT_FALSE(found.value()->same_endpoint(cables[1]));
  EXPECT_FALSE(found.value()->same_endpoint(Device()));
  auto monitor = find_device("Monitor of CABLE Input", Direction::Input);
  ASSERT_TRUE(monitor.ok() && monitor.value().has_value());
  EXPECT_FALSE(monitor.value()->same_endpoint(cables[0]));
}

TEST(DeviceLookup, NamesAreTheDirectionsInTheSystemsOrder) {
  const auto outs = device_names(Direction::Output);
  const auto ins = device_names(Direction::Input);
  EXPECT_TRUE(
      in_order(outs, {"Speakers", "Headphones", "CABLE Input", "CABLE Input", "Studio S32"}));
  EXPECT_TRUE(in_order(ins, {"Monitor of Speakers", "Sine source at 440 Hz"}));
  for (const auto& n : outs) EXPECT_NE(n.rfind("Monitor of ", 0), 0u) << n;
  EXPECT_EQ(std::count(ins.begin(), ins.end(), "Speakers"), 0);
}

struct ConfigCase {
  std::string device;
  bool output;
  StreamConfig expected;
  // On PipeWire, whose null sinks are float whatever format= asks; absent: a PulseAudio-only row.
  std::optional<StreamConfig> on_pipewire;
};
void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.device; }

class DefaultConfig : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(DefaultConfig, IsTheDevicesOwnFormat) {
  const auto& c = GetParam();
  auto d = c.output ? probe::find_output(c.device) : probe::find_input(c.device);
  ASSERT_TRUE(d.has_value()) << c.device;
  StreamConfig expected = c.expected;
  if (probe::on_pipewire()) {
    if (!c.on_pipewire) {
      GTEST_SKIP() << "PipeWire ignores format=: the test desktop has no device of that format";
    }
    expected = *c.on_pipewire;
  }
  auto cfg = c.output ? d->default_output_config() : d->default_input_config();
  ASSERT_TRUE(cfg.ok()) << cfg.error();
  EXPECT_EQ(cfg.value().channels, expected.channels);
  EXPECT_EQ(cfg.value().sample_rate, expected.sample_rate);
  EXPECT_EQ(sample_format_name(cfg.value().format), sample_format_name(expected.format));
}

INSTANTIATE_TEST_SUITE_P(
    TestDesktop, DefaultConfig,
    ::testing::Values(
        ConfigCase{
            "Speakers", true, {2, 48000, SampleFormat::I16}, {{2, 48000, SampleFormat::F32}}},
        ConfigCase{
            "Headphones", true, {2, 44100, SampleFormat::I16}, {{2, 44100, SampleFormat::F32}}},
        // s32le: offered as float, which the server converts to it.
        ConfigCase{"Studio S32", true, {2, 48000, SampleFormat::F32}, std::nullopt},
        ConfigCase{"Monitor of Studio S32", false, {2, 48000, SampleFormat::F32}, std::nullopt},
        ConfigCase{"Monitor of Headphones",
                   false,
                   {2, 44100, SampleFormat::I16},
                   {{2, 44100, SampleFormat::F32}}},
        ConfigCase{"Sine source at 440 Hz",
                   false,
                   {1, 48000, SampleFormat::F32},
                   {{1, 48000, SampleFormat::F32}}}),
    [](const auto& info) {
      std::string n;
      for (char ch : info.param.device) {
        if (std::isalnum(static_cast<unsigned char>(ch))) n += ch;
      }
      return n;
    });

TEST(DeviceConfig, OtherOutputConfigsAreTheCallbackFormatsAtTheDevicesRate) {
  auto d = probe::find_output("Headphones");
  ASSERT_TRUE(d.has_value());
  auto cfgs = d->supported_output_configs();
  ASSERT_TRUE(cfgs.ok()) << cfgs.error();
  std::vector<StreamConfig> expected = {
      {2, 44100, SampleFormat::F32}, {2, 44100, SampleFormat::I16}, {2, 44100, SampleFormat::U16}};
  EXPECT_EQ(cfgs.value(), expected);
}

TEST(DeviceConfig, WrongDirectionIsRefused) {
  auto sink = probe::find_output("Speakers");
  auto source = probe::find_input("Sine source at 440 Hz");
  ASSERT_TRUE(sink && source);
  auto in_of_sink = sink->default_input_config();
  ASSERT_FALSE(in_of_sink.ok());
  EXPECT_EQ(in_of_sink.error(), text::kStreamTypeNotSupported);
  auto out_of_source = source->default_output_config();
  ASSERT_FALSE(out_of_source.ok());
  EXPECT_EQ(out_of_source.error(), text::kStreamTypeNotSupported);
  auto others = source->supported_output_configs();
  ASSERT_TRUE(others.ok());
  EXPECT_TRUE(others.value().empty());

  StreamRequest req;
  auto out = build_output_stream(
      *source, req, std::function<void(std::span<float>)>([](std::span<float>) {}), nullptr);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), text::kInvalidArgument);
  auto in = build_input_stream(
      *sink, req, std::function<void(std::span<const float>)>([](std::span<const float>) {}),
      nullptr);
  ASSERT_FALSE(in.ok());
  EXPECT_EQ(in.error(), text::kInvalidArgument);
}

TEST(DeviceConfig, ImpossibleRequestsAreRefused) {
  auto sink = probe::find_output("Speakers");
  ASSERT_TRUE(sink);
  auto noop = std::function<void(std::span<float>)>([](std::span<float>) {});
  struct Case {
    StreamRequest req;
    const char* error;
  };
  for (const auto& c : {Case{{0, 48000, 20}, text::kConfigNotSupported},
                        Case{{2, 0, 20}, text::kConfigNotSupported},
                        Case{{200, 48000, 20}, text::kConfigNotSupported},
                        Case{{2, 10'000'000, 20}, text::kConfigNotSupported}}) {
    auto s = build_output_stream(*sink, c.req, noop, nullptr);
    ASSERT_FALSE(s.ok()) << c.req.channels << " " << c.req.sample_rate;
    EXPECT_EQ(s.error(), c.error);
  }
  auto empty =
      build_output_stream(*sink, StreamRequest{}, std::function<void(std::span<float>)>(), nullptr);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), text::kInvalidArgument);
}

TEST(DeviceConfig, VanishedDeviceIsReportedGone) {
  auto sink = scratch();
  ASSERT_TRUE(sink);
  Device d = sink->device();
  Device monitor = sink->monitor();
  sink->unload();
  EXPECT_EQ(d.name().value(), sink->description());  // the handle still knows what it was
  auto cfg = d.default_output_config();
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error(), text::kDeviceGone);
  auto others = d.supported_output_configs();
  ASSERT_FALSE(others.ok());
  EXPECT_EQ(others.error(), text::kDeviceGone);
  auto in_cfg = monitor.default_input_config();
  ASSERT_FALSE(in_cfg.ok());
  EXPECT_EQ(in_cfg.error(), text::kDeviceGone);
  auto s = build_output_stream(
      d, StreamRequest{}, std::function<void(std::span<float>)>([](std::span<float>) {}), nullptr);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), text::kDeviceGone);
}

TEST(DeviceList, NoServerIsABackendError) {
  const char* saved = std::getenv("PULSE_SERVER");
  std::string keep = saved ? saved : "";
  setenv("PULSE_SERVER", "unix:/nonexistent/brimtala/native", 1);
  auto list = list_devices();
  auto def = default_output_device();
  if (saved) setenv("PULSE_SERVER", keep.c_str(), 1);
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().rfind(text::kBackendPrefix, 0), 0u) << list.error();
  EXPECT_GT(list.error().size(), std::string(text::kBackendPrefix).size());
  ASSERT_FALSE(def.ok());
  EXPECT_EQ(def.error().rfind(text::kBackendPrefix, 0), 0u) << def.error();
}

// ---- streams

// A sine written by a raw output stream in the callback's own format.
template <class T>
OutputCallback sine_writer(double hz, double amp, uint16_t channels, uint32_t rate,
                           std::shared_ptr<std::atomic<int>> calls) {
  auto phase = std::make_shared<uint64_t>(0);
  return std::function<void(std::span<T>)>([=](std::span<T> out) {
    calls->fetch_add(1);
    for (size_t i = 0; i + channels <= out.size(); i += channels) {
      const double v =
          amp * std::sin(2 * std::numbers::pi * hz * static_cast<double>((*phase)++) / rate);
      T s;
      if constexpr (std::is_same_v<T, float>) {
        s = static_cast<float>(v);
      } else if constexpr (std::is_same_v<T, int16_t>) {
        s = static_cast<int16_t>(std::lround(v * 32767));
      } else {
        s = static_cast<uint16_t>(std::lround(v * 32767) + 32768);
      }
      for (size_t c = 0; c < channels; ++c) out[i + c] = s;
    }
  });
}

// A device in a format no data callback takes is offered as float at its own rate and layout,
// both ways, and a tone written so reaches its monitor at its level.
// The median over its 10 ms pieces of the tone's amplitude in `x`: a capture that drops a
// piece on a busy machine does not move it.
double median_tone(const std::vector<float>& x, double hz, unsigned rate = 48000) {
  const size_t piece = rate / 100;
  std::vector<double> levels;
  for (size_t at = 0; at + piece <= x.size(); at += piece) {
    levels.push_back(probe::tone_amplitude(std::span<const float>(x.data() + at, piece), rate, hz));
  }
  if (levels.empty()) return -1;
  std::sort(levels.begin(), levels.end());
  return levels[levels.size() / 2];
}

TEST(DeviceConfig, WiderFormatsAreOfferedAsFloatAndCarryTheLevel) {
  for (const char* format : {"s24le", "s24-32le", "s32le", "u8"}) {
    SCOPED_TRACE(format);
    auto sink = scratch({.description = {}, .rate = 44100, .channels = 1, .format = format});
    ASSERT_TRUE(sink);
    auto out = sink->device().default_output_config();
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out.value(), (StreamConfig{1, 44100, SampleFormat::F32}));
    auto in = sink->monitor().default_input_config();
    ASSERT_TRUE(in.ok()) << in.error();
    EXPECT_EQ(in.value(), (StreamConfig{1, 44100, SampleFormat::F32}));

    auto rec = Recorder::start(sink->monitor(), 1, 44100);
    ASSERT_TRUE(rec.ok()) << rec.error();
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto s = build_output_stream(sink->device(), StreamRequest{1, 44100, 20},
                                 sine_writer<float>(1000, 0.5, 1, 44100, calls), nullptr);
    ASSERT_TRUE(s.ok()) << s.error();
    ASSERT_TRUE(s.value().play().ok());
    auto onset = rec.value()->wait_for_sound(0.05f, 0);
    ASSERT_TRUE(onset.has_value());
    auto x = rec.value()->wait_for_steady(0, *onset, 8820, 44, 0.9 * 0.5 / std::sqrt(2.0));
    ASSERT_TRUE(x.has_value());
    // u8 keeps 8 bits of the tone.
    EXPECT_NEAR(median_tone(*x, 1000, 44100), 0.5, 0.01);
  }
}

class OutputFormat : public ::testing::TestWithParam<SampleFormat> {};

TEST_P(OutputFormat, ToneReachesTheMonitorAtItsLevel) {
  auto sink = scratch();
  ASSERT_TRUE(sink);
  auto rec = Recorder::start(sink->monitor());
  ASSERT_TRUE(rec.ok()) << rec.error();
  auto calls = std::make_shared<std::atomic<int>>(0);
  OutputCallback cb;
  switch (GetParam()) {
    case SampleFormat::F32:
      cb = sine_writer<float>(1000, 0.5, 2, 48000, calls);
      break;
    case SampleFormat::I16:
      cb = sine_writer<int16_t>(1000, 0.5, 2, 48000, calls);
      break;
    default:
      cb = sine_writer<uint16_t>(1000, 0.5, 2, 48000, calls);
      break;
  }
  auto s = build_output_stream(sink->device(), StreamRequest{2, 48000, 20}, cb, nullptr);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(calls->load(), 0) << "no data is asked for before play()";
  ASSERT_TRUE(s.value().play().ok());
  auto onset = rec.value()->wait_for_sound(0.05f, 0);
  ASSERT_TRUE(onset.has_value());
  for (uint16_t ch = 0; ch < 2; ++ch) {
    // 200 ms without a dropout; every 1 ms window of the tone has the sine's RMS.
    auto x = rec.value()->wait_for_steady(ch, *onset, 9600, 48, 0.95 * 0.5 / std::sqrt(2.0));
    ASSERT_TRUE(x.has_value()) << "channel " << ch;
    EXPECT_NEAR(probe::tone_amplitude(*x, 48000, 1000), 0.5, 0.005) << "channel " << ch;
    EXPECT_NEAR(probe::frequency(*x, 48000), 1000, 0.5);
    EXPECT_NEAR(probe::rms(*x), 0.5 / std::sqrt(2.0), 0.005) << "no offset or noise";
  }
  EXPECT_GT(calls->load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Formats, OutputFormat,
                         ::testing::Values(SampleFormat::F32, SampleFormat::I16, SampleFormat::U16),
                         [](const auto& info) {
                           return std::string(sample_format_name(info.param));
                         });

// ---- writing over queued silence

// A raw stream that writes one level as it starts, then silence, and a second level once asked
// for: from the first frame produced again after a take-back, or, where the case allows it, from
// the next frame the stream asks for.
struct TwoLevels {
  static constexpr size_t kFirst = 4800;   // 100 ms at 0.3
  static constexpr size_t kSecond = kFirst;  // at 0.6
  bool any_callback = false;
  std::atomic<uint64_t> pos{0};  // frames produced, less those taken back
  std::atomic<size_t> first_left{kFirst};
  std::atomic<bool> wanted{false};
  std::atomic<int64_t> second_at{-1};  // where its first frame was produced
  // Device thread.
  bool armed = false;
  size_t second_left = kSecond;
  size_t tail = 0;  // silent frames at the end

  void take_back(size_t n) {
    tail -= n;
    pos -= n;
    if (wanted) armed = true;
  }
  void fill(std::span<float> out) {
    if (any_callback && wanted) armed = true;
    for (size_t i = 0; i + 2 <= out.size(); i += 2) {
      float v = 0.0f;
      if (first_left > 0) {
        v = 0.3f;
        --first_left;
      } else if (armed && second_left > 0) {
        if (second_left == kSecond) second_at = static_cast<int64_t>(pos.load());
        v = 0.6f;
        --second_left;
      }
      out[i] = out[i + 1] = v;
      tail = v == 0.0f ? tail + 1 : 0;
      ++pos;
    }
  }
};

struct RewriteCase {
  const char* what;
  bool after_silence;  // asked for once the first has been heard and 150 ms of silence after it
};

void PrintTo(const RewriteCase& c, std::ostream* os) { *os << c.what; }

class OutputRewrite : public ::testing::TestWithParam<RewriteCase> {};

TEST_P(OutputRewrite, ReplacesOnlyQueuedSilenceAndKeepsBothSoundsWhole) {
  if (GetParam().after_silence && probe::on_pipewire()) {
    GTEST_SKIP() << "PipeWire's server cannot place a rewrite safely: its streams queue instead";
  }
  auto sink = scratch();
  ASSERT_TRUE(sink);
  auto rec = Recorder::start(sink->monitor());
  ASSERT_TRUE(rec.ok()) << rec.error();
  auto st = std::make_shared<TwoLevels>();
  // Asked for as the first ends, the second may come in an ordinary callback: the rewrite, if
  // any, must then leave the end of the first alone.
  st->any_callback = !GetParam().after_silence;
  auto s = build_output_stream(
      sink->device(), StreamRequest{2, 48000, 20},
      std::function<void(std::span<float>)>([st](std::span<float> out) { st->fill(out); }),
      nullptr);
  ASSERT_TRUE(s.ok()) << s.error();
  s.value().set_rewrite(
      Rewrite{[st] { return st->tail; }, [st](size_t n) { st->take_back(n); }});
  ASSERT_TRUE(s.value().play().ok());
  auto first = rec.value()->wait_for_sound(0.15f, 0);
  ASSERT_TRUE(first.has_value()) << "the first level was not heard";
  if (GetParam().after_silence) {
    ASSERT_TRUE(rec.value()->wait_frames(*first + TwoLevels::kFirst + 7200));
  } else {
    ASSERT_TRUE(eventually([&] { return st->first_left == 0; }));
  }
  const uint64_t asked_at = st->pos;
  st->wanted = true;
  s.value().rewrite();
  auto second = rec.value()->wait_for_sound(0.45f, *first);
  ASSERT_TRUE(second.has_value()) << "the second level was never heard";
  if (GetParam().after_silence) {
    EXPECT_LT(st->second_at.load(), static_cast<int64_t>(asked_at))
        << "written behind the silence queued before it was asked for, not over it";
  }
  ASSERT_TRUE(rec.value()->wait_frames(*second + TwoLevels::kSecond + 2400));
  EXPECT_EQ(probe::whole_in_order(rec.value()->channel(0, 0, rec.value()->frames()),
                                   TwoLevels::kFirst, probe::kMayDrop),
            "");
}

INSTANTIATE_TEST_SUITE_P(Moments, OutputRewrite,
                         ::testing::Values(RewriteCase{"AfterASilence", true},
                                           RewriteCase{"AsTheFirstEnds", false}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST(InputStream, EveryFormatCapturesTheSameSignal) {
  auto mic = probe::find_input("Sine source at 440 Hz");
  ASSERT_TRUE(mic);
  // Three streams on the one source, each in its own format, recorded side by side.
  struct Capture {
    std::vector<double> samples;  // full scale = 1.0
    std::atomic<size_t> count{0};
  };
  constexpr size_t kFrames = 24000;
  std::array<Capture, 3> caps;
  for (auto& c : caps) c.samples.resize(kFrames);
  auto put = [](Capture& c, double v) {
    size_t i = c.count.load(std::memory_order_relaxed);
    if (i < kFrames) {
      c.samples[i] = v;
      c.count.store(i + 1, std::memory_order_release);
    }
  };
  std::vector<InputCallback> cbs;
  cbs.push_back(std::function<void(std::span<const float>)>([&](std::span<const float> in) {
    for (float v : in) put(caps[0], v);
  }));
  cbs.push_back(std::function<void(std::span<const int16_t>)>([&](std::span<const int16_t> in) {
    for (int16_t v : in) put(caps[1], v / 32768.0);
  }));
  cbs.push_back(std::function<void(std::span<const uint16_t>)>([&](std::span<const uint16_t> in) {
    for (uint16_t v : in) put(caps[2], (static_cast<int>(v) - 32768) / 32768.0);
  }));
  std::vector<Stream> streams;
  for (auto& cb : cbs) {
    auto s = build_input_stream(*mic, StreamRequest{1, 48000, 20}, cb, nullptr);
    ASSERT_TRUE(s.ok()) << s.error();
    ASSERT_TRUE(s.value().play().ok());
    streams.push_back(std::move(s.value()));
  }
  ASSERT_TRUE(eventually([&] {
    return std::all_of(caps.begin(), caps.end(),
                       [](const Capture& c) { return c.count.load() == kFrames; });
  }));
  for (auto& s : streams) s.close();
  std::array<double, 3> amp{};
  for (size_t k = 0; k < 3; ++k) {
    std::vector<float> x(caps[k].samples.begin() + 4800, caps[k].samples.end());
    EXPECT_NEAR(probe::frequency(x, 48000), 440.0, 0.5) << "format " << k;
    double mean = 0;
    for (float v : x) mean += v;
    EXPECT_NEAR(mean / static_cast<double>(x.size()), 0.0, 0.002) << "format " << k;
    amp[k] = probe::tone_amplitude(x, 48000, 440);
  }
  EXPECT_GT(amp[0], 0.05);
  EXPECT_NEAR(amp[1], amp[0], 0.002);
  EXPECT_NEAR(amp[2], amp[0], 0.002);
}

TEST(OutputStream, UnpluggedDeviceEndsTheStreamWithOneError) {
  auto sink = scratch();
  ASSERT_TRUE(sink);
  struct Seen {
    std::atomic<int> calls{0};
    std::atomic<int> errors{0};
    std::atomic<int> calls_at_error{-1};
    std::mutex mu;
    std::string error;
    std::thread::id data_thread, error_thread;
  };
  auto seen = std::make_shared<Seen>();
  auto s = build_output_stream(sink->device(), StreamRequest{2, 48000, 20},
                               std::function<void(std::span<float>)>([seen](std::span<float> out) {
                                 std::fill(out.begin(), out.end(), 0.1f);
                                 seen->data_thread = std::this_thread::get_id();
                                 seen->calls.fetch_add(1);
                               }),
                               [seen](const std::string& e) {
                                 std::lock_guard lock(seen->mu);
                                 seen->error = e;
                                 seen->error_thread = std::this_thread::get_id();
                                 seen->calls_at_error = seen->calls.load();
                                 seen->errors.fetch_add(1);
                               });
  ASSERT_TRUE(s.ok()) << s.error();
  ASSERT_TRUE(s.value().play().ok());
  ASSERT_TRUE(eventually([&] { return seen->calls.load() > 5; }));
  sink->unload();
  ASSERT_TRUE(eventually([&] { return seen->errors.load() > 0; }));
  std::this_thread::sleep_for(200ms);  // room for a wrong second error or late buffers
  EXPECT_EQ(seen->errors.load(), 1);
  EXPECT_EQ(seen->calls.load(), seen->calls_at_error.load()) << "no buffer after the error";
  {
    std::lock_guard lock(seen->mu);
    EXPECT_EQ(seen->error, text::kDeviceGone);
    EXPECT_EQ(seen->error_thread, seen->data_thread);
    EXPECT_NE(seen->error_thread, std::this_thread::get_id());
  }
  Status again = s.value().play();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), text::kStartDeviceGone);
  s.value().close();
  s.value().close();
  EXPECT_EQ(seen.use_count(), 1) << "closing released the callbacks";
}

// ---- the stream's volume at the server: the user's, never the program's

// "<index>\t<device index>\t…" lines of `pactl list short <what>`: the index of the first line on
// the device of that server name listed in `devices`.
std::optional<std::string> index_on(const std::string& what, const std::string& devices,
                                    const std::string& device) {
  auto field = [](const std::string& line, int n) {
    std::istringstream fields(line);
    std::string f;
    for (int i = 0; i <= n; ++i) fields >> f;
    return f;
  };
  std::string device_index;
  std::istringstream ds(probe::run("pactl list short " + devices));
  for (std::string line; std::getline(ds, line);) {
    if (field(line, 1) == device) device_index = field(line, 0);
  }
  std::istringstream ls(probe::run("pactl list short " + what));
  for (std::string line; std::getline(ls, line);) {
    if (!device_index.empty() && field(line, 1) == device_index) return field(line, 0);
  }
  return std::nullopt;
}

// A kind of stream of this test's own: what the session manager keeps for it reaches no other
// test's streams.
std::string own_kind(const std::string& what) {
  return "volume-test-" + std::to_string(::getpid()) + "-" + what;
}

// The tone's level on the first channel over the last `frames` frames heard.
double recent_level(const Recorder& rec, size_t frames) {
  const size_t end = rec.frames();
  if (end < frames) return -1;
  return probe::rms(rec.channel(0, end - frames, end));
}

// Waits for the level heard to fall below `below`, then hears half a second and gives its tone's
// amplitude and its peak; nullopt when the level never fell.
std::optional<std::pair<double, double>> level_after_fall(const Recorder& rec, double below) {
  if (!eventually([&] {
        const double l = recent_level(rec, 480);
        return l >= 0 && l < below;
      })) {
    return std::nullopt;
  }
  const size_t from = rec.frames();
  if (!rec.wait_frames(from + 24000)) return std::nullopt;
  auto x = rec.channel(0, from, from + 24000);
  return std::pair{median_tone(x, 1000), probe::peak(x)};
}

// PulseAudio's volume scale is cubic: 50 % is an eighth of the amplitude.
constexpr double kHalfVolume = 0.125;

struct VolumeCase {
  const char* what;
  Direction changed;  // the tone's output stream, or the capture stream that reads it back
  bool mute;          // muted, or set to 50 %
};
void PrintTo(const VolumeCase& c, std::ostream* os) { *os << c.what; }

class ServerVolume : public ::testing::TestWithParam<VolumeCase> {};

// A mixer application turns one of the program's streams down or mutes it: it stays so.
TEST_P(ServerVolume, SetWhilePlayingStays) {
  const auto& c = GetParam();
  const bool output = c.changed == Direction::Output;
  const std::string kind = own_kind(c.what);
  auto sink = scratch();
  ASSERT_TRUE(sink);
  auto rec = Recorder::start(sink->monitor(), 2, 48000, 30,
                             output ? std::nullopt : std::optional<std::string>(kind));
  ASSERT_TRUE(rec.ok()) << rec.error();
  auto calls = std::make_shared<std::atomic<int>>(0);
  StreamRequest req{2, 48000, 20};
  if (output) req.kind = kind;
  auto s = build_output_stream(sink->device(), req, sine_writer<float>(1000, 0.5, 2, 48000, calls),
                               nullptr);
  ASSERT_TRUE(s.ok()) << s.error();
  ASSERT_TRUE(s.value().play().ok());
  auto from = rec.value()->wait_for_sound(0.05f, 0);
  ASSERT_TRUE(from.has_value());
  ASSERT_TRUE(rec.value()->wait_for_steady(0, *from, 4800, 48, 0.95 * 0.5 / std::sqrt(2.0)));

  auto index = output ? index_on("sink-inputs", "sinks", sink->pa_name())
                      : index_on("source-outputs", "sources", sink->pa_name() + ".monitor");
  ASSERT_TRUE(index);
  const std::string verb = std::string(output ? "set-sink-input-" : "set-source-output-") +
                           (c.mute ? "mute " : "volume ") + *index + (c.mute ? " 1" : " 50%");
  ASSERT_TRUE(probe::pactl(verb)) << verb;
  auto heard = level_after_fall(*rec.value(), 0.5 * 0.5 / std::sqrt(2.0));
  ASSERT_TRUE(heard) << c.what << ": the change was never heard";
  const double expected = c.mute ? 0.0 : 0.5 * kHalfVolume;
  EXPECT_NEAR(heard->first, expected, 0.01) << c.what << ": the level did not stay";
  EXPECT_LT(heard->second, expected + 0.05) << c.what << ": the level came back";
}

INSTANTIATE_TEST_SUITE_P(Changes, ServerVolume,
                         ::testing::Values(VolumeCase{"OutputVolume", Direction::Output, false},
                                           VolumeCase{"OutputMute", Direction::Output, true},
                                           VolumeCase{"CaptureVolume", Direction::Input, false},
                                           VolumeCase{"CaptureMute", Direction::Input, true}),
                         [](const auto& info) { return std::string(info.param.what); });

// A PulseAudio of the test's own, with its own daemon.conf and modules, in a folder of its own;
// the device layer and pactl reach it through PULSE_SERVER while it lives. Ended by its process
// id. Null when there is no PulseAudio here to start.
class OwnPulseAudio {
 public:
  static std::unique_ptr<OwnPulseAudio> start(const std::string& daemon_conf,
                                              const std::string& modules) {
    int status = 0;
    probe::run("command -v pulseaudio >/dev/null", &status);
    if (status != 0) return nullptr;
    std::unique_ptr<OwnPulseAudio> p(new OwnPulseAudio);
    char dir[] = "/tmp/brimtala-own-pulse.XXXXXX";
    if (!::mkdtemp(dir)) return nullptr;
    p->dir_ = dir;
    // PULSE_CONFIG: the daemon reads no other daemon.conf. A bus that is not there: PulseAudio
    // takes a name on the session bus, which only one of them can hold.
    probe::run("mkdir -p " + p->dir_ + "/run && printf '%s\\n' '" + daemon_conf + "' >" + p->dir_ +
               "/daemon.conf && printf '%s\\n' " +
               "'load-module module-native-protocol-unix auth-anonymous=1 socket=" + p->dir_ +
               "/native' '" + modules + "' >" + p->dir_ + "/default.pa");
    p->pid_ = probe::run(
        "cd " + p->dir_ + " && DBUS_SESSION_BUS_ADDRESS=unix:path=" + p->dir_ +
        "/no-bus HOME=" + p->dir_ + " PULSE_CONFIG=" + p->dir_ +
        "/daemon.conf PULSE_RUNTIME_PATH=" + p->dir_ + "/run PULSE_STATE_PATH=" + p->dir_ +
        "/state pulseaudio --daemonize=no --exit-idle-time=-1 -n -F " + p->dir_ +
        "/default.pa --disallow-exit --disable-shm=yes --log-target=file:" + p->dir_ +
        "/log </dev/null >/dev/null 2>&1 & echo $!");
    while (!p->pid_.empty() && p->pid_.back() == '\n') p->pid_.pop_back();
    const char* saved = std::getenv("PULSE_SERVER");
    p->saved_ = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("PULSE_SERVER", ("unix:" + p->dir_ + "/native").c_str(), 1);
    if (!eventually([] {
          int st = 0;
          probe::run("pactl info >/dev/null 2>&1", &st);
          return st == 0;
        })) {
      ADD_FAILURE() << "the test's own PulseAudio did not start: "
                    << probe::run("cat " + p->dir_ + "/log");
      return nullptr;
    }
    return p;
  }
  ~OwnPulseAudio() {
    if (saved_) {
      ::setenv("PULSE_SERVER", saved_->c_str(), 1);
    } else {
      ::unsetenv("PULSE_SERVER");
    }
    if (!pid_.empty()) {
      probe::run("kill " + pid_ + "; while kill -0 " + pid_ + " 2>/dev/null; do sleep 0.05; done");
    }
    probe::run("rm -rf " + dir_);
  }

 private:
  OwnPulseAudio() = default;
  std::string dir_;
  std::string pid_;
  std::optional<std::string> saved_;
};

// The session manager keeps what the user set for a stream and gives it to the next stream of
// that kind, as a stream that resumes after a pause is: that one comes back at the level set,
// and neither another kind nor the same kind in another layout (a mono value on a stereo stream)
// gets it. On PulseAudio the keeping is its stream-restore module's, on a server of the test's
// own; on PipeWire WirePlumber's, on the desktop's.
TEST(ServerVolume, WhatTheUserSetComesBackToItsOwnKindOnly) {
  std::unique_ptr<OwnPulseAudio> own;
  if (!probe::on_pipewire()) {
    own = OwnPulseAudio::start("", "load-module module-stream-restore");
    if (!own) GTEST_SKIP() << "no PulseAudio here to keep stream volumes";
  }
  const std::string kept = own_kind("kept");
  auto sink = scratch();
  ASSERT_TRUE(sink);
  auto rec = Recorder::start(sink->monitor());
  ASSERT_TRUE(rec.ok()) << rec.error();
  auto calls = std::make_shared<std::atomic<int>>(0);
  StreamRequest mono{1, 48000, 20};
  mono.kind = kept;
  auto first =
      build_output_stream(sink->device(), mono, sine_writer<float>(1000, 0.5, 1, 48000, calls),
                          [](const std::string&) {});
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(first.value().play().ok());
  auto onset = rec.value()->wait_for_sound(0.05f, 0);
  ASSERT_TRUE(onset.has_value());
  auto full = rec.value()->wait_for_steady(0, *onset, 4800, 48, 0.05);
  ASSERT_TRUE(full.has_value());
  const double full_level = probe::tone_amplitude(*full, 48000, 1000);
  auto index = index_on("sink-inputs", "sinks", sink->pa_name());
  ASSERT_TRUE(index);
  ASSERT_TRUE(probe::pactl("set-sink-input-volume " + *index + " 50%"));
  auto set = level_after_fall(*rec.value(), 0.5 * full_level / std::sqrt(2.0));
  ASSERT_TRUE(set) << "the volume set was never heard";
  EXPECT_NEAR(set->first, full_level * kHalfVolume, 0.01) << "the volume set did not stay";

  // The idle pause: the stream's place at the server is given up and taken again.
  first.value().pause();
  ASSERT_TRUE(eventually([&] { return sink->stream_count() == 0; }));
  const size_t paused_at = rec.value()->frames();
  first.value().resume();
  auto back = rec.value()->wait_for_sound(0.01f, paused_at);
  ASSERT_TRUE(back.has_value());
  auto again = rec.value()->wait_for_steady(0, *back + 4800, 9600, 48, 0.005);
  ASSERT_TRUE(again.has_value());
  EXPECT_NEAR(median_tone(*again, 1000), full_level * kHalfVolume, 0.01)
      << "what the user set did not come back after the pause";
  first.value().close();
  ASSERT_TRUE(eventually([&] { return sink->stream_count() == 0; }));

  struct Other {
    const char* what;
    std::string kind;
  };
  for (const auto& o :
       {Other{"another kind", own_kind("other")}, Other{"the same kind in stereo", kept}}) {
    SCOPED_TRACE(o.what);
    StreamRequest stereo{2, 48000, 20};
    stereo.kind = o.kind;
    auto s = build_output_stream(sink->device(), stereo,
                                 sine_writer<float>(1000, 0.5, 2, 48000, calls), nullptr);
    ASSERT_TRUE(s.ok()) << s.error();
    const size_t at = rec.value()->frames();
    ASSERT_TRUE(s.value().play().ok());
    auto start = rec.value()->wait_for_sound(0.05f, at);
    ASSERT_TRUE(start.has_value());
    for (uint16_t ch = 0; ch < 2; ++ch) {
      auto x =
          rec.value()->wait_for_steady(ch, *start + 4800, 9600, 48, 0.95 * 0.5 / std::sqrt(2.0));
      ASSERT_TRUE(x.has_value()) << "channel " << ch << " is quieter than written";
      EXPECT_NEAR(probe::tone_amplitude(*x, 48000, 1000), 0.5, 0.005) << "channel " << ch;
    }
    s.value().close();
    ASSERT_TRUE(eventually([&] { return sink->stream_count() == 0; }));
  }
}

// With flat volumes a stream's volume is the device's: a sound that plays leaves the sink at the
// volume the user gave it.
TEST(ServerVolume, FlatVolumesKeepTheSinkWhereItWas) {
  auto own = OwnPulseAudio::start("flat-volumes = yes", "");
  if (!own) GTEST_SKIP() << "no PulseAudio here to run with flat volumes";
  auto sink = scratch();
  ASSERT_TRUE(sink);
  ASSERT_TRUE(probe::pactl("set-sink-volume " + sink->pa_name() + " 30%"));
  auto volume = [&] { return probe::run("pactl get-sink-volume " + sink->pa_name()); };
  ASSERT_NE(volume().find(" 30% "), std::string::npos) << volume();
  auto rec = Recorder::start(sink->monitor());
  ASSERT_TRUE(rec.ok()) << rec.error();
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto s = build_output_stream(sink->device(), StreamRequest{2, 48000, 20},
                               sine_writer<float>(1000, 0.5, 2, 48000, calls), nullptr);
  ASSERT_TRUE(s.ok()) << s.error();
  ASSERT_TRUE(s.value().play().ok());
  auto onset = rec.value()->wait_for_sound(0.002f, 0);
  ASSERT_TRUE(onset.has_value());
  ASSERT_TRUE(rec.value()->wait_frames(*onset + 9600));
  EXPECT_NE(volume().find(" 30% "), std::string::npos) << volume();
}

TEST(InputStream, UnpluggedMonitorEndsTheCaptureWithOneError) {
  auto sink = scratch();
  ASSERT_TRUE(sink);
  std::atomic<int> errors{0};
  std::string error;
  auto s = build_input_stream(
      sink->monitor(), StreamRequest{2, 48000, 20},
      std::function<void(std::span<const int16_t>)>([](std::span<const int16_t>) {}),
      [&](const std::string& e) {
        error = e;
        errors.fetch_add(1);
      });
  ASSERT_TRUE(s.ok()) << s.error();
  ASSERT_TRUE(s.value().play().ok());
  sink->unload();
  ASSERT_TRUE(eventually([&] { return errors.load() > 0; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(errors.load(), 1);
  EXPECT_EQ(error, text::kDeviceGone);
}

TEST(OutputStream, CloseWaitsForARunningCallbackAndEndsThemAll) {
  auto sink = scratch();
  ASSERT_TRUE(sink);
  struct Probe {
    std::atomic<bool> inside{false};
    std::atomic<bool> closed{false};
    std::atomic<bool> ran_after_close{false};
    std::atomic<int> calls{0};
  };
  auto p = std::make_shared<Probe>();
  auto s = build_output_stream(
      sink->device(), StreamRequest{2, 48000, 20},
      std::function<void(std::span<int16_t>)>([p](std::span<int16_t> out) {
        if (p->closed.load()) p->ran_after_close = true;
        p->inside = true;
        std::fill(out.begin(), out.end(), int16_t{0});
        p->calls.fetch_add(1);
        std::this_thread::sleep_for(3ms);  // widen the window close() must wait through
        p->inside = false;
      }),
      nullptr);
  ASSERT_TRUE(s.ok()) << s.error();
  ASSERT_TRUE(s.value().play().ok());
  ASSERT_TRUE(eventually([&] { return p->calls.load() > 3 && p->inside.load(); }));
  s.value().close();
  EXPECT_FALSE(p->inside.load()) << "close() returned while a callback ran";
  p->closed = true;
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(p->ran_after_close.load());
  EXPECT_FALSE(s.value().is_open());
  EXPECT_EQ(p.use_count(), 1);
}

// What the device thread runs at: its scheduling policy (without the reset-on-fork flag) and its
// nice value, read from inside a callback.
struct Scheduling {
  int policy = -1;
  int nice = 0;
};

Scheduling this_thread_scheduling() {
  return {sched_getscheduler(0) & ~SCHED_RESET_ON_FORK, getpriority(PRIO_PROCESS, 0)};
}

// Whether this process may ask for real-time scheduling at all (the test desktop runs as root; a
// user's session may not).
bool realtime_permitted() {
  bool ok = false;
  std::thread([&] {
    sched_param p{};
    p.sched_priority = 1;
    ok = sched_setscheduler(0, SCHED_RR, &p) == 0;
  }).join();
  return ok;
}

struct SeenScheduling {
  std::mutex mutex;
  std::optional<Scheduling> first;
  Scheduling last;
  int calls = 0;
};

// Records the scheduling of every call; the fifth call sleeps for `stall`.
void note_scheduling(SeenScheduling& seen, std::chrono::milliseconds stall) {
  std::lock_guard lock(seen.mutex);
  const Scheduling now = this_thread_scheduling();
  if (!seen.first) seen.first = now;
  seen.last = now;
  if (++seen.calls == 5) std::this_thread::sleep_for(stall);
}

Result<Stream> noting_output(const Device& d, bool runs_while_idle,
                             std::shared_ptr<SeenScheduling> seen,
                             std::chrono::milliseconds stall) {
  return build_output_stream(d, StreamRequest{2, 48000, 20, 0, runs_while_idle},
                             std::function<void(std::span<float>)>([=](std::span<float> b) {
                               std::fill(b.begin(), b.end(), 0.0f);
                               note_scheduling(*seen, stall);
                             }),
                             nullptr);
}

// A stream that runs while nothing plays starts raised but not real-time; an ordinary one is
// real-time at once. One output callback then holds its thread past the whole buffer, as a
// wake-up lost to a busy machine would: after that underrun the capture thread beside it turns
// real-time too, and so does a stream started later.
TEST(DeviceThread, AllDayStreamsTurnRealTimeOnceAStreamUnderran) {
  if (!realtime_permitted()) GTEST_SKIP() << "real-time scheduling is not permitted here";
  auto sink = scratch();
  ASSERT_TRUE(sink);
  auto ordinary_seen = std::make_shared<SeenScheduling>();
  auto ordinary = noting_output(sink->device(), false, ordinary_seen, 0ms);
  ASSERT_TRUE(ordinary.ok()) << ordinary.error();
  ASSERT_TRUE(ordinary.value().play().ok());
  {
    std::lock_guard lock(ordinary_seen->mutex);
    ASSERT_TRUE(ordinary_seen->first) << "play() returns after the first buffer is written";
    EXPECT_EQ(ordinary_seen->first->policy, SCHED_RR) << "an ordinary stream";
  }
  ordinary.value().close();

  auto out_seen = std::make_shared<SeenScheduling>();
  auto in_seen = std::make_shared<SeenScheduling>();
  auto in = build_input_stream(sink->monitor(), StreamRequest{2, 48000, 20, 0, true},
                               std::function<void(std::span<const float>)>(
                                   [=](std::span<const float>) { note_scheduling(*in_seen, 0ms); }),
                               nullptr);
  ASSERT_TRUE(in.ok()) << in.error();
  ASSERT_TRUE(in.value().play().ok());
  auto out = noting_output(sink->device(), true, out_seen, 150ms);
  ASSERT_TRUE(out.ok()) << out.error();
  ASSERT_TRUE(out.value().play().ok());
  for (auto* seen : {out_seen.get(), in_seen.get()}) {
    SCOPED_TRACE(seen == out_seen.get() ? "output" : "input");
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(seen->mutex);
      return seen->last.policy == SCHED_RR;
    })) << "still not real-time after an output callback 150 ms late";
    std::lock_guard lock(seen->mutex);
    ASSERT_TRUE(seen->first);
    EXPECT_EQ(seen->first->policy, SCHED_OTHER) << "real-time before any stream underran";
    EXPECT_EQ(seen->first->nice, -11);
  }

  auto later_seen = std::make_shared<SeenScheduling>();
  auto later = noting_output(sink->device(), true, later_seen, 0ms);
  ASSERT_TRUE(later.ok()) << later.error();
  ASSERT_TRUE(later.value().play().ok());
  std::lock_guard lock(later_seen->mutex);
  ASSERT_TRUE(later_seen->first);
  EXPECT_EQ(later_seen->first->policy, SCHED_RR) << "a stream started after the underrun";
}

}  // namespace
}  // namespace brimtala::audio
