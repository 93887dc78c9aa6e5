/*
 * Runs the same texture reads as one glow frame, but through trivial shaders, so the real passes
 * can be timed against that floor. Rig owns a started host and its suites, and its Render draws
 * the real passes through RenderGlowPasses. TheRig shares one Rig across the whole process.
 * RawSampling mirrors the frame's targets: a main target of level 0's size, one target per level,
 * and two output-sized targets. Run draws into them in the frame's order, and Reads counts the
 * texture fetches Run makes. RawSampling has to be built, run and destroyed while the render
 * context is current, and a first Rig render is what creates that context.
 */
#pragma once

// The floor a frame's GPU passes are measured against: the same texture reads
// made by trivial shaders (RawSampling), in the render context of the effect
// linked into the benchmark (Rig), which one frame drawn through it starts.

#include <glbinding/gl/gl.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "bench_support.h"
#include "gl_base.h"
#include "global.h"
#include "shader_sources.h"
#include "suite_handler.h"
#include "worlds.h"

namespace sorvanel::bench {

using namespace gl;

// The pixel format of every world rendered here; RawSampling's upload reads rows as PF_PixelFloat
// to match it.
inline constexpr PF_PixelFormat kFloat = PF_PixelFormat_ARGB128;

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
// For steps n, each fragment makes 2n + 1 reads, stepping by stride along v (vertical) or u
// (horizontal); steps 4 gives 9 reads.
inline const char* const kVerticalFragment = SORVANEL_TAPS_FRAGMENT("vec2(0.0, stride)");
inline const char* const kHorizontalFragment = SORVANEL_TAPS_FRAGMENT("vec2(stride, 0.0)");
#undef SORVANEL_TAPS_FRAGMENT

// One read per fragment, used for both the glow-input read and the post-process read.
inline const char* const kReadFragment = R"(#version 330
in vec2 out_uvs;
out vec4 FragColour;
uniform sampler2D videoTexture;
void main()
{
    FragColour = texture(videoTexture, out_uvs);
}
)";

// Row-major identity, uploaded with transpose GL_TRUE, so the quad's vertices pass through
// unchanged.
inline constexpr GLfloat kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// Everything the frame's renders share: the host, its suites, the worlds.
struct Rig {
  // Members are built in declaration order, so the host is started before suites reads its InData;
  // a start-up failure throws out of the first TheRig call.
  std::unique_ptr<host::Host> host = StartedHost();
  SuiteHandler suites{host->InData().pica_basicP};

  // The glFinish keeps the GPU work inside the caller's timing; the benchmarks make the render
  // data's context current again after each call.
  void Render(const RenderSettings& settings, host::World& source, host::World& output) {
    AESDK_OpenGL::HostContextGuard guard;
    RenderGlowPasses(&host->InData(), suites, settings, source.get(), output.get(), kFloat);
    glFinish();
  }
};

// Built on the first call and shared by every benchmark in the process, so the effect's context
// and targets stay up between them.
inline Rig& TheRig() {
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
    // Taps that fall beyond the image edge read mirrored texels.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_MIRRORED_REPEAT);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_MIRRORED_REPEAT);
    // The row length is set in pixels, so padded rows upload correctly: a rowbytes of 30720 gives
    // 1920. It is reset to 0 afterwards so later uploads are unaffected.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, GLint(source.rowbytes / GLint(sizeof(PF_PixelFloat))));
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, source.width, source.height, 0, GL_RGBA, GL_FLOAT,
                 source.data);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);

    const BlurLevel& level0 = settings.levels.at(0);
    AESDK_OpenGL::CreateRenderTarget(mainFb_, mainTex_, level0.width, level0.height, settings);
    // The accumulation and post targets are output-sized, and the main target is level 0's size,
    // as in the frame.
    AESDK_OpenGL::CreateRenderTarget(accumFb_, accumTex_, width, height, settings);
    AESDK_OpenGL::CreateRenderTarget(postFb_, postTex_, width, height, settings);
    levelFb_.resize(size_t(settings.levelCount));
    levelTex_.resize(size_t(settings.levelCount));
    for (A_long i = 0; i < settings.levelCount; ++i) {
      const BlurLevel& level = settings.levels.at(size_t(i));
      AESDK_OpenGL::CreateRenderTarget(levelFb_[size_t(i)], levelTex_[size_t(i)], level.width,
                                       level.height, settings);
    }
    // Leaves nothing bound, so the effect's own draws start from a known state.
    glBindTexture(GL_TEXTURE_2D, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
  }

  // The GL names belong to the render context, so this must run while that context is current.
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

    // glUniform only affects the program in use, so each program is made current in turn to
    // receive its unchanging transform.
    for (const GLuint program : {vertical_, horizontal_}) {
      glUseProgram(program);
      glUniformMatrix4fv(glGetUniformLocation(program, "xform"), 1, GL_TRUE, kIdentity);
    }
    // Cleared once before the levels, because each level's horizontal pass blends into it.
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

      // Additive blending scaled by one minus the source, so the levels accumulate into one target
      // the way the frame's blended pass does.
      glEnable(GL_BLEND);
      glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_COLOR);
      glBindFramebuffer(GL_FRAMEBUFFER, accumFb_);
      // Clear set the viewport to the level's size, so the output size is set again before the
      // draw into the output-sized target.
      glViewport(0, 0, width_, height_);
      glUseProgram(horizontal_);
      glUniform1i(glGetUniformLocation(horizontal_, "steps"), level.stepsW);
      glUniform1f(glGetUniformLocation(horizontal_, "stride"), float(level.xStride));
      glBindTexture(GL_TEXTURE_2D, levelTex_[size_t(i)]);
      glDrawArrays(GL_TRIANGLE_FAN, 0, 4);
      glDisable(GL_BLEND);
    }

    // This program's transform was set by the first read; the post read samples the accumulation
    // once per output pixel.
    glUseProgram(read_);
    glBindFramebuffer(GL_FRAMEBUFFER, postFb_);
    Clear(width_, height_);
    glBindTexture(GL_TEXTURE_2D, accumTex_);
    glDrawArrays(GL_TRIANGLE_FAN, 0, 4);
    // Waits for the GPU work, so a timer around Run includes it.
    glFinish();
  }

 private:
  // Setting the viewport here makes the draw that follows cover the whole target.
  static void Clear(A_long width, A_long height) {
    glViewport(0, 0, width, height);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
  }

  // A copy, because Reads and Run read the levels long after the constructor's argument is gone.
  RenderSettings settings_;
  A_long width_, height_;
  GLuint vertical_ = 0, horizontal_ = 0, read_ = 0, source_ = 0;
  GLuint mainFb_ = 0, mainTex_ = 0, accumFb_ = 0, accumTex_ = 0, postFb_ = 0, postTex_ = 0;
  std::vector<GLuint> levelFb_, levelTex_;
};

// Takes its argument by value, so sorting leaves the caller's vector as it was. An empty vector
// gives 0, and an even count averages the middle two: {1, 4, 2, 3} sorts to 1, 2, 3, 4 and gives
// 2.5.
inline double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace sorvanel::bench
