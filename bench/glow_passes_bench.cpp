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
#include "shader_sources.h"
#include "suite_handler.h"
#include "transfer.h"
#include "worlds.h"

using namespace gl;
using sorvanel::host::World;
namespace bench = sorvanel::bench;

namespace {

constexpr A_long kWidth = 1920;
constexpr A_long kHeight = 1080;
constexpr PF_PixelFormat kFloat = PF_PixelFormat_ARGB128;

// One axis per program and the blur passes' loop shape, with a constant
// weight in place of the Gaussian: only the weights' arithmetic is left out.
#define SORVANEL_TAPS_FRAGMENT(OFFSET)                              \
  "#version 330\n"                                                  \
  "in vec2 out_uvs;\n"                                              \
  "out vec4 FragColour;\n"                                          \
  "uniform sampler2D videoTexture;\n"                               \
  "uniform int steps;\n"                                            \
  "uniform float stride;\n"                                         \
  "void main()\n"                                                   \
  "{\n"                                                             \
  "    int n = steps;\n"                                            \
  "    vec2 d = " OFFSET                                            \
  ";\n"                                                             \
  "    vec4 sum = vec4(0.0);\n"                                     \
  "    float total = 0.0;\n"                                        \
  "    for (int i = -n; i <= n; ++i) {\n"                           \
  "        sum += texture(videoTexture, out_uvs + float(i) * d);\n" \
  "        total += 1.0;\n"                                         \
  "    }\n"                                                         \
  "    FragColour = sum / total;\n"                                 \
  "}\n"
const char* const kVerticalFragment = SORVANEL_TAPS_FRAGMENT("vec2(0.0, stride)");
const char* const kHorizontalFragment = SORVANEL_TAPS_FRAGMENT("vec2(stride, 0.0)");
#undef SORVANEL_TAPS_FRAGMENT

const char* const kReadFragment = R"(#version 330
in vec2 out_uvs;
out vec4 FragColour;
uniform sampler2D videoTexture;
void main()
{
    FragColour = texture(videoTexture, out_uvs);
}
)";

constexpr GLfloat kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// Everything the frame's renders share: the host, its suites, the worlds.
struct Rig {
  std::unique_ptr<sorvanel::host::Host> host = bench::StartedHost();
  SuiteHandler suites{host->InData().pica_basicP};

  void Render(const RenderSettings& settings, World& source, World& output) {
    AESDK_OpenGL::HostContextGuard guard;
    RenderGlowPasses(&host->InData(), suites, settings, source.get(), output.get(), kFloat);
    glFinish();
  }
};

Rig& TheRig() {
  static Rig rig;
  return rig;
}

// The frame's texture reads through trivial shaders, into targets of the
// frame's sizes. Built and run with this thread's render context current.
class RawSampling {
 public:
  RawSampling(const RenderSettings& settings, const PF_EffectWorld& source, A_long width,
              A_long height)
      : settings_(settings), width_(width), height_(height) {
    AESDK_OpenGL::CompileProgramFromSources(vertical_, vertexShaderSource, kVerticalFragment);
    AESDK_OpenGL::CompileProgramFromSources(horizontal_, vertexShaderSource, kHorizontalFragment);
    AESDK_OpenGL::CompileProgramFromSources(read_, vertexShaderSource, kReadFragment);

    glGenTextures(1, &source_);
    glBindTexture(GL_TEXTURE_2D, source_);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_MIRRORED_REPEAT);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_MIRRORED_REPEAT);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, GLint(source.rowbytes / GLint(sizeof(PF_PixelFloat))));
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, source.width, source.height, 0, GL_RGBA, GL_FLOAT,
                 source.data);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);

    const BlurLevel& level0 = settings.levels.at(0);
    AESDK_OpenGL::CreateRenderTarget(mainFb_, mainTex_, level0.width, level0.height, settings);
    AESDK_OpenGL::CreateRenderTarget(accumFb_, accumTex_, width, height, settings);
    AESDK_OpenGL::CreateRenderTarget(postFb_, postTex_, width, height, settings);
    levelFb_.resize(size_t(settings.levelCount));
    levelTex_.resize(size_t(settings.levelCount));
    for (A_long i = 0; i < settings.levelCount; ++i) {
      const BlurLevel& level = settings.levels.at(size_t(i));
      AESDK_OpenGL::CreateRenderTarget(levelFb_[size_t(i)], levelTex_[size_t(i)], level.width,
                                       level.height, settings);
    }
    glBindTexture(GL_TEXTURE_2D, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
  }

  ~RawSampling() {
    glDeleteProgram(vertical_);
    glDeleteProgram(horizontal_);
    glDeleteProgram(read_);
    glDeleteTextures(1, &source_);
    const auto drop = [](GLuint& fb, GLuint& tex) {
      glDeleteFramebuffers(1, &fb);
      glDeleteTextures(1, &tex);
    };
    drop(mainFb_, mainTex_);
    drop(accumFb_, accumTex_);
    drop(postFb_, postTex_);
    for (size_t i = 0; i < levelFb_.size(); ++i) drop(levelFb_[i], levelTex_[i]);
  }

  RawSampling(const RawSampling&) = delete;
  RawSampling& operator=(const RawSampling&) = delete;

  // Texture reads of one frame (fragments times taps).
  double Reads() const {
    const BlurLevel& level0 = settings_.levels.at(0);
    double reads = double(level0.width) * level0.height + double(width_) * height_;
    for (A_long i = 0; i < settings_.levelCount; ++i) {
      const BlurLevel& level = settings_.levels.at(size_t(i));
      reads += double(level.width) * level.height * (2 * level.stepsH + 1);
      reads += double(width_) * height_ * (2 * level.stepsW + 1);
    }
    return reads;
  }

  // Every target is cleared before its draw, as the frame does, so that both
  // pay the same framebuffer traffic and only the shaders differ.
  void Run(GLuint quad) {
    glBindVertexArray(quad);
    const BlurLevel& level0 = settings_.levels.at(0);

    glUseProgram(read_);
    glUniformMatrix4fv(glGetUniformLocation(read_, "xform"), 1, GL_TRUE, kIdentity);
    glBindFramebuffer(GL_FRAMEBUFFER, mainFb_);
    Clear(level0.width, level0.height);
    glBindTexture(GL_TEXTURE_2D, source_);
    glDrawArrays(GL_TRIANGLE_FAN, 0, 4);

    for (const GLuint program : {vertical_, horizontal_}) {
      glUseProgram(program);
      glUniformMatrix4fv(glGetUniformLocation(program, "xform"), 1, GL_TRUE, kIdentity);
    }
    glBindFramebuffer(GL_FRAMEBUFFER, accumFb_);
    Clear(width_, height_);
    for (A_long i = 0; i < settings_.levelCount; ++i) {
      const BlurLevel& level = settings_.levels.at(size_t(i));
      glBindFramebuffer(GL_FRAMEBUFFER, levelFb_[size_t(i)]);
      Clear(level.width, level.height);
      glUseProgram(vertical_);
      glUniform1i(glGetUniformLocation(vertical_, "steps"), level.stepsH);
      glUniform1f(glGetUniformLocation(vertical_, "stride"), float(level.yStride));
      glBindTexture(GL_TEXTURE_2D, mainTex_);
      glDrawArrays(GL_TRIANGLE_FAN, 0, 4);

      glEnable(GL_BLEND);
      glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_COLOR);
      glBindFramebuffer(GL_FRAMEBUFFER, accumFb_);
      glViewport(0, 0, width_, height_);
      glUseProgram(horizontal_);
      glUniform1i(glGetUniformLocation(horizontal_, "steps"), level.stepsW);
      glUniform1f(glGetUniformLocation(horizontal_, "stride"), float(level.xStride));
      glBindTexture(GL_TEXTURE_2D, levelTex_[size_t(i)]);
      glDrawArrays(GL_TRIANGLE_FAN, 0, 4);
      glDisable(GL_BLEND);
    }

    glUseProgram(read_);
    glBindFramebuffer(GL_FRAMEBUFFER, postFb_);
    Clear(width_, height_);
    glBindTexture(GL_TEXTURE_2D, accumTex_);
    glDrawArrays(GL_TRIANGLE_FAN, 0, 4);
    glFinish();
  }

 private:
  static void Clear(A_long width, A_long height) {
    glViewport(0, 0, width, height);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
  }

  RenderSettings settings_;
  A_long width_, height_;
  GLuint vertical_ = 0, horizontal_ = 0, read_ = 0, source_ = 0;
  GLuint mainFb_ = 0, mainTex_ = 0, accumFb_ = 0, accumTex_ = 0, postFb_ = 0, postTex_ = 0;
  std::vector<GLuint> levelFb_, levelTex_;
};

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

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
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
