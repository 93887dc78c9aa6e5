// The GPU passes of one frame against the bare cost of their texture reads.
//
// BM_GlowFrame times RenderGlowPasses at 1920 x 1080 float with the default
// settings, on a thread whose context and render resources are already up
// (one frame is drawn before timing), and in the same iterations the same
// texture reads made by trivial shaders: the glow-input read, per level a
// vertical pass of 2 stepsH + 1 taps at the level's size and a horizontal pass
// of 2 stepsW + 1 taps at the output's size blended into an output-sized
// target, and the post-process read, with constant weights. Each is closed by
// glFinish so llvmpipe's work is inside its time. The frame also includes its
// upload and read-back; those are timed on their own through the effect's
// transfer functions, so the passes alone can be compared too.
//
// BM_RenderDataMemory renders one frame at each size after shrinking the
// render data to a tiny frame, and reports the bytes of its targets and the
// process's peak resident growth over that frame.

#include <benchmark/benchmark.h>

#include <glbinding/gl/gl.h>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "bench_support.h"
#include "demo_frame.h"
#include "gl_base.h"
#include "global.h"
#include "raw_sampling.h"
#include "suite_handler.h"
#include "transfer.h"
#include "worlds.h"

using namespace gl;
using sorvanel::host::World;
namespace bench = sorvanel::bench;
using bench::kFloat;
using bench::Median;
using bench::RawSampling;
using bench::Rig;
using bench::TheRig;

namespace {

constexpr A_long kWidth = 1920;
constexpr A_long kHeight = 1080;

// The frame's own upload and read-back, through the effect's functions, on
// the render data's output-sized target.
double TimeTransfer(Rig& rig, World& source, World& output) {
  AESDK_OpenGL::HostContextGuard guard;
  auto data = GetRenderDataForThisThread();
  AESDK_OpenGL::MakeRenderContextCurrent(*data);
  const auto start = std::chrono::steady_clock::now();
  uint64_t bytesPerPixel = 0;
  GLenum pixelType = GL_FLOAT;
  GLuint texture = UploadWorldToTexture(rig.suites, kFloat, source.get(), &rig.host->InData(),
                                        bytesPerPixel, pixelType);
  glFinish();
  glBindFramebuffer(GL_FRAMEBUFFER, data->fixedFramebuffers[1]);
  DownloadFramebufferToWorld(rig.suites, output.get(), &rig.host->InData(), kFloat, bytesPerPixel,
                             pixelType);
  glDeleteTextures(1, &texture);
  glFinish();
  return bench::Seconds(std::chrono::steady_clock::now() - start);
}

void BM_GlowFrame(benchmark::State& state) {
  Rig& rig = TheRig();
  const RenderSettings settings = bench::DefaultSettings(*rig.host, kWidth, kHeight);
  World source = sorvanel::host::MakeDemoFrame(kWidth, kHeight);
  World output(kWidth, kHeight, kFloat);

  {
    bench::QuietCout quiet;                // the render context's start-up report
    rig.Render(settings, source, output);  // context, targets, programs, shader variants
  }
  AESDK_OpenGL::HostContextGuard guard;
  auto data = GetRenderDataForThisThread();
  AESDK_OpenGL::MakeRenderContextCurrent(*data);
  RawSampling raw(settings, source.def(), kWidth, kHeight);
  raw.Run(data->quadVertexArray);  // its shader variants too

  // Load from other processes moves both times together, so the ratios are
  // taken per iteration (frame and raw run back to back) and their median kept.
  double frame = 0, sampling = 0, transfer = 0;
  std::vector<double> frameRatios, passesRatios;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    rig.Render(settings, source, output);
    const double f = bench::Seconds(std::chrono::steady_clock::now() - start);
    AESDK_OpenGL::MakeRenderContextCurrent(*data);

    start = std::chrono::steady_clock::now();
    raw.Run(data->quadVertexArray);
    const double r = bench::Seconds(std::chrono::steady_clock::now() - start);

    const double t = TimeTransfer(rig, source, output);
    AESDK_OpenGL::MakeRenderContextCurrent(*data);
    state.SetIterationTime(f);
    frameRatios.push_back(f / r);
    passesRatios.push_back((f - t) / r);
    frame += f;
    sampling += r;
    transfer += t;
  }
  const double n = double(state.iterations());
  frame /= n;
  sampling /= n;
  transfer /= n;
  state.counters["frame_ms"] = frame * 1e3;
  state.counters["raw_sampling_ms"] = sampling * 1e3;
  state.counters["frame_vs_raw"] = Median(frameRatios);
  state.counters["transfer_ms"] = transfer * 1e3;
  state.counters["passes_vs_raw"] = Median(passesRatios);
  state.counters["Greads_per_s_raw"] = raw.Reads() / sampling * 1e-9;
  state.SetLabel(std::to_string(settings.levelCount) + " levels, " +
                 std::to_string(raw.Reads() / 1e9).substr(0, 5) + " G texture reads per frame");
}

void BM_RenderDataMemory(benchmark::State& state) {
  Rig& rig = TheRig();
  const A_long width = A_long(state.range(0));
  const A_long height = A_long(state.range(1));
  const RenderSettings settings = bench::DefaultSettings(*rig.host, width, height);
  const RenderSettings tiny = bench::DefaultSettings(*rig.host, 64, 36);
  World source = sorvanel::host::MakeDemoFrame(width, height);
  World output(width, height, kFloat);
  World tinySource = sorvanel::host::MakeDemoFrame(64, 36);
  World tinyOutput(64, 36, kFloat);

  // Blocks of a frame's size go straight to the system and back: with the
  // allocator's sliding threshold, freed blocks of an earlier frame would be
  // reused without raising the resident size, hiding part of the growth.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);

  double growth = -1, seconds = 0;
  for (auto _ : state) {
    {
      bench::QuietCout quiet;
      rig.Render(tiny, tinySource, tinyOutput);  // targets shrink to the tiny frame's
    }
    const bool windowed = bench::ResetPeakRss();
    const double base = bench::StatusBytes("VmRSS");
    const auto start = std::chrono::steady_clock::now();
    rig.Render(settings, source, output);
    seconds = bench::Seconds(std::chrono::steady_clock::now() - start);
    state.SetIterationTime(seconds);
    if (windowed) growth = bench::StatusBytes("VmHWM") - base;
  }
  constexpr double kMiB = 1024.0 * 1024.0;
  state.counters["targets_MiB"] = bench::TargetBytes(settings, width, height, width, height) / kMiB;
  state.counters["peak_rss_growth_MiB"] = growth < 0 ? -1 : growth / kMiB;
  state.counters["frame_ms"] = seconds * 1e3;
  state.counters["levels"] = double(settings.levelCount);
}

}  // namespace

// Memory first: its resident figures are cleanest in a process that has
// rendered nothing big yet.
BENCHMARK(BM_RenderDataMemory)
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

BENCHMARK(BM_GlowFrame)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::Iterations(3));

BENCHMARK_MAIN();
