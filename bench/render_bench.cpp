// The whole `effect-host render` of the 1920 x 1080 demo frame in each depth,
// split into phases, so that the host's share of a frame is visible.
//
// Method. Before timing, the demo frame is written once into a temporary
// folder in each depth (8-bit PNG, 16-bit TIFF, float OpenEXR). One iteration
// then does what the command does: read and decode the file (ReadImage),
// render it through the host's smart-render protocol (Host::RenderFrame, the
// effect linked into this program), and write the result (WriteImage, which
// writes beside the target and renames). A first frame per depth is rendered
// untimed, so contexts, targets and shader variants are already built.
//
//   read       ReadImage, timed here.
//   composite  the host's transfer_rect calls, as RenderFrame reports them.
//   upload     UploadWorldToTexture called directly on the same input world
//              right after the frame (the host's iterate conversion and the
//              texture upload), closed by glFinish. upload_iterate is the
//              iterate part of it inside the frame, as RenderFrame reports it.
//   read-back  DownloadFramebufferToWorld called directly on the same render
//              data's post-process target into a world like the output, after
//              a glFinish, so that it does not wait for the passes.
//   passes     by subtraction: the smart-render command's time minus upload,
//              read-back, composite and the host's copy and fill. It also holds
//              the plug-in's own small CPU work (check-outs, settings).
//   other host the host's preparation (output world; the input is copied only
//              when downsampled), smart pre-render, copy and fill.
//   write      WriteImage, timed here.
// host_share is everything but the passes over the sum of all phases.

#include <benchmark/benchmark.h>

#include <glbinding/gl/gl.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "bench_support.h"
#include "demo_frame.h"
#include "gl_base.h"
#include "global.h"
#include "image_io.h"
#include "suite_handler.h"
#include "transfer.h"
#include "worlds.h"

using namespace gl;
using sorvanel::host::World;
namespace bench = sorvanel::bench;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point start) { return bench::Seconds(Clock::now() - start) * 1e3; }

void Check(const std::string& error) {
  if (!error.empty()) throw std::runtime_error(error);
}

struct Rig {
  fs::path folder;
  std::map<int, std::string> inputs, outputs;
  std::unique_ptr<sorvanel::host::Host> host;

  Rig() {
    std::string pattern = (fs::temp_directory_path() / "sorvanel-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
    folder = pattern;
    const World demo = sorvanel::host::MakeDemoFrame();
    const std::string exr = (folder / "demo-32.exr").string();
    Check(sorvanel::host::WriteImage(exr, demo.def()).reason());
    inputs[32] = exr;
    for (const auto& [depth, extension] : {std::pair{8, ".png"}, std::pair{16, ".tif"}}) {
      World converted;
      Check(sorvanel::host::ReadImage(exr, depth, &converted).reason());
      const std::string path = (folder / ("demo-" + std::to_string(depth) + extension)).string();
      Check(sorvanel::host::WriteImage(path, converted.def()).reason());
      inputs[depth] = path;
    }
    for (const auto& [depth, path] : inputs)
      outputs[depth] = (folder / ("out-" + fs::path(path).filename().string())).string();
    host = bench::StartedHost();
  }

  ~Rig() {
    host.reset();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

Rig& TheRig() {
  static Rig rig;
  return rig;
}

struct Transfers {
  double uploadMs = 0, readBackMs = 0;
};

// The frame's upload and read-back on their own, on this thread's render data.
Transfers TimeTransfers(sorvanel::host::Host& h, World& input, const World& output) {
  AESDK_OpenGL::HostContextGuard guard;
  auto data = GetRenderDataForThisThread();
  AESDK_OpenGL::MakeRenderContextCurrent(*data);
  SuiteHandler suites(h.InData().pica_basicP);
  const PF_PixelFormat format = input.format();
  glFinish();

  Transfers times;
  auto start = Clock::now();
  uint64_t bytesPerPixel = 0;
  GLenum pixelType = GL_FLOAT;
  GLuint texture =
      UploadWorldToTexture(suites, format, input.get(), &h.InData(), bytesPerPixel, pixelType);
  glFinish();
  times.uploadMs = MsSince(start);

  World scratch(output.width(), output.height(), output.format());
  glBindFramebuffer(GL_FRAMEBUFFER, data->fixedFramebuffers[1]);
  start = Clock::now();
  DownloadFramebufferToWorld(suites, scratch.get(), &h.InData(), format, bytesPerPixel, pixelType);
  times.readBackMs = MsSince(start);
  glDeleteTextures(1, &texture);
  return times;
}

void BM_Render(benchmark::State& state) {
  const int depth = int(state.range(0));
  Rig& rig = TheRig();
  sorvanel::host::Host& h = *rig.host;
  const std::string& in = rig.inputs.at(depth);
  const std::string& out = rig.outputs.at(depth);
  h.SetWorkingGamma(depth == 32 ? 1.0f : 2.2f);  // as the command does: float files are linear

  {
    bench::QuietCout quiet;
    World input;
    Check(sorvanel::host::ReadImage(in, 0, &input).reason());
    sorvanel::host::RenderRequest request;
    request.input = input.get();
    const auto result = h.RenderFrame(request);
    if (result.err || !result.output)
      throw std::runtime_error("the first frame failed: " + std::to_string(result.err));
  }

  std::map<std::string, double> sums;
  for (auto _ : state) {
    auto start = Clock::now();
    World input;
    Check(sorvanel::host::ReadImage(in, 0, &input).reason());
    const double readMs = MsSince(start);

    sorvanel::host::RenderRequest request;
    request.input = input.get();
    sorvanel::host::RenderResult result = h.RenderFrame(request);
    if (result.err || !result.output)
      throw std::runtime_error("a frame failed: " + std::to_string(result.err));

    start = Clock::now();
    Check(sorvanel::host::WriteImage(out, result.output.def()).reason());
    const double writeMs = MsSince(start);

    const Transfers transfers = TimeTransfers(h, input, result.output);
    const auto& t = result.timings;
    const double passesMs =
        t.renderMs - transfers.uploadMs - transfers.readBackMs - t.compositeMs - t.copyFillMs;
    const double otherMs = t.totalMs - t.renderMs + t.copyFillMs;
    const double totalMs = readMs + t.totalMs + writeMs;
    state.SetIterationTime(totalMs / 1e3);

    sums["read_ms"] += readMs;
    sums["upload_ms"] += transfers.uploadMs;
    sums["upload_iterate_ms"] += t.uploadConvertMs;
    sums["passes_ms"] += passesMs;
    sums["readback_ms"] += transfers.readBackMs;
    sums["composite_ms"] += t.compositeMs;
    sums["write_ms"] += writeMs;
    sums["other_host_ms"] += otherMs;
    sums["total_ms"] += totalMs;
  }
  const double n = double(state.iterations());
  for (const auto& [name, sum] : sums) state.counters[name] = sum / n;
  state.counters["host_share_pct"] = 100.0 * (1.0 - sums["passes_ms"] / sums["total_ms"]);
  state.SetLabel(fs::path(in).extension().string().substr(1) + " in and out");
}

}  // namespace

BENCHMARK(BM_Render)
    ->ArgName("depth")
    ->Arg(8)
    ->Arg(16)
    ->Arg(32)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::Iterations(2));

BENCHMARK_MAIN();
