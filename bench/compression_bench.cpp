// What each OpenEXR compression costs an output: the write of one rendered
// frame, against the render it overlaps in a sequence (the writer thread
// writes frame n - 1 while frame n renders).
//
// Per size, the demo frame is rendered once through Host::RenderFrame
// (render_ms, the same frame's render a sequence overlaps); then its output
// is written with WriteImage as an output of a half or float OpenEXR plate
// with that compression (what effect-host render writes for such a plate),
// SORVANEL_BENCH_ITERATIONS times (default 3), to a temporary folder.
//
// BM_Write/W/H/type/compression (type 0 half, 1 float; compression by index
// into kCompressions): write_ms is the median write, MB the file's size,
// vs_render write_ms / render_ms. A write hides behind the render while
// vs_render stays well under 1; the two then share the cores, so the render
// itself slows by about what the write's threads take from it.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "demo_frame.h"
#include "image_io.h"
#include "plate.h"

namespace bench = sorvanel::bench;
namespace fs = std::filesystem;
using namespace sorvanel::host;

namespace {

using Clock = std::chrono::steady_clock;

const char* const kCompressions[] = {"none",  "rle", "zip",  "zips", "piz",
                                     "pxr24", "b44", "b44a", "dwaa", "dwab"};
const char* const kTypes[] = {"half", "float"};

struct Rendered {
  World output;
  double render_ms = 0;
};

// The demo frame's glow at width x height, rendered once per size.
const Rendered& RenderedFrame(A_long width, A_long height) {
  static std::map<std::pair<A_long, A_long>, Rendered> frames;
  static std::unique_ptr<Host> host;
  auto it = frames.find({width, height});
  if (it != frames.end()) return it->second;
  if (!host) host = bench::StartedHost();
  const World input = MakeDemoFrame(width, height);
  RenderRequest request;
  request.input = &input.def();
  bench::QuietCout quiet;
  host->RenderFrame(request);  // the targets and programs made, as in a running sequence
  const auto start = Clock::now();
  RenderResult result = host->RenderFrame(request);
  const double ms = bench::Seconds(Clock::now() - start) * 1e3;
  if (result.err || !result.output) throw std::runtime_error("the render failed");
  return frames[{width, height}] = Rendered{std::move(result.output), ms};
}

void BM_Write(benchmark::State& state) {
  const A_long width = A_long(state.range(0)), height = A_long(state.range(1));
  const std::string type = kTypes[state.range(2)];
  const std::string compression = kCompressions[state.range(3)];
  const Rendered& frame = RenderedFrame(width, height);
  const fs::path folder =
      fs::temp_directory_path() / ("compression_bench." + std::to_string(getpid()));
  fs::create_directories(folder);
  const std::string path = (folder / "glow.exr").string();
  OutputSettings settings;
  settings.dataFormat = type;
  settings.compression = compression;
  std::vector<double> times;
  for (auto _ : state) {
    const auto start = Clock::now();
    WriteImage(path, frame.output.def(), settings).orThrow();
    times.push_back(bench::Seconds(Clock::now() - start) * 1e3);
  }
  std::sort(times.begin(), times.end());
  const double median = times[times.size() / 2];
  state.counters["write_ms"] = median;
  state.counters["render_ms"] = frame.render_ms;
  state.counters["vs_render"] = median / frame.render_ms;
  state.counters["MB"] = double(fs::file_size(path)) / 1e6;
  state.SetLabel(type + " " + compression);
  fs::remove_all(folder);
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (const auto& [w, h] : {std::pair{1920, 1080}, std::pair{3840, 2160}})
    for (int type = 0; type < 2; ++type)
      for (int c = 0; c < int(std::size(kCompressions)); ++c) b->Args({w, h, type, c});
}

}  // namespace

BENCHMARK(BM_Write)
    ->Apply(Sizes)
    ->Iterations(bench::Iterations(3))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
