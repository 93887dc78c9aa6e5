// One frame end to end: the host sends smart pre-render and smart render to
// the linked effect, which renders with real OpenGL (Mesa), and the result is
// checked against the independent CPU model of the glow followed by the
// host's composite, written out here from its formulas.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <win32_gl.h>
#include <win32_gl_testing.h>

#include "glow_model.h"
#include "model_settings.h"
#include "output_capture.h"
#include "host.h"
#include "params.h"
#include "settings.h"
#include "sorvanel.h"
#include "worlds.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
// llvmpipe's rasterizer threads, still exiting while LeakSanitizer stops the
// world at exit, crash its tracer; rasterizing on the calling thread avoids it.
const bool kSingleRasterizer = setenv("LP_NUM_THREADS", "0", 0) == 0;
#endif

using glow_model::Image;
using glow_model::Rgba;
using sorvanel::host::Host;
using sorvanel::host::HostOptions;
using sorvanel::host::RenderRequest;
using sorvanel::host::RenderResult;
using sorvanel::host::World;

constexpr double kM16 = 65535.0 / 32768.0;

double Full(PF_PixelFormat f) {
  return f == PF_PixelFormat_ARGB32 ? 255.0 : f == PF_PixelFormat_ARGB64 ? 32768.0 : 1.0;
}
const char* Name(PF_PixelFormat f) {
  return f == PF_PixelFormat_ARGB32 ? "8-bit" : f == PF_PixelFormat_ARGB64 ? "16-bit" : "float";
}

// Stored value of a normalised channel in a depth (the host's rounding).
double Quantize(double v, PF_PixelFormat f) {
  if (f == PF_PixelFormat_ARGB128) return double(float(v));
  return std::lround(std::clamp(v, 0.0, 1.0) * Full(f)) / Full(f);
}

World ToWorld(const Image& image, PF_PixelFormat f) {
  World w(image.width, image.height, f);
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x) {
      const Rgba& p = image.At(x, y);
      auto q = [&](double v) { return std::lround(std::clamp(v, 0.0, 1.0) * Full(f)); };
      if (f == PF_PixelFormat_ARGB32)
        w.At<PF_Pixel>(x, y) = {A_u_char(q(p.a)), A_u_char(q(p.r)), A_u_char(q(p.g)),
                                A_u_char(q(p.b))};
      else if (f == PF_PixelFormat_ARGB64)
        w.At<PF_Pixel16>(x, y) = {A_u_short(q(p.a)), A_u_short(q(p.r)), A_u_short(q(p.g)),
                                  A_u_short(q(p.b))};
      else w.At<PF_PixelFloat>(x, y) = {float(p.a), float(p.r), float(p.g), float(p.b)};
    }
  return w;
}

// The world's channels normalised (8-bit /255, 16-bit /32768, float as stored).
Image Normalised(const PF_EffectWorld& w) {
  PF_PixelFormat f = PF_PixelFormat_INVALID;
  sorvanel::host::GetPixelFormat(&w, &f);
  Image image(w.width, w.height);
  for (int y = 0; y < w.height; ++y)
    for (int x = 0; x < w.width; ++x) {
      double a, r, g, b;
      if (f == PF_PixelFormat_ARGB32) {
        const PF_Pixel& p = *sorvanel::host::PixelAt<PF_Pixel>(w, x, y);
        a = p.alpha, r = p.red, g = p.green, b = p.blue;
      } else if (f == PF_PixelFormat_ARGB64) {
        const PF_Pixel16& p = *sorvanel::host::PixelAt<PF_Pixel16>(w, x, y);
        a = p.alpha, r = p.red, g = p.green, b = p.blue;
      } else {
        const PF_PixelFloat& p = *sorvanel::host::PixelAt<PF_PixelFloat>(w, x, y);
        a = p.alpha, r = p.red, g = p.green, b = p.blue;
      }
      const double k = Full(f);
      image.At(x, y) = {r / k, g / k, b / k, a / k};
    }
  return image;
}

// What the upload hands the GPU: 8-bit v/255, 16-bit trunc(v m)/65535, float
// with colour below zero (or NaN) as 0.
Image AsUploaded(const Image& normalised, PF_PixelFormat f) {
  Image out = normalised;
  for (Rgba& p : out.pixels)
    for (double* c : {&p.r, &p.g, &p.b, &p.a}) {
      if (f == PF_PixelFormat_ARGB64) *c = std::trunc(std::lround(*c * 32768.0) * kM16) / 65535.0;
      else if (f == PF_PixelFormat_ARGB128 && c != &p.a) *c = *c > 0.0 ? *c : 0.0;
    }
  return out;
}

// What the read-back stores: GL's conversion to the staging type, then the
// host's depth, normalised again.
Image AsReadBack(const Image& glow, PF_PixelFormat f) {
  Image out = glow;
  for (Rgba& p : out.pixels)
    for (double* c : {&p.r, &p.g, &p.b, &p.a}) {
      if (f == PF_PixelFormat_ARGB32) *c = std::lround(std::clamp(*c, 0.0, 1.0) * 255.0) / 255.0;
      else if (f == PF_PixelFormat_ARGB64)
        *c = std::trunc(std::lround(std::clamp(*c, 0.0, 1.0) * 65535.0) / kM16) / 32768.0;
      else *c = double(float(*c));
    }
  return out;
}

// The host's transfer_rect for ADD and SCREEN on straight colour: a
// source-over whose overlap takes the blend (float Screen keeps the larger
// value where one exceeds 1).
Rgba Over(const Rgba& src, const Rgba& dst, double opacity, bool screen, PF_PixelFormat f) {
  const double as = src.a * opacity, ad = dst.a;
  const double ra = as + ad * (1.0 - as);
  auto channel = [&](double cs, double cd) {
    double blend = cs + cd;
    if (screen)
      blend = (f == PF_PixelFormat_ARGB128 && (cs > 1 || cd > 1)) ? std::max(cs, cd)
                                                                  : cs + cd - cs * cd;
    const double r = cs * as * (1 - ad) + cd * ad * (1 - as) + as * ad * blend;
    return Quantize(ra > 0 ? r / ra : 0.0, f);
  };
  return {channel(src.r, dst.r), channel(src.g, dst.g), channel(src.b, dst.b), Quantize(ra, f)};
}

// The mask value of a mask pixel (alpha, or Rec. 709 luma times alpha; inverted).
double MaskValue(const Rgba& m, bool luminance, bool inverted) {
  double v = luminance ? (0.2126 * m.r + 0.7152 * m.g + 0.0722 * m.b) * m.a : m.a;
  v = std::clamp(v, 0.0, 1.0);
  return inverted ? 1.0 - v : v;
}

// The largest difference, scaled down where values exceed 1 (float rounding grows with them).
struct Mismatch {
  double worst = 0;
  std::string where;
};
Mismatch CompareFrames(const Image& got, const Image& want) {
  Mismatch m;
  if (got.width != want.width || got.height != want.height) return {1e9, "size"};
  for (int y = 0; y < got.height; ++y)
    for (int x = 0; x < got.width; ++x) {
      const Rgba& g = got.At(x, y);
      const Rgba& w = want.At(x, y);
      const double pairs[4][2] = {{g.r, w.r}, {g.g, w.g}, {g.b, w.b}, {g.a, w.a}};
      for (int c = 0; c < 4; ++c) {
        const double d = std::abs(pairs[c][0] - pairs[c][1]) / std::max(1.0, std::abs(pairs[c][1]));
        if (!(d <= m.worst)) {
          m.worst = std::isnan(d) ? 1e9 : d;
          std::ostringstream where;
          where << "(" << x << "," << y << ") channel "
                << "rgba"[c] << ": got " << pairs[c][0] << ", want " << pairs[c][1];
          m.where = where.str();
        }
      }
    }
  return m;
}

// Tolerance against the model: in 8 and 16 bits one step of the depth (two
// in 16-bit, whose read-back divides once more), for the GPU's float rounding
// landing on the other side of a step; in float 1e-4 relative to values above
// 1 (llvmpipe stays within 2e-6).
double Tolerance(PF_PixelFormat f) {
  return f == PF_PixelFormat_ARGB32 ? 1.01 / 255 : f == PF_PixelFormat_ARGB64 ? 2.01 / 32768 : 1e-4;
}

// Our host clears every output world it makes, which would hide a missing
// fill of the effect's; a compositing host's buffer may hold anything. The
// fixture's entry point therefore hands the effect an output that starts
// opaque and coloured.
const PF_Pixel kOutputPattern{200, 90, 160, 30};
PF_SmartRenderCallbacks* hostCallbacks = nullptr;

PF_Err CheckoutPatternedOutput(PF_ProgPtr ref, PF_EffectWorld** output) {
  const PF_Err err = hostCallbacks->checkout_output(ref, output);
  if (err == PF_Err_NONE && output && *output)
    sorvanel::host::FillWorld(&kOutputPattern, nullptr, *output);
  return err;
}

PF_Err PatternedOutputEntry(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data,
                            PF_ParamDef* params[], PF_LayerDef* output, void* extra) {
  if (cmd != PF_Cmd_SMART_RENDER)
    return EntryPointFunc(cmd, in_data, out_data, params, output, extra);
  auto* smart = static_cast<PF_SmartRenderExtra*>(extra);
  PF_SmartRenderCallbacks callbacks = *smart->cb;
  callbacks.checkout_output = &CheckoutPatternedOutput;
  PF_SmartRenderExtra patterned = *smart;
  patterned.cb = &callbacks;
  hostCallbacks = smart->cb;
  const PF_Err err = EntryPointFunc(cmd, in_data, out_data, params, output, &patterned);
  hostCallbacks = nullptr;
  return err;
}

// The first pixel of `w` that is not transparent black, as "(x, y)"; empty when none.
std::string FirstNotTransparentBlack(const PF_EffectWorld& w) {
  const Image image = Normalised(w);
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x) {
      const Rgba& p = image.At(x, y);
      if (p.r != 0 || p.g != 0 || p.b != 0 || p.a != 0)
        return std::string("(") + std::to_string(x) + ", " + std::to_string(y) + ")";
    }
  return "";
}

class SmartRenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HostOptions options;
    options.warningsToStderr = false;
    options.pluginCoutToStderr = true;
    host_ = std::make_unique<Host>(&PatternedOutputEntry, options);
    ASSERT_EQ(host_->Start(), PF_Err_NONE);
    ASSERT_EQ(host_->SetValue(kParamDitherEnable, 0),
              PF_Err_NONE);  // noise the model cannot predict
    ASSERT_EQ(host_->SetValue(kParamRadius, 16), PF_Err_NONE);
  }
  void TearDown() override {
    sorvanel_platform::ClearFailures();
    if (host_ && checkLeaks_) {
      EXPECT_EQ(host_->LeakReport(), "");
    }
  }

  Host& host() { return *host_; }
  void Set(PF_ParamIndex index, double value) {
    ASSERT_EQ(host_->SetValue(index, value), PF_Err_NONE);
  }

  // The effect's settings for the frame just rendered (the host's in_data
  // still holds its downsample), from the effect's own derivation.
  RenderSettings SettingsFor(const PF_EffectWorld& output, const PF_EffectWorld* mask) {
    std::vector<PF_ParamDef> defs = host_->CurrentDefs();
    if (mask) defs[kParamMaskLayer].u.ld = *mask;
    RenderSettings settings;
    EXPECT_EQ(ReadRenderSettings(settings, &host_->InData(), defs.data()), PF_Err_NONE);
    BuildBlurLevels(settings, output);
    return settings;
  }

  // The frame the model expects: the glow of `input` (normalised, as the
  // host handed it) placed at (dx, dy), masked when a mask is given, read back
  // in the depth, then the unmasked input composited over it unless the View
  // or the opacity says otherwise.
  Image Expected(const Image& input, PF_PixelFormat f, const PF_EffectWorld& output,
                 const Image* mask = nullptr, const PF_EffectWorld* maskWorld = nullptr) {
    const RenderSettings s = SettingsFor(output, maskWorld);
    const int ox = originX_ - output.origin_x, oy = originY_ - output.origin_y;
    Image glow;
    if (mask) {
      // The masked world: the input at the output's geometry, through the mask (premultiplied
      // math).
      Image masked(output.width, output.height);
      for (int y = 0; y < input.height; ++y)
        for (int x = 0; x < input.width; ++x) {
          const int tx = x + ox, ty = y + oy;
          if (tx < 0 || ty < 0 || tx >= output.width || ty >= output.height) continue;
          Rgba p = input.At(x, y);
          const bool inside = tx < mask->width && ty < mask->height;
          const double m =
              inside ? MaskValue(mask->At(tx, ty), s.maskMode == kMaskLuminance, s.maskInvert)
                     : (s.maskInvert ? 1 : 0);
          p.a = Quantize(p.a * m, f);
          if (!(p.a > 0)) p = {};
          masked.At(tx, ty) = p;
        }
      glow = glow_model::RenderGlow(AsUploaded(masked, f), 0, 0, output.width, output.height,
                                    ModelSettings(s));
    } else {
      glow = glow_model::RenderGlow(AsUploaded(input, f), ox, oy, output.width, output.height,
                                    ModelSettings(s));
    }
    Image frame = AsReadBack(glow, f);
    if (!s.viewSource && s.sourceOpacity > 0) {
      for (int y = 0; y < input.height; ++y)
        for (int x = 0; x < input.width; ++x) {
          const int tx = x + ox, ty = y + oy;
          if (tx < 0 || ty < 0 || tx >= output.width || ty >= output.height) continue;
          frame.At(tx, ty) = Over(input.At(x, y), frame.At(tx, ty), s.sourceOpacity / 255.0,
                                  s.blendMode == kBlendScreen, f);
        }
    }
    return frame;
  }

  void ExpectMatchesModel(const RenderResult& r, const Image& input, PF_PixelFormat f,
                          const Image* mask = nullptr, const PF_EffectWorld* maskWorld = nullptr) {
    ASSERT_EQ(r.err, PF_Err_NONE);
    ASSERT_TRUE(r.output);
    const Image want = Expected(input, f, r.output.def(), mask, maskWorld);
    const Mismatch m = CompareFrames(Normalised(r.output.def()), want);
    EXPECT_LE(m.worst, Tolerance(f)) << Name(f) << " worst at " << m.where;
  }

  std::unique_ptr<Host> host_;
  bool checkLeaks_ = true;
  int originX_ = 0, originY_ = 0;  // the input's origin as the host hands it
};

Image TestImage(int w = 48, int h = 32) { return glow_model::MakeTestImage(w, h); }

// ---------------------------------------------------------------- against the model

struct ModelCase {
  PF_PixelFormat format;
  A_long blend;
  double opacity;
};

TEST_F(SmartRenderTest, FrameMatchesTheModelWithTheHostsComposite) {
  const ModelCase cases[] = {
      {PF_PixelFormat_ARGB128, kBlendScreen, 100}, {PF_PixelFormat_ARGB128, kBlendScreen, 50},
      {PF_PixelFormat_ARGB128, kBlendAdd, 100},    {PF_PixelFormat_ARGB128, kBlendAdd, 50},
      {PF_PixelFormat_ARGB32, kBlendScreen, 100},  {PF_PixelFormat_ARGB32, kBlendAdd, 50},
      {PF_PixelFormat_ARGB64, kBlendScreen, 50},   {PF_PixelFormat_ARGB64, kBlendAdd, 100},
  };
  for (const ModelCase& c : cases) {
    SCOPED_TRACE(std::string(Name(c.format)) + (c.blend == kBlendScreen ? " Screen " : " Add ") +
                 std::to_string(int(c.opacity)));
    Set(kParamBlendMode, c.blend);
    Set(kParamSourceOpacity, c.opacity);
    const World input = ToWorld(TestImage(), c.format);
    RenderRequest request;
    request.input = input.get();
    std::streambuf* const coutBuffer = std::cout.rdbuf();
    const int transfers = host().Calls("transfer_rect");
    const RenderResult r = host().RenderFrame(request);
    EXPECT_EQ(std::cout.rdbuf(), coutBuffer);
    EXPECT_TRUE(host().ContextCurrentAfterLastCall());
    EXPECT_EQ(host().Calls("transfer_rect"), transfers + 1);
    ExpectMatchesModel(r, Normalised(input.def()), c.format);
    // The glow is there at all: the frame is far from the input.
    if (r.output) {
      EXPECT_GT(CompareFrames(Normalised(r.output.def()), Normalised(input.def())).worst, 0.05);
    }
    EXPECT_EQ(r.output.def().origin_x, 0);
    EXPECT_EQ(r.output.width(), 48);
    EXPECT_EQ(r.output.height(), 32);
    EXPECT_GT(r.timings.renderMs, 0.0);
  }
}

// An adjustment layer and a downsampled draft: the layer sits inside a larger
// composition, so the output (the whole composition) has another origin than
// the input; an ordinary layer half outside the composition gets its visible
// part as input and output, both at that part's origin.
TEST_F(SmartRenderTest, InputAndOutputAtDifferentOrigins) {
  struct Case {
    const char* name;
    PF_PixelFormat format;
    A_long compW, compH, atX, atY;
    bool adjustment;
    PF_RationalScale down;
    A_long outW, outH, outX, outY;  // expected output size and origin
    A_long inX, inY;                // expected input origin
  };
  // clang-format off
  const Case cases[] = {
      {"adjustment layer at (8, 4)", PF_PixelFormat_ARGB128, 64, 40, 8, 4, true, {1, 1}, 64, 40, -8, -4, 0, 0},
      {"adjustment layer, 8-bit", PF_PixelFormat_ARGB32, 60, 36, 10, 2, true, {1, 1}, 60, 36, -10, -2, 0, 0},
      {"layer half outside", PF_PixelFormat_ARGB128, 64, 40, -20, -8, false, {1, 1}, 28, 24, 20, 8, 20, 8},
      {"adjustment layer at half resolution", PF_PixelFormat_ARGB128, 96, 64, 16, 8, true, {1, 2}, 48, 32, -8, -4, 0, 0},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const World full = ToWorld(TestImage(c.down.den * 48, c.down.den * 32), c.format);
    RenderRequest request;
    request.input = full.get();
    request.compWidth = c.compW;
    request.compHeight = c.compH;
    request.layerX = c.atX;
    request.layerY = c.atY;
    request.adjustmentLayer = c.adjustment;
    request.downsampleX = request.downsampleY = c.down;
    const RenderResult r = host().RenderFrame(request);
    ASSERT_EQ(r.err, PF_Err_NONE);
    ASSERT_TRUE(r.output);
    EXPECT_EQ(r.output.width(), c.outW);
    EXPECT_EQ(r.output.height(), c.outH);
    EXPECT_EQ(r.output.def().origin_x, c.outX);
    EXPECT_EQ(r.output.def().origin_y, c.outY);
    ASSERT_FALSE(host().LayerCheckouts().empty());
    EXPECT_EQ(host().LayerCheckouts()[0].request.rect.left,
              -c.atX * c.down.num / A_long(c.down.den));
    EXPECT_EQ(host().InData().downsample_x.den, c.down.den);

    // The input as handed: the layer at this resolution, cropped to its check-out.
    Image layer = Normalised(full.def());
    if (c.down.den != 1) {
      Image half(layer.width / 2, layer.height / 2);
      for (int y = 0; y < half.height; ++y)
        for (int x = 0; x < half.width; ++x) half.At(x, y) = layer.At(2 * x + 1, 2 * y + 1);
      layer = half;
    }
    Image input(layer.width - c.inX, layer.height - c.inY);
    for (int y = 0; y < input.height; ++y)
      for (int x = 0; x < input.width; ++x) input.At(x, y) = layer.At(x + c.inX, y + c.inY);
    originX_ = c.inX;
    originY_ = c.inY;
    ExpectMatchesModel(r, input, c.format);
  }
}

// ---------------------------------------------------------------- ends without graphics work

TEST_F(SmartRenderTest, RadiusZeroCopiesTheInputAtItsOffsetWithoutAContext) {
  Set(kParamRadius, 0);
  Set(kParamView, kViewGlowInput);  // neither View, mask nor opacity plays a part
  Set(kParamSourceOpacity, 0);
  const World input = ToWorld(TestImage(), PF_PixelFormat_ARGB64);
  World mask(48, 32, PF_PixelFormat_ARGB64);
  const int contexts = sorvanel_platform::GetLiveCounts().contexts;
  RenderRequest request;
  request.input = input.get();
  request.mask = mask.get();
  request.compWidth = 64;
  request.compHeight = 40;
  request.layerX = 10;
  request.layerY = 5;
  request.adjustmentLayer = true;
  const RenderResult r = host().RenderFrame(request);
  ASSERT_EQ(r.err, PF_Err_NONE);
  ASSERT_TRUE(r.output);
  EXPECT_EQ(sorvanel_platform::GetLiveCounts().contexts, contexts);
  EXPECT_EQ(host().Calls("transfer_rect"), 0);
  EXPECT_EQ(host().Calls("iterate"), 0);
  ASSERT_EQ(r.output.width(), 64);
  for (A_long y = 0; y < 40; ++y)
    for (A_long x = 0; x < 64; ++x) {
      const bool inside = x >= 10 && x < 58 && y >= 5 && y < 37;
      const PF_Pixel16 want = inside ? input.At<PF_Pixel16>(x - 10, y - 5) : PF_Pixel16{0, 0, 0, 0};
      const PF_Pixel16 got = r.output.At<PF_Pixel16>(x, y);
      ASSERT_TRUE(got.alpha == want.alpha && got.red == want.red && got.green == want.green &&
                  got.blue == want.blue)
          << "at " << x << "," << y;
    }
}

TEST_F(SmartRenderTest, NoInputPixelsOrNoOutputWorld) {
  // No input pixels: a transparent output and no error.
  RenderRequest request;
  request.compWidth = 32;
  request.compHeight = 16;
  int checkins = host().Calls("checkin_param");
  RenderResult r = host().RenderFrame(request);
  EXPECT_EQ(r.err, PF_Err_NONE);
  ASSERT_TRUE(r.output);
  EXPECT_EQ(host().Calls("fill"), 1);
  EXPECT_EQ(host().Calls("checkin_param"), checkins + kParamCount);
  EXPECT_EQ(FirstNotTransparentBlack(r.output.def()), "");

  // No output world: nothing drawn, no error.
  const World input = ToWorld(TestImage(), PF_PixelFormat_ARGB128);
  request = {};
  request.input = input.get();
  request.withoutOutput = true;
  checkins = host().Calls("checkin_param");
  const int contexts = sorvanel_platform::GetLiveCounts().contexts;
  r = host().RenderFrame(request);
  EXPECT_EQ(r.err, PF_Err_NONE);
  EXPECT_FALSE(r.output);
  EXPECT_EQ(host().Calls("fill"), 1);
  EXPECT_EQ(host().Calls("iterate"), 0);
  EXPECT_EQ(host().Calls("checkin_param"), checkins + kParamCount);
  EXPECT_EQ(sorvanel_platform::GetLiveCounts().contexts, contexts);
}

// A failed check-out at index k: the later ones are not tried, all 61 records
// are checked in (the host accepts those it never handed out without
// complaint), the output is transparent and the error is the check-out's.
TEST_F(SmartRenderTest, FailedParameterCheckOut) {
  const World input = ToWorld(TestImage(), PF_PixelFormat_ARGB32);
  for (const int k : {0, 7, 60}) {
    SCOPED_TRACE("index " + std::to_string(k));
    const int checkouts = host().Calls("checkout_param");
    const int checkins = host().Calls("checkin_param");
    const size_t protocolErrors = host().ProtocolErrors().size();
    host().Fail("checkout_param", PF_Err_OUT_OF_MEMORY, checkouts + k + 1);
    // A check-in failing as well (the last, of a record never checked out)
    // does not replace the first error.
    host().Fail("checkin_param", PF_Err_INTERNAL_STRUCT_DAMAGED, checkins + kParamCount);
    RenderRequest request;
    request.input = input.get();
    const RenderResult r = host().RenderFrame(request);
    host().ClearFailures();
    EXPECT_EQ(r.err, PF_Err_OUT_OF_MEMORY);
    EXPECT_EQ(host().Calls("checkout_param"), checkouts + k + 1);
    EXPECT_EQ(host().Calls("checkin_param"), checkins + kParamCount);
    EXPECT_EQ(host().Outstanding().count("param check-out"), 0u);
    // Zero-filled records k..60 came back too: no misuse.
    EXPECT_EQ(host().ProtocolErrors().size(), protocolErrors);
    EXPECT_EQ(host().Calls("checkout_layer_pixels"), 0);
    ASSERT_TRUE(r.output);
    for (A_long y = 0; y < r.output.height(); ++y)
      for (A_long x = 0; x < r.output.width(); ++x) ASSERT_EQ(r.output.At<PF_Pixel>(x, y).alpha, 0);
  }
  // Every record the host handed out came back.
  EXPECT_EQ(host().Outstanding(), (std::map<std::string, int>{}));
}

TEST_F(SmartRenderTest, SourceOpacityZeroAndGlowInputViewSkipTheComposite) {
  const World input = ToWorld(TestImage(), PF_PixelFormat_ARGB128);
  RenderRequest request;
  request.input = input.get();

  Set(kParamSourceOpacity, 0);
  RenderResult r = host().RenderFrame(request);
  EXPECT_EQ(host().Calls("transfer_rect"), 0);
  ExpectMatchesModel(r, Normalised(input.def()), PF_PixelFormat_ARGB128);

  Set(kParamSourceOpacity, 100);
  Set(kParamView, kViewGlowInput);
  r = host().RenderFrame(request);
  EXPECT_EQ(host().Calls("transfer_rect"), 0);
  ExpectMatchesModel(r, Normalised(input.def()), PF_PixelFormat_ARGB128);
}

// An error after the output was checked out (reading the input's pixel
// format, or the settings) ends the render with a transparent output.
TEST_F(SmartRenderTest, ErrorAfterTheOutputCheckOutLeavesItTransparent) {
  const World input = ToWorld(TestImage(), PF_PixelFormat_ARGB64);
  for (const char* failing : {"PF_GetPixelFormat", "PF_GetFloatingPointColorFromColorDef"}) {
    SCOPED_TRACE(failing);
    host().Fail(failing, PF_Err_INTERNAL_STRUCT_DAMAGED, host().Calls(failing) + 1);
    const int contexts = sorvanel_platform::GetLiveCounts().contexts;
    const int outputs = host().Calls("checkout_output");
    RenderRequest request;
    request.input = input.get();
    const RenderResult r = host().RenderFrame(request);
    host().ClearFailures();
    EXPECT_EQ(r.err, PF_Err_INTERNAL_STRUCT_DAMAGED);
    EXPECT_EQ(host().Calls("checkout_output"), outputs + 1);  // handed out, with the pattern
    ASSERT_TRUE(r.output);
    EXPECT_EQ(FirstNotTransparentBlack(r.output.def()), "");
    EXPECT_EQ(host().Calls("iterate"), 0);
    EXPECT_EQ(sorvanel_platform::GetLiveCounts().contexts, contexts);
  }
}

// ---------------------------------------------------------------- the mask layer

TEST_F(SmartRenderTest, MaskByAlphaAndLuminanceInvertedOrNot) {
  // The mask: opaque white on the left, on the right colours with alpha 0.75.
  Image maskImage(48, 32);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 48; ++x)
      maskImage.At(x, y) = x < 20 ? Rgba{1, 1, 1, 1} : Rgba{x / 48.0, 1 - y / 32.0, 0.5, 0.75};
  struct Case {
    A_long mode;
    bool invert;
    PF_PixelFormat format;
  };
  const Case cases[] = {{kMaskAlpha, false, PF_PixelFormat_ARGB128},
                        {kMaskLuminance, false, PF_PixelFormat_ARGB128},
                        {kMaskAlpha, true, PF_PixelFormat_ARGB128},
                        {kMaskLuminance, true, PF_PixelFormat_ARGB128},
                        {kMaskLuminance, false, PF_PixelFormat_ARGB32}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode == kMaskAlpha ? "alpha" : "luminance") +
                 (c.invert ? " inverted " : " ") + Name(c.format));
    Set(kParamMaskMode, c.mode);
    Set(kParamMaskInvert, c.invert);
    const World input = ToWorld(TestImage(), c.format);
    const World mask = ToWorld(maskImage, PF_PixelFormat_ARGB128);
    RenderRequest request;
    request.input = input.get();
    request.mask = mask.get();
    const int transfers = host().Calls("transfer_rect");
    const RenderResult r = host().RenderFrame(request);
    EXPECT_EQ(host().Calls("transfer_rect"), transfers + 2);  // the mask pass and the composite
    EXPECT_EQ(host().Calls("PF_NewWorld"), host().Calls("PF_DisposeWorld"));
    const Image maskNormalised = Normalised(mask.def());
    ExpectMatchesModel(r, Normalised(input.def()), c.format, &maskNormalised, mask.get());
  }
  // The mask changes the frame: without it the glow differs.
  const World input = ToWorld(TestImage(), PF_PixelFormat_ARGB128);
  RenderRequest request;
  request.input = input.get();
  const RenderResult bare = host().RenderFrame(request);
  const World mask = ToWorld(maskImage, PF_PixelFormat_ARGB128);
  request.mask = mask.get();
  const RenderResult masked = host().RenderFrame(request);
  EXPECT_GT(CompareFrames(Normalised(bare.output.def()), Normalised(masked.output.def())).worst,
            0.01);
}

// The two transfers as the effect asks for them. Our host's results differ
// between the mode flags only in the colour of fully transparent pixels, and
// a world's extent_hint is the whole world, the same as no rectangle; so the
// arguments are recorded on their way to the host's transfer and checked
// here. With an adjustment layer the output is larger than the input, so the
// output's extent_hint differs from the input's.
struct TransferCall {
  PF_ModeFlags flags;
  std::optional<PF_Rect> sourceRect;
  PF_Rect sourceExtent, destinationExtent;
  bool masked, ontoItself;
};
std::vector<TransferCall> transferCalls;
const PF_WorldTransformSuite1* hostTransfer = nullptr;

PF_Err RecordTransfer(PF_ProgPtr ref, PF_Quality quality, PF_ModeFlags flags, PF_Field field,
                      const PF_Rect* src_rec, const PF_EffectWorld* src,
                      const PF_CompositeMode* mode, const PF_MaskWorld* mask, A_long dest_x,
                      A_long dest_y, PF_EffectWorld* dst) {
  transferCalls.push_back({flags, src_rec ? std::optional(*src_rec) : std::nullopt,
                           src->extent_hint, dst->extent_hint, mask != nullptr, src == dst});
  return hostTransfer->transfer_rect(ref, quality, flags, field, src_rec, src, mode, mask, dest_x,
                                     dest_y, dst);
}

bool SameRect(const PF_Rect& a, const PF_Rect& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

TEST_F(SmartRenderTest, TransfersArePremultipliedOverTheirWorldsExtent) {
  SPBasicSuite* basic = host().InData().pica_basicP;
  const void* table = nullptr;
  ASSERT_EQ(basic->AcquireSuite(kPFWorldTransformSuite, kPFWorldTransformSuiteVersion1, &table),
            kSPNoError);
  hostTransfer = static_cast<const PF_WorldTransformSuite1*>(table);
  basic->ReleaseSuite(kPFWorldTransformSuite, kPFWorldTransformSuiteVersion1);
  static const PF_WorldTransformSuite1 recording{&RecordTransfer};
  host().AddSuite(kPFWorldTransformSuite, kPFWorldTransformSuiteVersion1, &recording);
  transferCalls.clear();

  const World input = ToWorld(TestImage(), PF_PixelFormat_ARGB128);
  const World mask = ToWorld(TestImage(64, 40), PF_PixelFormat_ARGB128);
  RenderRequest request;
  request.input = input.get();
  request.mask = mask.get();
  request.compWidth = 64;
  request.compHeight = 40;
  request.layerX = 8;
  request.layerY = 4;
  request.adjustmentLayer = true;
  const RenderResult r = host().RenderFrame(request);
  ASSERT_EQ(r.err, PF_Err_NONE);
  ASSERT_EQ(transferCalls.size(), 2u);

  const TransferCall& maskPass = transferCalls[0];
  EXPECT_TRUE(maskPass.masked);
  EXPECT_TRUE(maskPass.ontoItself);
  EXPECT_EQ(maskPass.flags, PF_MF_Alpha_PREMUL);
  ASSERT_TRUE(maskPass.sourceRect);
  EXPECT_TRUE(SameRect(*maskPass.sourceRect, maskPass.sourceExtent));

  const TransferCall& composite = transferCalls[1];
  EXPECT_FALSE(composite.masked);
  EXPECT_EQ(composite.flags, PF_MF_Alpha_PREMUL);
  ASSERT_TRUE(composite.sourceRect);
  EXPECT_TRUE(SameRect(*composite.sourceRect, composite.destinationExtent));
  EXPECT_TRUE(SameRect(composite.destinationExtent, r.output.def().extent_hint));
  EXPECT_FALSE(SameRect(composite.sourceExtent, composite.destinationExtent));  // the case holds
  hostTransfer = nullptr;
}

// ---------------------------------------------------------------- failures

TEST_F(SmartRenderTest, MissingWorldSuite) {
  host().RefuseSuite(kPFWorldSuite);
  const World input = ToWorld(TestImage(), PF_PixelFormat_ARGB32);
  RenderRequest request;
  request.input = input.get();
  host().OutData().out_flags = 0;
  std::streambuf* const coutBuffer = std::cout.rdbuf();
  const RenderResult r = host().RenderFrame(request);
  EXPECT_EQ(std::cout.rdbuf(), coutBuffer);
  EXPECT_EQ(r.err, A_Err_MISSING_SUITE);
  EXPECT_NE(host().OutData().out_flags & PF_OutFlag_DISPLAY_ERROR_MESSAGE, 0);
  EXPECT_STREQ(host().OutData().return_msg, "Not able to acquire AEFX Suite.");
  EXPECT_EQ(host().Calls("checkout_param"), 0);
  EXPECT_TRUE(host().ContextCurrentAfterLastCall());
}

// A host whose acquisition reports success but hands out no table: the
// render fails as if the suite were missing, and the suite, taken all the
// same, is given back (the fixture's leak report counts it).
TEST_F(SmartRenderTest, SuiteAcquiredWithoutATableIsReleased) {
  struct Case {
    const char* suite;
    A_long version;
    PF_Err want;
  };
  const Case cases[] = {
      {kPFWorldSuite, kPFWorldSuiteVersion2, A_Err_MISSING_SUITE},  // held for the whole render
      {kPFHandleSuite, kPFHandleSuiteVersion2, PF_Err_BAD_CALLBACK_PARAM},  // the suite handler's
  };
  const World input = ToWorld(TestImage(), PF_PixelFormat_ARGB128);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suite);
    host_.reset();
    SetUp();
    host().AddSuite(c.suite, c.version, nullptr);
    RenderRequest request;
    request.input = input.get();
    const RenderResult r = host().RenderFrame(request);
    EXPECT_EQ(r.err, c.want);
    EXPECT_EQ(host().SuiteAcquisitions(c.suite), 1);
    EXPECT_EQ(host().LeakReport(), "");
    EXPECT_TRUE(host().ContextCurrentAfterLastCall());
  }
}

// Failures of the host's services inside a render: each ends the render
// with its code, and whatever was made (worlds, handles, textures' staging)
// is given back.
TEST_F(SmartRenderTest, HostServiceFailuresEndTheRenderAndGiveEverythingBack) {
  struct Case {
    const char* function;
    int nth;  // which call of the render fails
    bool mask;
    PF_Err want;
    int transfers;  // transfer_rect calls made
  };
  const Case cases[] = {
      {"iterate", 1, false, PF_Interrupt_CANCEL, 0},            // the upload's conversion
      {"iterate", 2, false, PF_Interrupt_CANCEL, 0},            // the read-back's
      {"host_new_handle", 1, false, PF_Err_OUT_OF_MEMORY, 0},   // no staging for the read-back
      {"host_lock_handle", 1, false, PF_Err_OUT_OF_MEMORY, 0},  // no memory behind its handle
      {"PF_NewWorld", 1, true, PF_Err_OUT_OF_MEMORY, 0},        // no masked world: no graphics work
      {"transfer_rect", 1, true, PF_Err_INTERNAL_STRUCT_DAMAGED, 1},  // the mask pass: no composite
      {"transfer_rect", 1, false, PF_Err_INTERNAL_STRUCT_DAMAGED, 1},  // the composite
  };
  const World input = ToWorld(TestImage(), PF_PixelFormat_ARGB64);
  const World mask = ToWorld(TestImage(), PF_PixelFormat_ARGB64);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.function) + " call " + std::to_string(c.nth) +
                 (c.mask ? " with a mask" : ""));
    const int before = host().Calls(c.function);
    const int transfers = host().Calls("transfer_rect");
    const int uploads = host().Calls("iterate");
    host().Fail(c.function, c.want, before + c.nth);
    RenderRequest request;
    request.input = input.get();
    request.mask = c.mask ? mask.get() : nullptr;
    std::streambuf* const coutBuffer = std::cout.rdbuf();
    const RenderResult r = host().RenderFrame(request);
    host().ClearFailures();
    EXPECT_EQ(r.err, c.want);
    EXPECT_EQ(host().Calls("transfer_rect") - transfers, c.transfers);
    if (std::string(c.function) == "PF_NewWorld") {
      EXPECT_EQ(host().Calls("iterate"), uploads);
    }
    EXPECT_EQ(std::cout.rdbuf(), coutBuffer);
    EXPECT_TRUE(host().ContextCurrentAfterLastCall());
    EXPECT_EQ(host().LeakReport(), "");
  }
  // And the next render is whole again.
  RenderRequest request;
  request.input = input.get();
  ExpectMatchesModel(host().RenderFrame(request), Normalised(input.def()), PF_PixelFormat_ARGB64);
}

// A render context that cannot start: error 4, the host's context current
// again, standard output its own; the next render on the thread tries again
// and then holds one class, window, device context and context, whatever
// the failed attempt had made.
TEST_F(SmartRenderTest, ContextStartUpFailureAndRetry) {
  const World input = ToWorld(TestImage(), PF_PixelFormat_ARGB128);
  RenderRequest request;
  request.input = input.get();
  // A class; a class, window and device context; those and a context that is deleted.
  for (const char* failing : {"CreateWindowExA", "SetPixelFormat", "wglShareLists"}) {
    SCOPED_TRACE(failing);
    // A new host: its global set-down forgets the thread's started render data.
    host_.reset();
    SetUp();
    const sorvanel_platform::LiveCounts before = sorvanel_platform::GetLiveCounts();
    std::streambuf* const coutBuffer = std::cout.rdbuf();
    sorvanel_platform::FailNextCall(failing);
    RenderResult r = host().RenderFrame(request);
    EXPECT_EQ(r.err, PF_Err_OUT_OF_MEMORY);
    EXPECT_TRUE(host().ContextCurrentAfterLastCall());
    EXPECT_EQ(std::cout.rdbuf(), coutBuffer);
    EXPECT_EQ(sorvanel_platform::GetLiveCounts().contexts, before.contexts);
    EXPECT_EQ(host().Calls("transfer_rect"), 0);

    r = host().RenderFrame(request);
    const sorvanel_platform::LiveCounts after = sorvanel_platform::GetLiveCounts();
    EXPECT_EQ(after.classes, before.classes + 1);
    EXPECT_EQ(after.windows, before.windows + 1);
    EXPECT_EQ(after.deviceContexts, before.deviceContexts + 1);
    EXPECT_EQ(after.contexts, before.contexts + 1);
    ExpectMatchesModel(r, Normalised(input.def()), PF_PixelFormat_ARGB128);
    EXPECT_EQ(host().LeakReport(), "");
  }
}

#ifdef SORVANEL_PLUGIN_PATH
// The built module renders the same frame, byte for byte, as the linked effect.
TEST(SmartRenderModule, PluginFileRendersLikeTheLinkedEffect) {
  HostOptions options;
  options.warningsToStderr = false;
  options.pluginCoutToStderr = true;
  const World input = ToWorld(TestImage(), PF_PixelFormat_ARGB64);
  RenderRequest request;
  request.input = input.get();
  request.compWidth = 56;
  request.compHeight = 40;
  request.layerX = 4;
  request.layerY = 6;
  request.adjustmentLayer = true;
  std::vector<World> frames;
  for (bool module : {false, true}) {
    std::unique_ptr<Host> host =
        module ? std::make_unique<Host>(sorvanel::host::PluginModule::Load(SORVANEL_PLUGIN_PATH),
                                        options)
               : std::make_unique<Host>(&EntryPointFunc, options);
    ASSERT_EQ(host->Start(), PF_Err_NONE);
    ASSERT_EQ(host->SetValue(kParamRadius, 24), PF_Err_NONE);
    RenderResult r = host->RenderFrame(request);
    ASSERT_EQ(r.err, PF_Err_NONE);
    ASSERT_TRUE(r.output);
    EXPECT_EQ(host->LeakReport(), "");
    EXPECT_EQ(host->Warnings(), std::vector<std::string>{});
    frames.push_back(std::move(r.output));
  }
  ASSERT_EQ(frames[0].width(), frames[1].width());
  for (A_long y = 0; y < frames[0].height(); ++y)
    ASSERT_EQ(std::memcmp(sorvanel::host::PixelAt<char>(frames[0].def(), 0, y),
                          sorvanel::host::PixelAt<char>(frames[1].def(), 0, y),
                          size_t(frames[0].width()) * 8),
              0)
        << "row " << y;
}

#endif

// The suites the effect asks for over its whole life, by name and version.
// The host registers its suites under the same declarations the effect uses,
// so a wrong name or version there would go unnoticed by every other test;
// here they are written out on their own.
SPBasicSuite* hostBasic = nullptr;
std::set<std::pair<std::string, A_long>> askedFor;

SPErr RecordAcquire(const char* name, A_long version, const void** suite) {
  askedFor.insert({name, version});
  return hostBasic->AcquireSuite(name, version, suite);
}
SPErr ForwardRelease(const char* name, A_long version) {
  return hostBasic->ReleaseSuite(name, version);
}

TEST(SmartRenderSuites, TheEffectAsksForSixteenSuitesByTheirNamesAndVersions) {
  const std::set<std::pair<std::string, A_long>> expected = {
      {"PF World Suite", 2},          {"PF World Transform Suite", 1},  {"PF Iterate8 Suite", 1},
      {"PF iterate16 Suite", 1},      {"PF iterateFloat Suite", 1},     {"PF Handle Suite", 2},
      {"PF ANSI Suite", 1},           {"PF ColorParamSuite", 1},        {"PF Param Utils Suite", 3},
      {"PF Color Settings Suite", 3}, {"AEGP PF Interface Suite", 1},   {"AEGP Layer Suite", 13},
      {"AEGP Stream Suite", 7},       {"AEGP Dynamic Stream Suite", 2}, {"AEGP Effect Suite", 2},
      {"AEGP Utility Suite", 11},
  };
  HostOptions options;
  options.warningsToStderr = false;
  options.pluginCoutToStderr = true;
  Host host(&EntryPointFunc, options);
  hostBasic = host.InData().pica_basicP;
  SPBasicSuite recording{&RecordAcquire, &ForwardRelease, hostBasic->IsEqual};
  host.InData().pica_basicP = &recording;
  askedFor.clear();

  // Every command that reaches a suite: the set-up, the panel (hiding and
  // showing, the gamma alert), and renders in each depth with a mask and
  // the working space's gamma.
  ASSERT_EQ(host.Start(), PF_Err_NONE);
  EXPECT_EQ(host.SetValue(kParamAutoDetectGamma, 0), PF_Err_NONE);
  EXPECT_EQ(host.SetValue(kParamAutoDetectGamma, 1), PF_Err_NONE);
  EXPECT_EQ(host.PressButton(kParamGammaInfo), PF_Err_NONE);
  EXPECT_EQ(host.SetValue(kParamRadius, 16), PF_Err_NONE);
  for (PF_PixelFormat f : {PF_PixelFormat_ARGB32, PF_PixelFormat_ARGB64, PF_PixelFormat_ARGB128}) {
    const World input = ToWorld(TestImage(), f);
    const World mask = ToWorld(TestImage(), f);
    RenderRequest request;
    request.input = input.get();
    request.mask = mask.get();
    EXPECT_EQ(host.RenderFrame(request).err, PF_Err_NONE) << Name(f);
  }
  EXPECT_EQ(askedFor, expected);
  EXPECT_EQ(host.LeakReport(), "");
  host.InData().pica_basicP = hostBasic;
}

// The host's pixel services as the plug-in reaches them: worlds and handles
// count as outstanding until given back, copy and fill know every depth.
TEST(SmartRenderHostServices, WorldsHandlesCopyAndFillThroughTheCallbacks) {
  HostOptions options;
  options.warningsToStderr = false;
  options.ownGLContext = false;
  Host host(&EntryPointFunc, options);
  PF_InData& in = host.InData();
  const void* suite = nullptr;
  ASSERT_EQ(in.pica_basicP->AcquireSuite(kPFWorldSuite, kPFWorldSuiteVersion2, &suite), kSPNoError);
  const auto* worlds = static_cast<const PF_WorldSuite2*>(suite);
  for (PF_PixelFormat f : {PF_PixelFormat_ARGB32, PF_PixelFormat_ARGB64, PF_PixelFormat_ARGB128}) {
    SCOPED_TRACE(Name(f));
    PF_EffectWorld a{}, b{};
    ASSERT_EQ(worlds->PF_NewWorld(in.effect_ref, 4, 3, true, f, &a), PF_Err_NONE);
    ASSERT_EQ(worlds->PF_NewWorld(in.effect_ref, 4, 3, true, f, &b), PF_Err_NONE);
    EXPECT_EQ(host.Outstanding()["world"], 2);
    PF_PixelFormat got = PF_PixelFormat_INVALID;
    EXPECT_EQ(worlds->PF_GetPixelFormat(&a, &got), PF_Err_NONE);
    EXPECT_EQ(got, f);
    // Fill a 2x2 corner with half-grey, copy it to the other corner of b.
    const PF_Pixel grey{255, 128, 128, 128};
    PF_Rect corner{0, 0, 2, 2}, other{2, 1, 4, 3};
    EXPECT_EQ(in.utils->fill(in.effect_ref, &grey, &corner, &a), PF_Err_NONE);
    EXPECT_EQ(in.utils->copy(in.effect_ref, &a, &b, &corner, &other), PF_Err_NONE);
    const Image image = Normalised(b);
    EXPECT_NEAR(image.At(3, 2).r, 128.0 / 255.0, 1e-4);
    EXPECT_EQ(image.At(3, 2).a, 1.0);
    EXPECT_EQ(image.At(1, 0).a, 0.0);
    EXPECT_EQ(in.utils->fill(in.effect_ref, nullptr, nullptr, &b),
              PF_Err_NONE);  // transparent black
    EXPECT_EQ(Normalised(b).At(3, 2).a, 0.0);
    EXPECT_EQ(worlds->PF_DisposeWorld(in.effect_ref, &a), PF_Err_NONE);
    EXPECT_EQ(worlds->PF_DisposeWorld(in.effect_ref, &b), PF_Err_NONE);
  }
  World foreign(2, 2, PF_PixelFormat_ARGB32);
  EXPECT_EQ(worlds->PF_DisposeWorld(in.effect_ref, foreign.get()), PF_Err_BAD_CALLBACK_PARAM);
  in.pica_basicP->ReleaseSuite(kPFWorldSuite, kPFWorldSuiteVersion2);

  PF_Handle h = in.utils->host_new_handle(64);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(host.Outstanding()["handle"], 1);
  EXPECT_NE(in.utils->host_lock_handle(h), nullptr);
  in.utils->host_unlock_handle(h);
  in.utils->host_dispose_handle(h);
  host.Fail("host_new_handle", 1);
  EXPECT_EQ(in.utils->host_new_handle(64), nullptr);
  EXPECT_EQ(host.Outstanding(), (std::map<std::string, int>{}));
  ASSERT_EQ(host.ProtocolErrors().size(), 1u);
  EXPECT_NE(host.ProtocolErrors()[0].find("PF_DisposeWorld"), std::string::npos);
}

// What global set-up writes to standard output (its context report) reaches
// the host's standard error; the host's standard output stays its own.
TEST(SmartRenderStreams, PluginOutputOutsideARenderGoesToStandardError) {
  test_support::StreamCapture out(std::cout), err(std::cerr);
  {
    HostOptions options;
    options.warningsToStderr = false;
    options.pluginCoutToStderr = true;
    Host host(&EntryPointFunc, options);
    EXPECT_NE(host.GLContext(), nullptr);
    EXPECT_EQ(host.Start(), PF_Err_NONE);
    EXPECT_TRUE(host.ContextCurrentAfterLastCall());
  }
  EXPECT_EQ(out.Text(), "");
  EXPECT_NE(err.Text().find("OpenGL Version:  "), std::string::npos);
}

}  // namespace
