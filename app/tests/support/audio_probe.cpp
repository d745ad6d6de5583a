/*
 * Test helpers for audio: shell commands run natively or from Wine, scratch null sinks loaded
 * through pactl, recorders on input devices, signal measurements and generated int16 sources.
 * ScratchSink::load runs `pactl` through `run`, then waits until its device shows in
 * `audio::list_devices`. A Recorder copies each delivery into a buffer sized up front and logs
 * when it came, and the measurement functions work on the spans `channel` and `interleaved`
 * return. Under Wine, where `endpoints_fixed_per_process` holds, a sink is found only if this
 * process's endpoint list already had its description, which `list_ahead` checks for a set of
 * sinks.
 */
#include "support/audio_probe.h"

#ifdef _WIN32
#include <process.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <functional>
#include <mutex>
#include <numbers>
#include <sstream>
#include <thread>

#include "support/eventually.h"
#ifdef _WIN32
#include "platform/os/utf16_win32.h"
#endif

namespace brimtala::probe {

#ifdef _WIN32
// Under Wine the shell is the machine's Unix one, started as a Unix program: Wine gives it none of
// our handles and gives us no handle of it, so its output and status come back through files of
// its own, the status file made last, by a rename.
std::string run(const std::string& command, int* status) {
  // Numbers each call within the process, so concurrent calls never share temp files.
  static std::atomic<unsigned> counter{0};
  const std::string base = "/tmp/brimtala-run-" + std::to_string(::GetCurrentProcessId()) + "-" +
                           std::to_string(counter.fetch_add(1));
  // The status goes to a .tmp file and is renamed, so the .status file appears only once it is
  // complete and a poll never reads half a number.
  const std::string script = "( " + command + " ) >" + base + ".out; echo $? >" + base +
                             ".tmp && mv " + base + ".tmp " + base + ".status";
  // The argument crosses the Windows command line: quoted by that line's rules.
  std::wstring arg = L"\"";
  const std::wstring cmd = os::to_utf16(script);
  // Backslashes are literal unless they precede a quote or the closing quote: before a quote they
  // are doubled plus one, and trailing ones are doubled. Example: `a\"b` becomes `a\\\"b`, and
  // `x\` becomes `x\\` before the closing quote.
  for (size_t i = 0;; ++i) {
    size_t slashes = 0;
    while (i < cmd.size() && cmd[i] == L'\\') ++i, ++slashes;
    if (i == cmd.size()) {
      arg.append(slashes * 2, L'\\');
      break;
    }
    arg.append(cmd[i] == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    arg += cmd[i];
  }
  arg += L'"';
  std::wstring line = L"/bin/sh -c " + arg;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // `Z:` is Wine's drive for the Unix root, so this starts the Unix /bin/sh.
  if (!::CreateProcessW(L"Z:\\bin\\sh", line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &si, &pi)) {
    if (status) *status = -1;
    return {};
  }
  // Nothing waits on these handles; completion is seen only through the status file.
  if (pi.hThread) ::CloseHandle(pi.hThread);
  if (pi.hProcess) ::CloseHandle(pi.hProcess);
  auto windows_path = [](const std::string& unix_path) {
    std::wstring w = L"Z:" + os::to_utf16(unix_path);
    std::replace(w.begin(), w.end(), L'/', L'\\');
    return w;
  };
  // Returns false while the file does not exist yet, which is what the poll below waits on.
  auto read_all = [](const std::wstring& path, std::string& out) {
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    char buf[4096];
    DWORD n = 0;
    while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
    ::CloseHandle(h);
    return true;
  };
  const std::wstring status_file = windows_path(base + ".status");
  const std::wstring out_file = windows_path(base + ".out");
  std::string code;
  // Bounded: a command that never ends is reported as failed.
  const bool ended =
      test::eventually([&] { return read_all(status_file, code); }, std::chrono::seconds(60));
  std::string out;
  read_all(out_file, out);
  ::DeleteFileW(status_file.c_str());
  ::DeleteFileW(out_file.c_str());
  // `code` holds text such as "0\n"; atoi stops at the newline. A shell that never writes the
  // status within 60 s gives -1.
  if (status) *status = ended ? std::atoi(code.c_str()) : -1;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

bool endpoints_fixed_per_process() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  // True under Wine, whose ntdll exports `wine_get_version`.
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
}
#else
bool endpoints_fixed_per_process() { return false; }

// Here `status` is pclose's raw wait status, not the decoded exit code; it is zero only when the
// command exits with 0, which is all the callers test.
std::string run(const std::string& command, int* status) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) {
    if (status) *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = ::pclose(p);
  if (status) *status = rc;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}
#endif

namespace {

using test::eventually;

// Returns the first device of the right direction whose name equals `name` exactly; devices whose
// name cannot be read are skipped.
std::optional<audio::Device> find(std::string_view name, bool output) {
  auto devices = audio::list_devices();
  if (!devices) return std::nullopt;
  for (auto& d : devices.value()) {
    if ((output ? d.supports_output() : d.supports_input()) && d.name().ok() &&
        d.name().value() == name) {
      return d;
    }
  }
  return std::nullopt;
}

// Gives each sink loaded in this process its own number, so names with the pid never collide.
std::atomic<int> sink_counter{0};

// Under Wine a sink loaded again is reached through the entry its name was listed under, so the
// name follows from the description alone.
std::string stable_name(const std::string& description) {
  // Every character that is not a letter or digit becomes '_'. Example: "Probe A-1" gives
  // "brimtala_probe_probe_a_1".
  std::string out = "brimtala_probe_";
  for (unsigned char c : description) {
    out += std::isalnum(c) ? char(std::tolower(c)) : '_';
  }
  return out;
}

}  // namespace

bool server_lists_sink(const std::string& pa_name) {
  // Each line of the short listing is "<index> <name> …"; only the second field is compared.
  std::istringstream lines(run("pactl list short sinks 2>/dev/null"));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string index, name;
    if (fields >> index >> name && name == pa_name) return true;
  }
  return false;
}

std::optional<audio::Device> find_output(std::string_view name) { return find(name, true); }
std::optional<audio::Device> find_input(std::string_view name) { return find(name, false); }

// Finds the sink's server index, then counts the sink inputs whose second field is that index; 0
// when the sink is not listed.
size_t ScratchSink::stream_count() const {
  std::istringstream sinks(run("pactl list short sinks"));
  std::string line, index;
  while (std::getline(sinks, line)) {
    std::istringstream fields(line);
    std::string idx, name;
    fields >> idx >> name;
    if (name == pa_name_) index = idx;
  }
  if (index.empty()) return 0;
  // "<index>\t<sink>\t…" per sink input
  std::istringstream inputs(run("pactl list short sink-inputs"));
  size_t n = 0;
  while (std::getline(inputs, line)) {
    std::istringstream fields(line);
    std::string idx, sink;
    fields >> idx >> sink;
    if (sink == index) ++n;
  }
  return n;
}

Result<std::unique_ptr<ScratchSink>> ScratchSink::load(Options o) {
  std::unique_ptr<ScratchSink> s(new ScratchSink);
  const int n = sink_counter.fetch_add(1);
  // Outside Wine the name has the pid and the counter, e.g. "brimtala_probe_4321_0".
  s->pa_name_ = "brimtala_probe_" + std::to_string(::getpid()) + "_" + std::to_string(n);
  s->description_ = o.description.empty()
                        ? "Probe " + std::to_string(::getpid()) + " " + std::to_string(n)
                        : o.description;
  if (endpoints_fixed_per_process()) s->pa_name_ = stable_name(s->description_);
  // The shell strips the outer double quotes and the backslashes, so pactl receives
  // sink_properties='device.description="<description>"', which keeps spaces in the description.
  // `2>&1` puts pactl's error text into `out` for the message.
  const std::string cmd = "pactl load-module module-null-sink sink_name=" + s->pa_name_ +
                          " \"sink_properties='device.description=\\\"" + s->description_ +
                          "\\\"'\" norewinds=1 rate=" + std::to_string(o.rate) +
                          " channels=" + std::to_string(o.channels) + " format=" + o.format +
                          " 2>&1";
  int status = 0;
  std::string out = run(cmd, &status);
  if (status != 0) return Err{"pactl load-module failed: " + out};
  // On success pactl prints only the new module's index.
  s->module_ = static_cast<uint32_t>(std::stoul(out));
  // Set before the checks below, so when one of them returns an error the ScratchSink is destroyed
  // and its module unloaded.
  s->loaded_ = true;
  // An entry of the fixed list is there before the sink is: the server's listing comes first.
  if (endpoints_fixed_per_process() &&
      !eventually([&] { return server_lists_sink(s->pa_name_); }, std::chrono::seconds(10))) {
    return Err{"the server does not list the sink " + s->pa_name_};
  }
  std::optional<audio::Device> dev;
  // Under Wine the device list does not change later, so one lookup decides; elsewhere the device
  // is polled for up to 10 s.
  if (endpoints_fixed_per_process()) {
    dev = find_output(s->description_);
    if (!dev) {
      return Err{"the sink " + s->description_ +
                 " is not in this process's endpoint list, which Wine makes once (list_ahead)"};
    }
  } else if (!eventually([&] { return (dev = find_output(s->description_)).has_value(); },
                         std::chrono::seconds(10))) {
    return Err{"the sink " + s->description_ + " did not appear"};
  }
  s->device_ = *dev;
  return s;
}

// Tells which of several inputs named `monitor_name` listens to `sink` by playing a tone into it
// and seeing which recorder hears it. The mutex is held for the whole call, so calls run one at a
// time and share the cache.
std::optional<audio::Device> monitor_by_ear(const audio::Device& sink,
                                            const std::string& monitor_name) {
  static std::mutex mu;
  static std::vector<std::pair<audio::Device, audio::Device>> known;
  std::lock_guard lock(mu);
  // Answers already found are reused by endpoint identity without playing again.
  for (const auto& [s, m] : known) {
    if (s.same_endpoint(sink)) return m;
  }
  auto devices = audio::list_devices();
  if (!devices) return std::nullopt;
  std::vector<audio::Device> candidates;
  for (const auto& d : devices.value()) {
    if (d.supports_input() && d.name().ok() && d.name().value() == monitor_name) {
      candidates.push_back(d);
    }
  }
  // With zero candidates there is no answer and with one there is nothing to tell apart, so no
  // tone is played.
  if (candidates.size() <= 1) {
    return candidates.empty() ? std::nullopt : std::optional(candidates[0]);
  }
  std::vector<std::unique_ptr<Recorder>> recs;
  for (const auto& c : candidates) {
    auto r = Recorder::start(c, 2, 48000, 20);
    if (!r) return std::nullopt;
    recs.push_back(std::move(r).value());
  }
  // Loud means the last 960 frames (20 ms at 48 kHz) of channel 0 have an RMS above 0.05. The 0.3
  // tone has an RMS of about 0.21, well above that.
  auto loud = [&](size_t k) {
    const size_t n = recs[k]->frames();
    return n > 960 && rms(recs[k]->channel(0, n - 960, n)) > 0.05;
  };
  // Shared with the stream callback, which writes silence once this is cleared.
  std::atomic<bool> sounding{true};
  double phase = 0;
  auto tone = audio::build_output_stream(
      sink, {2, 48000, 20}, std::function<void(std::span<float>)>([&](std::span<float> out) {
        // Both channels of each frame get the same 1000 Hz sample; the phase advances by
        // 2π·1000/48000 per frame.
        for (size_t i = 0; i + 1 < out.size(); i += 2) {
          out[i] = out[i + 1] = sounding ? float(0.3 * std::sin(phase)) : 0.0f;
          phase += 2 * std::numbers::pi * 1000 / 48000;
        }
      }),
      [](const std::string&) {});
  if (!tone || !tone.value().play()) return std::nullopt;
  std::optional<size_t> heard;
  eventually(
      [&] {
        for (size_t k = 0; k < recs.size(); ++k) {
          // When several are loud the last one checked is taken; the check after the tone stops
          // rejects that case.
          if (loud(k)) heard = k;
        }
        return heard.has_value();
      },
      std::chrono::seconds(5));
  sounding = false;
  // Quiet again before anything else listens there.
  if (heard) eventually([&] { return !loud(*heard); }, std::chrono::seconds(5));
  tone.value().close();
  if (!heard) return std::nullopt;
  for (size_t k = 0; k < recs.size(); ++k) {
    // A candidate still loud after the tone stopped can't be told apart, so no answer is given.
    if (k != *heard && loud(k)) return std::nullopt;  // heard on two: no answer
  }
  known.emplace_back(sink, candidates[*heard]);
  return candidates[*heard];
}

namespace {

// Each sink by its description, with its module's further arguments.
Status list_ahead_with(const std::vector<std::pair<std::string, std::string>>& sinks) {
  // Outside Wine devices appear as sinks are loaded, so there is nothing to check.
  if (!endpoints_fixed_per_process()) return ok();
  std::vector<std::string> descriptions;
  for (const auto& [d, args] : sinks) descriptions.push_back(d);
  std::vector<std::string> modules;
  auto unload_all = [&] {
    for (const auto& m : modules) run("pactl unload-module " + m + " 2>&1");
    for (const auto& d : descriptions) {
      // Waits until the server has dropped each name, so a later load of the same description is
      // not confused with this one.
      eventually([&] { return !server_lists_sink(stable_name(d)); }, std::chrono::seconds(10));
    }
  };
  for (const auto& [d, args] : sinks) {
    int status = 0;
    std::string out = run("pactl load-module module-null-sink sink_name=" + stable_name(d) +
                              " \"sink_properties='device.description=\\\"" + d +
                              "\\\"'\" norewinds=1" + args + " 2>&1",
                          &status);
    if (status != 0) {
      unload_all();
      return Err{"pactl load-module failed: " + out};
    }
    // `out` is the module index text, used as is by `pactl unload-module`.
    modules.push_back(out);
    if (!eventually([&] { return server_lists_sink(stable_name(d)); }, std::chrono::seconds(10))) {
      unload_all();
      return Err{"the server does not list the sink " + stable_name(d)};
    }
  }
  std::string missing;
  for (const auto& d : descriptions) {
    // The server lists the sink, yet this process's endpoint list may not have it.
    if (!find_output(d)) missing += " '" + d + "'";
  }
  // Every sink is unloaded whether or not all were found, so the check leaves none behind.
  unload_all();
  if (!missing.empty()) return Err{"not listed ahead (the list was made before):" + missing};
  return ok();
}

}  // namespace

Status list_ahead(const std::vector<std::string>& descriptions) {
  std::vector<std::pair<std::string, std::string>> sinks;
  // No further module arguments: each sink takes the server's default shape.
  for (const auto& d : descriptions) sinks.emplace_back(d, "");
  return list_ahead_with(sinks);
}

Status list_ahead(const std::vector<ScratchSink::Options>& shapes) {
  std::vector<std::pair<std::string, std::string>> sinks;
  for (const auto& o : shapes) {
    // Adds the same rate, channels and format that `load` gives its sink, e.g. " rate=44100
    // channels=1 format=<format>".
    sinks.emplace_back(o.description, " rate=" + std::to_string(o.rate) + " channels=" +
                                          std::to_string(o.channels) + " format=" + o.format);
  }
  return list_ahead_with(sinks);
}

ScratchSink::~ScratchSink() { unload(); }

// Clearing `loaded_` first makes a second call, and the destructor after an explicit unload, do
// nothing.
void ScratchSink::unload() {
  if (!loaded_) return;
  loaded_ = false;
  run("pactl unload-module " + std::to_string(module_) + " 2>&1");
  // Under Wine the device list never changes, so the wait is on the server's listing instead.
  if (endpoints_fixed_per_process()) {
    eventually([&] { return !server_lists_sink(pa_name_); }, std::chrono::seconds(10));
    return;
  }
  eventually([&] { return !find_output(description_).has_value(); }, std::chrono::seconds(10));
}

audio::Device ScratchSink::monitor() const {
  auto m = find_input(monitor_description());
  // A default Device when no input has the monitor's description.
  return m ? *m : audio::Device();
}

// ---- Recorder

struct Recorder::Shared {
  // Interleaved samples, `channels` per frame, written only up to `frames`.
  std::vector<float> buf;
  size_t channels = 2;
  std::atomic<size_t> frames{0};
  struct Arrival {
    size_t end_frame;
    Clock::time_point at;
  };
  // One entry per delivery: the frame count after it and when it arrived.
  std::vector<Arrival> arrivals;
  std::atomic<size_t> arrival_count{0};
};

Result<std::unique_ptr<Recorder>> Recorder::start(const audio::Device& source, uint16_t channels,
                                                  uint32_t rate, double max_seconds,
                                                  std::optional<std::string> kind) {
  std::unique_ptr<Recorder> r(new Recorder);
  r->channels_ = channels;
  r->rate_ = rate;
  auto sh = std::make_shared<Shared>();
  sh->channels = channels;
  // Example: 20 s at 48000 Hz and 2 channels holds 1,920,000 floats; nothing is stored after the
  // buffer fills.
  sh->buf.resize(static_cast<size_t>(max_seconds * rate) * channels);
  // Room for one delivery per millisecond over `max_seconds`; deliveries past that are not logged.
  sh->arrivals.resize(static_cast<size_t>(max_seconds * 1000));
  r->shared_ = sh;
  // The callback keeps a raw pointer; `shared_` keeps the Shared alive.
  Shared* s = sh.get();
  audio::InputCallback data =
      std::function<void(std::span<const float>)>([s](std::span<const float> in) {
        // The callback is the only writer of `frames` and `arrival_count` in this code, so relaxed
        // loads read its own last stores.
        const size_t at = s->frames.load(std::memory_order_relaxed) * s->channels;
        // Only whole frames are copied, and never past the buffer; once it is full `n` is 0 and
        // `frames` stays put.
        const size_t n = std::min(in.size() / s->channels * s->channels, s->buf.size() - at);
        std::copy_n(in.begin(), n, s->buf.begin() + static_cast<ptrdiff_t>(at));
        const size_t end = (at + n) / s->channels;
        const size_t k = s->arrival_count.load(std::memory_order_relaxed);
        if (k < s->arrivals.size()) {
          s->arrivals[k] = {end, Clock::now()};
          s->arrival_count.store(k + 1, std::memory_order_release);
        }
        // Stored with release after the copy, so a reader that acquires `frames` sees every sample
        // below it.
        s->frames.store(end, std::memory_order_release);
      });
  audio::StreamRequest req;
  req.channels = channels;
  req.sample_rate = rate;
  if (kind) req.kind = std::move(*kind);
  auto stream = audio::build_input_stream(source, req, std::move(data), nullptr);
  if (!stream) return Err{stream.error()};
  r->stream_ = std::move(stream.value());
  Status st = r->stream_.play();
  if (!st) return Err{st.error()};
  return r;
}

Recorder::~Recorder() { stream_.close(); }

size_t Recorder::frames() const { return shared_->frames.load(std::memory_order_acquire); }

bool Recorder::wait_frames(size_t n, std::chrono::milliseconds timeout) const {
  return eventually([&] { return frames() >= n; }, timeout);
}

size_t Recorder::record_for(uint32_t ms) {
  // Example: 250 ms at 48000 Hz adds 12000 frames to the target. The count reached is returned
  // even if the wait ran out first.
  const size_t target = frames() + static_cast<size_t>(rate_) * ms / 1000;
  wait_frames(target, std::chrono::milliseconds(ms) + std::chrono::seconds(10));
  return frames();
}

std::vector<float> Recorder::channel(uint16_t ch, size_t from, size_t to) const {
  // Clamped to the frames written; a `from` at or past `to` gives an empty vector.
  to = std::min(to, frames());
  std::vector<float> out;
  for (size_t f = from; f < to; ++f) out.push_back(shared_->buf[f * channels_ + ch]);
  return out;
}

std::vector<float> Recorder::interleaved(size_t from, size_t to) const {
  to = std::min(to, frames());
  if (from >= to) return {};
  return std::vector<float>(shared_->buf.begin() + static_cast<ptrdiff_t>(from * channels_),
                            shared_->buf.begin() + static_cast<ptrdiff_t>(to * channels_));
}

std::optional<size_t> Recorder::wait_for_sound(float threshold, size_t from,
                                               std::chrono::milliseconds timeout) const {
  std::optional<size_t> found;
  // Kept across polls, so each poll scans only frames that arrived since the last one.
  size_t scanned = from;
  eventually(
      [&] {
        const size_t end = frames();
        for (; scanned < end; ++scanned) {
          for (size_t c = 0; c < channels_; ++c) {
            if (std::fabs(shared_->buf[scanned * channels_ + c]) > threshold) {
              found = scanned;
              return true;
            }
          }
        }
        return false;
      },
      timeout);
  return found;
}

std::optional<std::vector<float>> Recorder::wait_for_steady(
    uint16_t ch, size_t from, size_t count, size_t window, double threshold,
    std::chrono::milliseconds timeout) const {
  // A window whose RMS is below `threshold` moves `start` past it, so success needs `count` frames
  // of windows none of which is quiet since the last quiet one. Example: window 480 and count 960
  // need two such windows in a row.
  size_t start = from;  // the current candidate's first frame
  size_t next = from;   // the next window to look at
  std::vector<float> w(window);
  const bool found = eventually(
      [&] {
        const size_t end = frames();
        while (next + window <= end) {
          for (size_t i = 0; i < window; ++i) w[i] = shared_->buf[(next + i) * channels_ + ch];
          if (rms(w) < threshold) {
            start = next + window;
          }
          next += window;
          if (next - start >= count) return true;
        }
        return false;
      },
      timeout);
  if (!found) return std::nullopt;
  return channel(ch, start, start + count);
}

// The delivery that carried frame `f` is the first whose end lies beyond `f`; nothing when that
// delivery has not come yet or was not logged.
std::optional<Clock::time_point> Recorder::arrival_of(size_t f) const {
  const size_t k = shared_->arrival_count.load(std::memory_order_acquire);
  for (size_t i = 0; i < k; ++i) {
    if (shared_->arrivals[i].end_frame > f) return shared_->arrivals[i].at;
  }
  return std::nullopt;
}

std::optional<Clock::time_point> Recorder::capture_time_of(size_t f) const {
  const size_t k = shared_->arrival_count.load(std::memory_order_acquire);
  for (size_t i = 0; i < k; ++i) {
    const auto& a = shared_->arrivals[i];
    if (a.end_frame > f) {
      // Backs off by the frames after `f` in that delivery. Example: end 4800, f 4320 at 48000 Hz
      // puts `f` 10 ms before the arrival.
      const double after = static_cast<double>(a.end_frame - f) / rate_;
      return a.at -
             std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(after));
    }
  }
  return std::nullopt;
}

// ---- measurements

double rms(std::span<const float> x) {
  // An empty span gives 0 rather than dividing by zero.
  if (x.empty()) return 0.0;
  double sum = 0.0;
  for (float v : x) sum += static_cast<double>(v) * v;
  return std::sqrt(sum / static_cast<double>(x.size()));
}

double peak(std::span<const float> x) {
  double p = 0.0;
  for (float v : x) p = std::max(p, static_cast<double>(std::fabs(v)));
  return p;
}

// Correlates a Hann-windowed span with a complex sinusoid at `hz`; dividing by the window's sum
// and doubling gives the sinusoid's amplitude, e.g. about 0.3 for a full 0.3 sine at `hz`. Fewer
// than two samples give 0, since the window divides by n-1.
double tone_amplitude(std::span<const float> x, double rate, double hz) {
  const size_t n = x.size();
  if (n < 2) return 0.0;
  double re = 0.0, im = 0.0, wsum = 0.0;
  const double two_pi = 2.0 * std::numbers::pi;
  for (size_t i = 0; i < n; ++i) {
    const double w = 0.5 - 0.5 * std::cos(two_pi * static_cast<double>(i) / (n - 1));
    const double ph = two_pi * hz * static_cast<double>(i) / rate;
    re += w * x[i] * std::cos(ph);
    im -= w * x[i] * std::sin(ph);
    wsum += w;
  }
  return 2.0 * std::hypot(re, im) / wsum;
}

double frequency(std::span<const float> x, double rate) {
  std::optional<double> first;
  double last = 0.0;
  size_t crossings = 0;
  for (size_t i = 1; i < x.size(); ++i) {
    if (x[i - 1] < 0.0f && x[i] >= 0.0f) {
      // Linear interpolation between the samples: x[i-1] = -0.1 and x[i] = 0.3 put the crossing a
      // quarter of the way, at i-1+0.25.
      const double t = (i - 1) + x[i - 1] / static_cast<double>(x[i - 1] - x[i]);
      if (!first) first = t;
      last = t;
      ++crossings;
    }
  }
  if (crossings < 2) return 0.0;
  // Crossings-1 whole periods over the samples between the first and last crossing. Example: 11
  // crossings 480 samples apart at 48000 Hz give 10·48000/480 = 1000 Hz.
  return static_cast<double>(crossings - 1) * rate / (last - *first);
}

// Looks at whole windows that do not overlap and ignores a trailing partial one, so the result is
// a multiple of `window`.
size_t longest_quiet_run(std::span<const float> x, size_t window, double threshold) {
  size_t longest = 0, run_len = 0;
  for (size_t off = 0; off + window <= x.size(); off += window) {
    if (rms(x.subspan(off, window)) < threshold) {
      run_len += window;
      longest = std::max(longest, run_len);
    } else {
      run_len = 0;
    }
  }
  return longest;
}

size_t count_beyond(std::span<const float> x, double threshold) {
  return static_cast<size_t>(
      std::count_if(x.begin(), x.end(), [&](float v) { return std::fabs(v) > threshold; }));
}

LevelSpan level_span(std::span<const float> x, float level) {
  LevelSpan s;
  // A sample counts as at `level` within 0.01.
  auto at = [&](float v) { return std::fabs(v - level) < 0.01f; };
  for (size_t i = 0; i < x.size(); ++i) {
    if (!at(x[i])) continue;
    if (s.count == 0) s.first = i;
    s.last = i;
    ++s.count;
  }
  // Between the first and last sample at the level, any sample that is neither at the level nor
  // near silence (below 0.01) marks the span unclean.
  for (size_t i = s.first; s.count && i <= s.last; ++i) {
    if (!at(x[i]) && std::fabs(x[i]) >= 0.01f) s.clean = false;
  }
  return s;
}

// Returns an empty string when two sounds at 0.3 and 0.6 each came whole and in order, else a
// description of the first fault found. Example: with `frames` 4800 and `may_drop` 96, a first
// sound whose length is 4700 is reported as cut short.
std::string whole_in_order(std::span<const float> x, size_t frames, size_t may_drop) {
  const LevelSpan a = level_span(x, 0.3f);
  const LevelSpan b = level_span(x, 0.6f);
  auto told = [](const char* what, const LevelSpan& s) {
    return std::string(what) + " (" + std::to_string(s.count) + " frames at its level over " +
           std::to_string(s.length()) + ")";
  };
  if (!a.clean || !b.clean) return "a sound overlaps another";
  if (a.count > frames) return told("the first has frames twice", a);
  if (a.length() + may_drop < frames) return told("the first was cut short", a);
  if (b.count > frames) return told("the second has frames twice", b);
  if (b.length() + may_drop < frames) return told("the second lost a piece", b);
  if (a.last >= b.first) return "the second began before the first ended";
  return "";
}

// ---- sources

SineSource::SineSource(uint16_t channels, uint32_t rate, double hz, double amplitude, size_t frames)
    : channels_(channels), rate_(rate), hz_(hz), amplitude_(amplitude), frames_(frames) {}

size_t SineSource::read(std::span<int16_t> out) {
  size_t w = 0;
  // Only whole frames are written; `frames_` of 0 means no end. The count returned is of samples,
  // not frames.
  while (w + channels_ <= out.size() && (frames_ == 0 || pos_ < frames_)) {
    const double v =
        amplitude_ * std::sin(2.0 * std::numbers::pi * hz_ * static_cast<double>(pos_) / rate_);
    // Example: amplitude 0.5 gives a peak of 0.5·32767 = 16383.5, rounded to 16384.
    const auto s = static_cast<int16_t>(std::lround(std::clamp(v, -1.0, 1.0) * 32767.0));
    for (size_t c = 0; c < channels_; ++c) out[w++] = s;
    ++pos_;
  }
  return w;
}

LevelSource::LevelSource(std::vector<double> levels, uint32_t rate, size_t frames)
    : levels_(std::move(levels)), rate_(rate), frames_(frames) {}

size_t LevelSource::read(std::span<int16_t> out) {
  size_t w = 0;
  // One channel per level; each channel holds its level for every frame.
  const size_t ch = levels_.size();
  while (w + ch <= out.size() && (frames_ == 0 || pos_ < frames_)) {
    for (size_t c = 0; c < ch; ++c) {
      out[w++] = static_cast<int16_t>(std::lround(std::clamp(levels_[c], -1.0, 1.0) * 32767.0));
    }
    ++pos_;
  }
  return w;
}

}  // namespace brimtala::probe
