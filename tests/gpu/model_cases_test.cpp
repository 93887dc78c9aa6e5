// The glow drawn on the GPU (llvmpipe) against the independent CPU model, on
// small images, for each setting that changes the passes' math.

#include "gpu_test_support.h"

#include <functional>
#include <sstream>
#include <string>

#include "params.h"

namespace {

using namespace gpu_test;

// Float results: the model runs in double with the GPU's float uniforms and
// shader constants, so what remains is the GPU's own float rounding: sums of
// up to 2 x 90 weighted taps per pixel at float precision (about 6e-8
// relative per step on values up to about 5), the shader's exp and pow, and
// the sub-texel weights of linear filtering. Measured on llvmpipe: at most
// 6e-6 (Add, where values above 1 are not clamped), 1e-6 in Screen; the bound
// leaves a factor of three above the worst.
constexpr double kFloat = 2e-5;
// 8-bit and 16-bit results: one step, as a float within kFloat of a rounding
// boundary may round to the neighbouring step (16-bit results do, at 1).
constexpr double kOneStep = 1.0;

struct Case {
  std::string name;
  std::function<void(Host&)> params;  // the user's changes on top of the plain look
  PF_PixelFormat format = PF_PixelFormat_ARGB128;
  double tolerance = kFloat;
  bool smallSource = false;  // a 32 x 24 source at an offset inside the 64 x 48 output
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

constexpr A_long kWidth = 64;
constexpr A_long kHeight = 48;

std::function<void(Host&)> Values(std::vector<std::pair<PF_ParamIndex, double>> values) {
  return [values](Host& host) {
    for (const auto& [index, value] : values) {
      ASSERT_EQ(host.SetValue(index, value), PF_Err_NONE) << index;
    }
  };
}

// Angle cases: Enable Angle at `degrees` with `aspect`.
Case AngleCase(double degrees, double aspect) {
  return {
      "Angle" + std::to_string(int(degrees)) + "Aspect" + std::to_string(int(aspect * 10)),
      Values({{kParamEnableAngle, 1}, {kParamAspectAngle, degrees}, {kParamAspectRatio, aspect}})};
}

Case StraightAspectCase(double aspect) {
  return {"StraightAspect" + std::to_string(int(aspect * 10)),
          Values({{kParamAspectRatio, aspect}})};
}

Case TintCase(const std::string& name, int mode) {
  return {name, [mode](Host& host) {
            Values({{kParamTintEnable, 1}, {kParamTintMode, mode}, {kParamTintMix, 50}})(host);
            host.SetColor(kParamTintColor, PF_Pixel{255, 230, 77, 26});
          }};
}

std::vector<Case> Cases() {
  std::vector<Case> cases = {
      {"Screen", Values({})},
      {"Add", Values({{kParamBlendMode, 2}, {kParamExposure, 1.5}})},
      {"ScreenExposure", Values({{kParamExposure, 2.5}})},
      {"Threshold", Values({{kParamThreshold, 40}, {kParamThresholdSmooth, 20}})},
      {"ThresholdSmooth0", Values({{kParamThreshold, 40}, {kParamThresholdSmooth, 0}})},
      {"ChromaticRedGreen",
       Values(
           {{kParamChromaticEnable, 1}, {kParamChromaticChannels, 1}, {kParamChromaticAmount, 5}})},
      {"ChromaticRedBlue",
       Values(
           {{kParamChromaticEnable, 1}, {kParamChromaticChannels, 2}, {kParamChromaticAmount, 5}})},
      {"ChromaticGreenBlue", Values({{kParamChromaticEnable, 1},
                                     {kParamChromaticChannels, 3},
                                     {kParamChromaticAmount, -7}})},
      StraightAspectCase(0.5),
      StraightAspectCase(1.0),
      StraightAspectCase(2.0),
      AngleCase(0, 0.5),
      AngleCase(0, 1.0),
      AngleCase(0, 2.0),
      AngleCase(30, 0.5),
      AngleCase(30, 1.0),
      AngleCase(30, 2.0),
      {"GammaCorrection", Values({{kParamGammaCorrection, 1}})},
      {"GammaCorrectionAdd", Values({{kParamGammaCorrection, 1}, {kParamBlendMode, 2}})},
      TintCase("TintMultiply", 1),
      TintCase("TintOverlay", 2),
      TintCase("TintSoftLight", 3),
      {"TintOverlayGamma",
       [](Host& host) {
         TintCase("", 2).params(host);
         host.SetValue(kParamGammaCorrection, 1);
       }},
      {"Unmult", Values({{kParamUnmult, 1}})},
      {"UnmultAdd", Values({{kParamUnmult, 1}, {kParamBlendMode, 2}})},
      {"ViewGlowInput",
       Values({{kParamView, 1}, {kParamThreshold, 40}, {kParamThresholdSmooth, 50}})},
      {"ViewGlowInputChromatic",
       Values({{kParamView, 1}, {kParamChromaticEnable, 1}, {kParamChromaticAmount, 5}})},
      {"SmallSourceAtOffset", Values({}), PF_PixelFormat_ARGB128, kFloat, true},
      {"SmallSourceAtOffsetGlowInput", Values({{kParamView, 1}}), PF_PixelFormat_ARGB128, kFloat,
       true},
      {"Depth8", Values({}), PF_PixelFormat_ARGB32, kOneStep},
      {"Depth8Add", Values({{kParamBlendMode, 2}}), PF_PixelFormat_ARGB32, kOneStep},
      {"Depth16", Values({}), PF_PixelFormat_ARGB64, kOneStep},
      {"Depth16Add", Values({{kParamBlendMode, 2}}), PF_PixelFormat_ARGB64, kOneStep},
      {"Depth8SmallSource", Values({}), PF_PixelFormat_ARGB32, kOneStep, true},
      {"Depth16Unmult", Values({{kParamUnmult, 1}}), PF_PixelFormat_ARGB64, kOneStep},
  };
  return cases;
}

class GpuModelTest : public ::testing::TestWithParam<Case> {};

TEST_P(GpuModelTest, MatchesTheModel) {
  const Case& c = GetParam();
  EffectHost effect;
  ASSERT_EQ(effect.startResult, PF_Err_NONE);
  effect.SetPlainLook();
  c.params(effect.host());
  const RenderSettings settings = effect.Settings(kWidth, kHeight);
  ASSERT_EQ(settings.levelCount, 6);

  // The output has an origin of its own; the small source lies 10 right of
  // and 5 below it.
  World source = MakeWorld(
      gm::MakeTestImage(c.smallSource ? 32 : kWidth, c.smallSource ? 24 : kHeight), c.format);
  World output(kWidth, kHeight, c.format);
  output.def().origin_x = 3;
  output.def().origin_y = 2;
  source.def().origin_x = c.smallSource ? 13 : 3;
  source.def().origin_y = c.smallSource ? 7 : 2;

  std::string printed;
  ASSERT_EQ(effect.Render(settings, source.get(), output.get(), c.format, &printed), PF_Err_NONE);
  EXPECT_EQ(printed, "");  // no OpenGL error

  const gm::Image model =
      gm::RenderGlow(TextureImage(source), c.smallSource ? 10 : 0, c.smallSource ? 5 : 0, kWidth,
                     kHeight, ModelSettings(settings));
  const Difference d = Compare(output, model);
  EXPECT_LE(d.maxAbs, c.tolerance) << d;
  RecordProperty("max_difference", std::to_string(d.maxAbs));
  EXPECT_EQ(effect.host().LeakReport(), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, GpuModelTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return info.param.name;
                         });

// Targets, programs and their uniforms persist between renders on a thread;
// nothing of one render may show in the next, whatever changed in between
// (view, level count, angle mode, blend mode, depth, source size).
TEST(GpuRenderSequenceTest, EachRenderOfASequenceMatchesTheModel) {
  EffectHost effect;
  ASSERT_EQ(effect.startResult, PF_Err_NONE);
  effect.SetPlainLook();
  const std::vector<Case> sequence = {
      {"GlowInput", Values({{kParamView, 1}, {kParamThreshold, 40}})},
      {"AngleAddTenLevels", Values({{kParamView, 2},
                                    {kParamEnableAngle, 1},
                                    {kParamAspectAngle, 30},
                                    {kParamBlendMode, 2},
                                    {kParamAutoIterations, 0},
                                    {kParamGlowIterations, 10}})},
      {"TintedDepth8",
       [](Host& host) {
         Values({{kParamEnableAngle, 0}, {kParamAutoIterations, 1}})(host);
         TintCase("", 3).params(host);
       },
       PF_PixelFormat_ARGB32, kOneStep},
      {"PlainSmallSource",
       Values({{kParamTintEnable, 0}, {kParamBlendMode, 1}, {kParamThreshold, 0}}),
       PF_PixelFormat_ARGB128, kFloat, true},
      {"PlainFullSource", Values({})},
  };
  for (const Case& c : sequence) {
    SCOPED_TRACE(c.name);
    c.params(effect.host());
    const RenderSettings settings = effect.Settings(kWidth, kHeight);
    World source = MakeWorld(
        gm::MakeTestImage(c.smallSource ? 32 : kWidth, c.smallSource ? 24 : kHeight), c.format);
    World output(kWidth, kHeight, c.format);
    source.def().origin_x = c.smallSource ? 10 : 0;
    source.def().origin_y = c.smallSource ? 5 : 0;
    std::string printed;
    ASSERT_EQ(effect.Render(settings, source.get(), output.get(), c.format, &printed), PF_Err_NONE);
    EXPECT_EQ(printed, "");
    const gm::Image model =
        gm::RenderGlow(TextureImage(source), c.smallSource ? 10 : 0, c.smallSource ? 5 : 0, kWidth,
                       kHeight, ModelSettings(settings));
    const Difference d = Compare(output, model);
    EXPECT_LE(d.maxAbs, c.tolerance) << d;
  }
  EXPECT_EQ(effect.host().LeakReport(), "");
}

// Dither noise. Each result lies between the model without noise and the
// model with the largest noise, on average about halfway. Per pixel, the
// noise is the model's float evaluation of rand(): at an output whose sides
// are powers of two the texture coordinates of pixel centres are exact in
// float, and llvmpipe's sin then agrees with the CPU's to float rounding.
// Where fract()'s argument lies within that rounding of an integer one side
// gives nearly the top of the range and the other nearly 0; such a wrap
// counts as agreement, and it is rare.
constexpr A_long kDitherSize = 64;
// Far below the noise range (0.0035): a changed constant or channel offset
// of rand() moves most pixels by a sizeable part of it. Measured: 1.4e-5.
constexpr double kDitherTolerance = 1e-4;

struct DitherResult {
  double belowZero = 0.0;          // largest amount by which the GPU is below the noise-free model
  double aboveMax = 0.0;           // largest amount by which it is above the largest-noise model
  double meanShare = 0.0;          // mean of (gpu - zero) / (max - zero) over red, green and blue
  double channelSpread = 0;        // largest difference between channels' noise at one pixel
  double worstAgainstModel = 0.0;  // largest difference from the model's noise, wraps aside
  std::string worstAt;
  int wraps = 0;    // channels whose noise wrapped the other way
  int samples = 0;  // channels compared with the model's noise
};

DitherResult RenderDither(bool monochromatic) {
  EffectHost effect;
  EXPECT_EQ(effect.startResult, PF_Err_NONE);
  effect.SetPlainLook();
  Values({{kParamDitherEnable, 1},
          {kParamDitherMonochromatic, monochromatic ? 1.0 : 0.0},
          {kParamDitherAmount, 100},
          {kParamGammaCorrection, 1}})(effect.host());
  const A_long size = kDitherSize;
  const RenderSettings settings = effect.Settings(size, size);
  EXPECT_TRUE(settings.dither);
  EXPECT_EQ(settings.monoDither, monochromatic);
  EXPECT_DOUBLE_EQ(settings.ditherAmount, 1.0);

  World source = MakeWorld(gm::MakeTestImage(size, size), PF_PixelFormat_ARGB128);
  World output(size, size, PF_PixelFormat_ARGB128);
  EXPECT_EQ(effect.Render(settings, source.get(), output.get(), PF_PixelFormat_ARGB128),
            PF_Err_NONE);

  gm::Settings model = ModelSettings(settings);
  model.noise = gm::DitherNoise::Zero;
  const gm::Image zero = gm::RenderGlow(TextureImage(source), 0, 0, size, size, model);
  model.noise = gm::DitherNoise::Max;
  const gm::Image max = gm::RenderGlow(TextureImage(source), 0, 0, size, size, model);
  model.noise = gm::DitherNoise::Float;
  const gm::Image noisy = gm::RenderGlow(TextureImage(source), 0, 0, size, size, model);

  DitherResult result;
  double shares = 0.0;
  int counted = 0;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const double lo[3] = {zero.At(x, y).r, zero.At(x, y).g, zero.At(x, y).b};
      const double hi[3] = {max.At(x, y).r, max.At(x, y).g, max.At(x, y).b};
      const double want[3] = {noisy.At(x, y).r, noisy.At(x, y).g, noisy.At(x, y).b};
      // Channels below the Screen clamp carry the noise unchanged.
      const bool unclamped = hi[0] < 1.0 && hi[1] < 1.0 && hi[2] < 1.0;
      double noise[3];
      for (int ch = 0; ch < 3; ++ch) {
        const double got = Stored(output, x, y, ch);
        result.belowZero = std::max(result.belowZero, lo[ch] - got);
        result.aboveMax = std::max(result.aboveMax, got - hi[ch]);
        noise[ch] = got - lo[ch];
        if (hi[ch] - lo[ch] > 1e-3) {
          shares += (got - lo[ch]) / (hi[ch] - lo[ch]);
          ++counted;
        }
        if (unclamped) {
          const double d = std::abs(got - want[ch]);
          const double wrapped = std::abs(d - (hi[ch] - lo[ch]));
          if (wrapped < d) ++result.wraps;
          const double off = std::min(d, wrapped);
          if (off > result.worstAgainstModel) {
            result.worstAgainstModel = off;
            std::ostringstream at;
            at << "(" << x << ", " << y << ") channel " << ch << ": got " << got << ", model "
               << want[ch];
            result.worstAt = at.str();
          }
          ++result.samples;
        }
      }
      if (unclamped) {
        result.channelSpread = std::max(
            {result.channelSpread, std::abs(noise[0] - noise[1]), std::abs(noise[1] - noise[2])});
      }
    }
  }
  result.meanShare = counted > 0 ? shares / counted : -1.0;
  ::testing::Test::RecordProperty("worst_against_model", std::to_string(result.worstAgainstModel));
  ::testing::Test::RecordProperty("wraps", result.wraps);
  EXPECT_GT(counted, size * size);
  EXPECT_GT(result.samples, size * size);
  return result;
}

TEST(GpuDitherTest, ColourNoiseLiesBetweenNoNoiseAndFullNoiseAndDiffersPerChannel) {
  const DitherResult r = RenderDither(false);
  EXPECT_LE(r.belowZero, kFloat);
  EXPECT_LE(r.aboveMax, kFloat);
  EXPECT_NEAR(r.meanShare, 0.5, 0.05);
  // The noise range is 0.0035; separate noises per channel differ by far more than rounding.
  EXPECT_GT(r.channelSpread, 0.001);
  EXPECT_LE(r.worstAgainstModel, kDitherTolerance) << r.worstAt;
  EXPECT_LT(r.wraps, r.samples / 100);
}

TEST(GpuDitherTest, MonochromaticNoiseLiesBetweenTheBoundsAndIsTheSameInEveryChannel) {
  const DitherResult r = RenderDither(true);
  EXPECT_LE(r.belowZero, kFloat);
  EXPECT_LE(r.aboveMax, kFloat);
  EXPECT_NEAR(r.meanShare, 0.5, 0.05);
  EXPECT_LE(r.channelSpread, kFloat);
  EXPECT_LE(r.worstAgainstModel, kDitherTolerance) << r.worstAt;
  EXPECT_LT(r.wraps, r.samples / 100);
}

}  // namespace
