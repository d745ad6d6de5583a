// What a save costs: the text of a library of N sounds, the whole-file write with its two syncs
// (which the event loop used to wait for), the part of a page's save that the event loop still
// does (the text, handed to the writer thread), and the read at start-up.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "platform/plugins/store.h"
#include "platform/framework/gtk/glib_dispatch.h"
#include "platform/plugins/store_file.h"

namespace brimtala::plugins::store {
namespace {

// Builds a library of `sounds` sounds, each with a distinct id (the suffix counts up from a fixed
// twelve-digit number) and non-ASCII name and path, beside fixed settings and one category, so the
// text holds multibyte characters.
Entries library(int sounds) {
  Json list = Json::array();
  for (int i = 0; i < sounds; ++i)
    list.push_back({{"id", "5f0c1e2a-8b3d-4c6e-9f10-" + std::to_string(100000000000 + i)},
                    {"name", "Гудок " + std::to_string(i)},
                    {"path", "C:\\Звуки\\Категория\\Гудок " + std::to_string(i) + ".mp3"},
                    {"color", "#7c3aed"},
                    {"categoryId", "general"},
                    {"hotkey", "Ctrl+Shift+KeyA"},
                    {"volume", 1}});
  return {{"settings", {{"masterVolume", 0.8}, {"micGain", 1}, {"onboarded", true},
                        {"primaryDevice", "Наушники"}, {"micDevice", nullptr},
                        {"virtualDevice", "CABLE Input"}}},
          {"sounds", list},
          {"categories", Json::array({{{"id", "general"}, {"name", "Общее"}}})}};
}

std::filesystem::path bench_dir() {
  // Made once by mkdtemp, which fills in the X's, and shared by every benchmark; main removes it
  // at the end.
  static std::filesystem::path dir = [] {
    char tmpl[] = "/tmp/brimtala-store-bench.XXXXXX";
    return std::filesystem::path(mkdtemp(tmpl));
  }();
  return dir;
}

// Times only turning the entries into text; file_bytes gives the size of the last text made.
void BM_Text(benchmark::State& state) {
  const Entries e = library(int(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) bytes = to_text(e).size();
  state.counters["file_bytes"] = double(bytes);
}
BENCHMARK(BM_Text)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// Writes the same text to the same file each iteration; a failed write marks the run as errored.
void BM_Save(benchmark::State& state) {
  const std::string text = to_text(library(int(state.range(0))));
  const auto file = bench_dir() / "brimtala-store.json";
  for (auto _ : state)
    if (!write_whole(file, text).ok()) state.SkipWithError("save failed");
}
BENCHMARK(BM_Save)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// Loads a store with autoSave off and fills it key by key through "set", so each timed "save"
// works on the whole library.
void BM_SaveOnTheLoop(benchmark::State& state) {
  brimtala::framework::GlibDispatch loop;
  StoreSet set(bench_dir() / "set", main_thread_timers(loop));
  const Json rid = set.call("load", {{"path", "brimtala-store.json"}, {"options", {{"autoSave", false}}}}).value();
  for (auto& [key, value] : library(int(state.range(0))))
    (void)set.call("set", {{"rid", rid}, {"key", key}, {"value", value}});
  const Json args = {{"rid", rid}};
  for (auto _ : state) {
    set.call("save", args, [](Result<Json>) {});
    // flush() runs with timing paused, so the writer thread's work stays out of the figure and
    // only what the loop does is counted.
    state.PauseTiming();
    set.flush();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SaveOnTheLoop)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// Writes the file once, untimed; DoNotOptimize on the entry count keeps each timed read from being
// dropped.
void BM_Read(benchmark::State& state) {
  const auto file = bench_dir() / "read.json";
  if (!write_whole(file, to_text(library(int(state.range(0))))).ok()) state.SkipWithError("save");
  for (auto _ : state) benchmark::DoNotOptimize(read_file(file).entries.size());
}
BENCHMARK(BM_Read)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brimtala::plugins::store

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // Runs after every benchmark, so the shared directory is gone only once all of them are done
  // with it.
  std::filesystem::remove_all(brimtala::plugins::store::bench_dir());
  return 0;
}
