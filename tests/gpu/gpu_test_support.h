#pragma once

// The effect started in the headless host with real contexts, the graphics
// half of a render called as the smart render calls it, OpenGL call
// recording, and conversions between host worlds and the CPU model's images.

#include <gtest/gtest.h>

#include <glbinding/AbstractFunction.h>
#include <glbinding/AbstractValue.h>
#include <glbinding/FunctionCall.h>
#include <glbinding/Value.h>
#include <glbinding/callbacks.h>
#include <glbinding/gl/gl.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "gl_test_support.h"
#include "global.h"
#include "glow_model.h"
#include "model_settings.h"
#include "host.h"
#include "params.h"
#include "settings.h"
#include "sorvanel.h"
#include "suite_handler.h"
#include "transfer.h"
#include "worlds.h"

namespace gpu_test {

using sorvanel::host::Host;
using sorvanel::host::World;
namespace gm = glow_model;

// Makes the next host_new_handle of the host return null.
inline void FailNextHandle(Host& host) {
  host.Fail("host_new_handle", PF_Err_OUT_OF_MEMORY,
            host.Calls("host_new_handle") + 1);  // any code: null
}

class GlRecorder;

// The effect loaded into a host of its own, set up (its context started),
// with the host's own OpenGL context current around it.
class EffectHost {
 public:
  EffectHost() : host_(&EntryPointFunc) {
    gl_test::StreamCapture quiet(std::cout);
    startResult = host_.Start();
  }
  Host& host() { return host_; }

  // A deterministic look for comparisons: no dither, no unmult, no gamma,
  // and a radius whose six levels shrink by 0.9 on small outputs.
  void SetPlainLook() {
    host_.SetValue(kParamRadius, 200);
    host_.SetValue(kParamAutoDetectGamma, 0);
    host_.SetValue(kParamGammaCorrection, 0);
    host_.SetValue(kParamDitherEnable, 0);
    host_.SetValue(kParamUnmult, 0);
  }

  // The settings of a render of the current parameters into an output of
  // `width` x `height`, as the smart render builds them.
  RenderSettings Settings(A_long width, A_long height) {
    std::vector<PF_ParamDef> defs = host_.CurrentDefs();
    RenderSettings settings;
    EXPECT_EQ(ReadRenderSettings(settings, &host_.InData(), defs.data()), PF_Err_NONE);
    PF_LayerDef output{};
    output.width = width;
    output.height = height;
    BuildBlurLevels(settings, output);
    return settings;
  }

  // RenderGlowPasses inside a guard with a suite handler of its own, as the
  // smart render calls it. Returns what it threw (0 when nothing); `printed`
  // receives what went to standard output apart from the context report
  // (OpenGL errors, compile logs). A recorder records the render's calls.
  PF_Err Render(const RenderSettings& settings, PF_EffectWorld* source, PF_EffectWorld* output,
                PF_PixelFormat format, std::string* printed = nullptr,
                GlRecorder* recorder = nullptr);

  PF_Err startResult = PF_Err_NONE;

 private:
  gl_test::HostContext context_;  // built first: the host's own context outlives the effect
  Host host_;
};

// This thread's render context current (started on first use, as a render
// does) for as long as the object lives; the host's context afterwards.
class RenderContextScope {
 public:
  RenderContextScope() {
    data_ = GetRenderDataForThisThread();
    if (!data_->started) {
      gl_test::StreamCapture quiet(std::cout);
      AESDK_OpenGL::StartUpContext(*data_, commonData.get());
      data_->started = true;
    }
    AESDK_OpenGL::MakeRenderContextCurrent(*data_);
  }
  AESDK_OpenGL::AESDK_OpenGL_EffectRenderData& data() { return *data_; }

 private:
  AESDK_OpenGL::HostContextGuard guard_;  // made first, restores last
  std::shared_ptr<AESDK_OpenGL::AESDK_OpenGL_EffectRenderData> data_;
};

// One OpenGL call: its name and its arguments as glbinding prints them
// (enums by name, pointers in hex).
struct GlCall {
  std::string name;
  std::vector<std::string> arguments;
};

// An enum as the recorder prints it (glbinding names a value by its first
// name: GL_ONE prints as GL_LINES).
inline std::string EnumText(gl::GLenum value) {
  std::ostringstream text;
  glbinding::Value<gl::GLenum>(value).printOn(text);
  return text.str();
}

// Records the OpenGL calls made through glbinding between Start and Stop.
// glbinding keeps its callback mask per context: both must be called with the
// context to record current.
class GlRecorder {
 public:
  GlRecorder() = default;
  ~GlRecorder() { glbinding::setAfterCallback(nullptr); }
  GlRecorder(const GlRecorder&) = delete;
  GlRecorder& operator=(const GlRecorder&) = delete;

  void Start() {
    glbinding::setCallbackMask(glbinding::CallbackMask::After |
                               glbinding::CallbackMask::Parameters);
    glbinding::setAfterCallback([this](const glbinding::FunctionCall& call) { Record(call); });
  }
  void Stop() {
    glbinding::setCallbackMask(glbinding::CallbackMask::None);
    glbinding::setAfterCallback(nullptr);
  }

  int Count(const std::string& name) const {
    return int(
        std::count_if(calls.begin(), calls.end(), [&](const GlCall& c) { return c.name == name; }));
  }
  std::vector<GlCall> Named(const std::string& name) const {
    std::vector<GlCall> found;
    std::copy_if(calls.begin(), calls.end(), std::back_inserter(found),
                 [&](const GlCall& c) { return c.name == name; });
    return found;
  }

  std::vector<GlCall> calls;
  std::vector<gl::GLuint> generatedTextures;
  std::vector<gl::GLuint> deletedTextures;

 private:
  void Record(const glbinding::FunctionCall& call) {
    GlCall record{call.function->name(), {}};
    for (const glbinding::AbstractValue* value : call.parameters) {
      std::ostringstream text;
      value->printOn(text);
      record.arguments.push_back(text.str());
    }
    // The ids of glGenTextures are read while the caller's buffer still lives.
    if (record.name == "glGenTextures" || record.name == "glDeleteTextures") {
      const auto* ids =
          reinterpret_cast<const gl::GLuint*>(std::stoull(record.arguments.at(1), nullptr, 16));
      const int count = std::stoi(record.arguments.at(0));
      auto& list = record.name == "glGenTextures" ? generatedTextures : deletedTextures;
      list.insert(list.end(), ids, ids + count);
    }
    calls.push_back(std::move(record));
  }
};

// Without the context report that the first start of a context writes.
inline std::string WithoutContextReport(const std::string& printed) {
  std::istringstream lines(printed);
  std::string line, kept;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.rfind("OpenGL ", 0) != 0) {
      kept += line + "\n";
    }
  }
  return kept;
}

inline PF_Err EffectHost::Render(const RenderSettings& settings, PF_EffectWorld* source,
                                 PF_EffectWorld* output, PF_PixelFormat format,
                                 std::string* printed, GlRecorder* recorder) {
  gl_test::StreamCapture capture(std::cout);
  PF_Err err = PF_Err_NONE;
  {
    AESDK_OpenGL::HostContextGuard guard;
    std::shared_ptr<AESDK_OpenGL::AESDK_OpenGL_EffectRenderData> data;
    if (recorder != nullptr) {
      // Recording needs the render context current, so it is started here.
      data = GetRenderDataForThisThread();
      if (!data->started) {
        AESDK_OpenGL::StartUpContext(*data, commonData.get());
        data->started = true;
      }
      AESDK_OpenGL::MakeRenderContextCurrent(*data);
      recorder->Start();
    }
    try {
      SuiteHandler suites(host_.InData().pica_basicP);
      RenderGlowPasses(&host_.InData(), suites, settings, source, output, format);
    } catch (PF_Err thrown) {
      err = thrown;
    }
    if (recorder != nullptr) {
      AESDK_OpenGL::MakeRenderContextCurrent(*data);
      recorder->Stop();
    }
  }
  if (printed != nullptr) {
    *printed = WithoutContextReport(capture.Text());
  }
  EXPECT_TRUE(context_.IsCurrent());
  return err;
}

// ---------------------------------------------------------------- pixels

constexpr double kMultiplier16 = 65535.0 / 32768.0;

inline double Clamp01(double v) { return std::min(1.0, std::max(0.0, v)); }

// A world of `format` holding `image` (8-bit and 16-bit values rounded to the
// nearest step and clamped to the format's range), origin (0, 0).
inline World MakeWorld(const gm::Image& image, PF_PixelFormat format, A_long extraRowBytes = 0) {
  World world(image.width, image.height, format, extraRowBytes);
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const gm::Rgba& p = image.At(x, y);
      if (format == PF_PixelFormat_ARGB32) {
        auto q = [](double v) { return A_u_char(std::lround(Clamp01(v) * 255.0)); };
        world.At<PF_Pixel>(x, y) = {q(p.a), q(p.r), q(p.g), q(p.b)};
      } else if (format == PF_PixelFormat_ARGB64) {
        auto q = [](double v) { return A_u_short(std::lround(Clamp01(v) * 32768.0)); };
        world.At<PF_Pixel16>(x, y) = {q(p.a), q(p.r), q(p.g), q(p.b)};
      } else {
        world.At<PF_PixelFloat>(x, y) = {float(p.a), float(p.r), float(p.g), float(p.b)};
      }
    }
  }
  return world;
}

// What the upload leaves in the float texture for `world`: 8-bit v / 255,
// 16-bit trunc(v m) / 65535, float with colour at or below zero made 0.
inline gm::Image TextureImage(const World& world) {
  gm::Image image(world.width(), world.height());
  const PF_PixelFormat format = world.format();
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      gm::Rgba& p = image.At(x, y);
      if (format == PF_PixelFormat_ARGB32) {
        const PF_Pixel& v = world.At<PF_Pixel>(x, y);
        p = {v.red / 255.0, v.green / 255.0, v.blue / 255.0, v.alpha / 255.0};
      } else if (format == PF_PixelFormat_ARGB64) {
        const PF_Pixel16& v = world.At<PF_Pixel16>(x, y);
        auto n = [](A_u_short c) { return std::trunc(c * kMultiplier16) / 65535.0; };
        p = {n(v.red), n(v.green), n(v.blue), n(v.alpha)};
      } else {
        const PF_PixelFloat& v = world.At<PF_PixelFloat>(x, y);
        auto c = [](float f) { return f > 0.0f ? double(f) : 0.0; };
        p = {c(v.red), c(v.green), c(v.blue), double(v.alpha)};
      }
    }
  }
  return image;
}

// A world's channel as stored: (alpha, red, green, blue) = channel 3, 0, 1, 2.
inline double Stored(const World& world, int x, int y, int channel) {
  const PF_PixelFormat format = world.format();
  if (format == PF_PixelFormat_ARGB32) {
    const PF_Pixel& v = world.At<PF_Pixel>(x, y);
    const A_u_char c[4] = {v.red, v.green, v.blue, v.alpha};
    return c[channel];
  }
  if (format == PF_PixelFormat_ARGB64) {
    const PF_Pixel16& v = world.At<PF_Pixel16>(x, y);
    const A_u_short c[4] = {v.red, v.green, v.blue, v.alpha};
    return c[channel];
  }
  const PF_PixelFloat& v = world.At<PF_PixelFloat>(x, y);
  const float c[4] = {v.red, v.green, v.blue, v.alpha};
  return c[channel];
}

// A float result of the passes as the read-back stores it in `format`: 8-bit
// round(clamp(c) 255); 16-bit round(clamp(c) 65535) / m cut toward zero;
// float unchanged.
inline double Quantised(double c, PF_PixelFormat format) {
  if (format == PF_PixelFormat_ARGB32) {
    return std::round(Clamp01(c) * 255.0);
  }
  if (format == PF_PixelFormat_ARGB64) {
    return std::trunc(std::round(Clamp01(c) * 65535.0) / kMultiplier16);
  }
  return double(float(c));
}

struct Difference {
  double maxAbs = 0.0;  // in the world's units: steps for 8 and 16 bits
  int x = -1, y = -1, channel = -1;
  double got = 0.0, want = 0.0;
};

inline std::ostream& operator<<(std::ostream& os, const Difference& d) {
  return os << "max difference " << d.maxAbs << " at (" << d.x << ", " << d.y << ") channel "
            << d.channel << ": got " << d.got << ", model " << d.want;
}

// Where `world` differs most from the model's float `image` stored in the world's format.
inline Difference Compare(const World& world, const gm::Image& image) {
  Difference worst;
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const gm::Rgba& p = image.At(x, y);
      const double model[4] = {p.r, p.g, p.b, p.a};
      for (int ch = 0; ch < 4; ++ch) {
        const double want = Quantised(model[ch], world.format());
        const double got = Stored(world, x, y, ch);
        double d = std::abs(got - want);
        if (std::isnan(d)) {
          d = std::isnan(got) && std::isnan(want) ? 0.0 : INFINITY;
        }
        if (d > worst.maxAbs || worst.channel < 0) {
          worst = {d, x, y, ch, got, want};
        }
      }
    }
  }
  return worst;
}

using ::ModelSettings;

}  // namespace gpu_test
