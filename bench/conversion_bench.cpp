// The host's row conversions of a sequence's neighbouring frames: a frame's
// read and the previous frame's write convert rows on the host's shared
// thread pool at the same time, from their own threads.
//
// BM_Conversions/W/H/mode: float frames of W x H as OpenEXR has them (four
// channels, premultiplied colour), in 64-row bands as image_io moves them.
//   mode 0 (read)   band samples -> a float world (RowFromFloats, divided by
//                   alpha) over ForRowChunks, band after band.
//   mode 1 (write)  a float world -> band samples (FloatsFromRow, multiplied
//                   by alpha) the same way.
//   mode 2 (both)   the read on this thread and the write on another, started
//                   together; the time is until both are done.
// If the pool takes its callers' jobs at the same time, both is about the
// longer of read and write (the pool's threads shared); if it takes them in
// turns, about their sum. `vs_sum` is the time over read + write alone,
// measured in the same iterations. Wall time, SORVANEL_BENCH_ITERATIONS
// iterations (default 20).
// BM_ReadWhileWriting/W/H/both: the same through the files themselves:
// ReadImage of one float OpenEXR frame and WriteImage of another, one after
// the other (both 0) or at once (both 1). The codecs' own time is in it.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "demo_frame.h"
#include "image_io.h"
#include "iterate.h"
#include "pixel_conversion.h"

namespace bench = sorvanel::bench;
namespace fs = std::filesystem;
using namespace sorvanel::host;

namespace {

using Clock = std::chrono::steady_clock;
constexpr A_long kBand = 64;
constexpr int kChannels = 4;

double MsSince(Clock::time_point start) { return bench::Seconds(Clock::now() - start) * 1e3; }

struct Frames {
  A_long width, height;
  std::vector<float> file;  // the read's source, whole (a band is a slice of it)
  World read_into, write_from;
  std::vector<float> band;  // the write's band buffer

  Frames(A_long w, A_long h)
      : width(w),
        height(h),
        file(std::size_t(w) * std::size_t(h) * kChannels),
        read_into(w, h, PF_PixelFormat_ARGB128),
        write_from(w, h, PF_PixelFormat_ARGB128),
        band(std::size_t(w) * std::size_t(kBand) * kChannels) {
    for (std::size_t i = 0; i < file.size(); ++i) file[i] = float(i % 251) / 250.0f;
    for (A_long y = 0; y < h; ++y)
      for (A_long x = 0; x < w; ++x)
        write_from.At<PF_PixelFloat>(x, y) = PF_PixelFloat{0.5f, float(x % 7), 0.25f, 1.0f};
  }

  void Read() {
    FileChannels ch;
    ch.alpha = 3;
    ch.ncolour = 3;
    ch.colour[0] = 0, ch.colour[1] = 1, ch.colour[2] = 2;
    const std::size_t row = std::size_t(width) * kChannels;
    for (A_long top = 0; top < height; top += kBand)
      ForRowChunks(top, std::min(height, top + kBand), width, [&](A_long y0, A_long y1) {
        for (A_long y = y0; y < y1; ++y)
          RowFromFloats(file.data() + std::size_t(y) * row, kChannels, ch, true, width,
                        &read_into.At<PF_PixelFloat>(0, y));
      });
  }

  void Write() {
    const std::size_t row = std::size_t(width) * kChannels;
    for (A_long top = 0; top < height; top += kBand)
      ForRowChunks(top, std::min(height, top + kBand), width, [&](A_long y0, A_long y1) {
        for (A_long y = y0; y < y1; ++y)
          FloatsFromRow(*write_from.get(), 32, y, kChannels, true,
                        band.data() + std::size_t(y - top) * row);
      });
  }
};

// Runs a and b on two threads started together; the wall time in ms.
template <class A, class B>
double AtOnce(A a, B b) {
  const Clock::time_point start = Clock::now();
  std::thread other(b);
  a();
  other.join();
  return MsSince(start);
}

template <class F>
double Timed(F f) {
  const Clock::time_point start = Clock::now();
  f();
  return MsSince(start);
}

void BM_Conversions(benchmark::State& state) {
  Frames frames(A_long(state.range(0)), A_long(state.range(1)));
  const int mode = int(state.range(2));
  frames.Read(), frames.Write();  // memory touched, pool started
  double sum_ms = 0, measured_ms = 0;
  for (auto _ : state) {
    const double read_ms = Timed([&] { frames.Read(); });
    const double write_ms = Timed([&] { frames.Write(); });
    const double ms = mode == 0   ? read_ms
                      : mode == 1 ? write_ms
                                  : AtOnce([&] { frames.Read(); }, [&] { frames.Write(); });
    sum_ms += read_ms + write_ms;
    measured_ms += ms;
    state.SetIterationTime(ms / 1e3);
  }
  state.counters["vs_sum"] = measured_ms / sum_ms;
  state.counters["pool_threads"] = ThreadPool::Shared().size();
}
BENCHMARK(BM_Conversions)
    ->ArgNames({"w", "h", "mode"})
    ->ArgsProduct({{1920}, {1080}, {0, 1, 2}})
    ->ArgsProduct({{3840}, {2160}, {0, 1, 2}})
    ->Iterations(bench::Iterations(20))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_ReadWhileWriting(benchmark::State& state) {
  const A_long w = A_long(state.range(0)), h = A_long(state.range(1));
  const bool both = state.range(2) != 0;
  const fs::path folder =
      fs::temp_directory_path() / ("conversion_bench_" + std::to_string(getpid()));
  fs::create_directories(folder);
  const std::string in = (folder / "in.exr").string(), out = (folder / "out.exr").string();
  const World frame = MakeDemoFrame(w, h);
  WriteImage(in, *frame.get()).orThrow();
  const auto read = [&] {
    World world;
    ReadImage(in, 32, &world).orThrow();
  };
  const auto write = [&] { WriteImage(out, *frame.get()).orThrow(); };
  read(), write();
  for (auto _ : state) {
    const double ms = both ? AtOnce(read, write) : Timed(read) + Timed(write);
    state.SetIterationTime(ms / 1e3);
  }
  fs::remove_all(folder);
}
BENCHMARK(BM_ReadWhileWriting)
    ->ArgNames({"w", "h", "both"})
    ->ArgsProduct({{1920}, {1080}, {0, 1}})
    ->ArgsProduct({{3840}, {2160}, {0, 1}})
    ->Iterations(bench::Iterations(10))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
