/*
 * Turns the checked-out parameters into a RenderSettings record, then into a table of blur levels.
 * ReadRenderSettings scales the radius by the host's downsample and picks a level count. It also
 * turns percentages into fractions, derives colour offsets and the angle's sine and cosine, and
 * may switch gamma correction on from the composition's working-space gamma. BuildBlurLevels must
 * run afterwards on the same record, since it reads levelCount, downsample, radius, aspect,
 * enableAngle and stepsMultiplier. It drops levels while the smallest would be too small, then
 * spreads the radius so the last level carries all of it.
 */
#include "settings.h"

#include <algorithm>
#include <cmath>

#include "params.h"
#include "suite_handler.h"

namespace {

bool IsOn(const PF_ParamDef& p) { return p.u.bd.value == 1; }

// Looks up the working-space gamma of the composition that holds the effect's
// layer. Each call runs only after the previous ones succeeded; suites are
// acquired only when the detection gets that far.
PF_Err DetectWorkingGamma(SuiteHandler& suites, PF_ProgPtr effect_ref, A_FpShort* gamma) {
  AEGP_LayerH layer = nullptr;
  PF_Err err = suites.PFInterfaceSuite()->AEGP_GetEffectLayer(effect_ref, &layer);
  AEGP_CompH comp = nullptr;
  if (!err) err = suites.LayerSuite()->AEGP_GetLayerParentComp(layer, &comp);
  if (err) return err;

  const PF_ColorSettingsSuite3* color = suites.ColorSettingsSuite();
  AEGP_ColorProfileP profile = nullptr;
  err = color->AEGP_GetNewWorkingSpaceColorProfile(0, comp, &profile);
  // A missing profile without an error returns success and leaves *gamma as the caller set it.
  if (err || !profile) return err;
  err = color->AEGP_GetColorProfileApproximateGamma(profile, gamma);
  const PF_Err dispose_err = color->AEGP_DisposeColorProfile(profile);
  return err ? err : dispose_err;
}

}  // namespace

PF_Err ReadRenderSettings(RenderSettings& s, PF_InData* in_data, PF_ParamDef params[]) {
  SuiteHandler suites(in_data->pica_basicP);
  PF_Err err = PF_Err_NONE;

  // Single-precision on purpose: the host's factor 1/3 is 0.3333333432674408 here.
  const float host_factor =
      static_cast<float>(in_data->downsample_x.num) / static_cast<float>(in_data->downsample_x.den);
  // Slider 500 at full resolution gives 250; at half resolution (1/2) it gives 125.
  s.radius = static_cast<double>(host_factor) * params[kParamRadius].u.fs_d.value * 0.5;

  if (IsOn(params[kParamAutoIterations])) {
    // For example, 250 gives 7 levels and 125 gives 6.
    if (s.radius <= 125) s.levelCount = 6;
    else if (s.radius <= 250) s.levelCount = 7;
    else if (s.radius <= 400) s.levelCount = 8;
    else if (s.radius <= 600) s.levelCount = 9;
    else s.levelCount = 10;
  } else {
    s.levelCount = static_cast<A_long>(params[kParamGlowIterations].u.fs_d.value);
  }
  // Keeps a manual Glow Iterations value, truncated toward zero, within 6 to 10.
  s.levelCount = std::clamp<A_long>(s.levelCount, 6, 10);

  // Small radii get less reduction between levels.
  s.downsample = params[kParamDownsample].u.fs_d.value * 0.01;
  // For radius 100 the floor is 0.9, which replaces a Downsample of 0.8. For radius 250 the floor
  // is 0.75 and 0.8 stays. From radius 500 upward the floor is 0.5, the slider's own minimum.
  const double floor = 1.0 - std::min(0.5, std::max(0.0, s.radius * 0.001));
  if (floor >= s.downsample) s.downsample = floor;

  s.threshold = params[kParamThreshold].u.fs_d.value * 0.01;
  s.thresholdSmooth = params[kParamThresholdSmooth].u.fs_d.value * 0.01;

  s.maskLayer = params[kParamMaskLayer].u.ld;
  s.maskMode = params[kParamMaskMode].u.pd.value;
  s.maskInvert = IsOn(params[kParamMaskInvert]);

  s.isThreshold = s.threshold > 0;  // before a zero threshold is raised below

  s.blendMode = params[kParamBlendMode].u.pd.value;
  s.gammaCorrect = IsOn(params[kParamGammaCorrection]);

  const double exposure = params[kParamExposure].u.fs_d.value;
  // Keeps exposure above zero, with a minimum of 0.001.
  s.exposure = exposure > 0.001 ? exposure : 0.001;

  // Only ever set to true, so it relies on the record being zero-filled on entry.
  if (params[kParamView].u.pd.value == kViewGlowInput) s.viewSource = true;

  s.aspect = params[kParamAspectRatio].u.fs_d.value;
  s.enableAngle = IsOn(params[kParamEnableAngle]);

  // From 16.16 fixed-point degrees to radians, negated: 90° (5898240) becomes -1.5708, with sine
  // -1 and cosine about 0.
  s.angle = ((static_cast<double>(params[kParamAspectAngle].u.ad.value) * (1.0 / 65536.0) *
              0.017453292519943295)) *
            -1.0;
  s.angleSin = std::sin(s.angle);
  s.angleCos = std::cos(s.angle);

  s.ca = IsOn(params[kParamChromaticEnable]);
  const double amount = params[kParamChromaticAmount].u.fs_d.value * 0.01;
  // Two channels are shifted in opposite directions and the third keeps its zero offset; an
  // unknown choice shifts none.
  if (s.ca) {
    switch (params[kParamChromaticChannels].u.pd.value) {
      case kChannelsRedGreen:
        s.redOffset = amount;
        s.greenOffset = -amount;
        break;
      case kChannelsRedBlue:
        s.redOffset = amount;
        s.blueOffset = -amount;
        break;
      case kChannelsGreenBlue:
        s.greenOffset = amount;
        s.blueOffset = -amount;
        break;
      default: break;
    }
  }

  // 100 x 2.55 is 254.99999999999997 in double: full opacity is 254.
  s.sourceOpacity = static_cast<A_u_char>(params[kParamSourceOpacity].u.fs_d.value * 2.55);

  s.unmult = IsOn(params[kParamUnmult]);
  s.dither = IsOn(params[kParamDitherEnable]);
  s.monoDither = IsOn(params[kParamDitherMonochromatic]);
  // A percentage held as a fraction; the slider's 50 gives 0.5 before the reduction at the end.
  s.ditherAmount = params[kParamDitherAmount].u.fs_d.value * 0.01;

  s.tint = IsOn(params[kParamTintEnable]);
  s.tintMode = params[kParamTintMode].u.pd.value;
  s.tintMix = params[kParamTintMix].u.fs_d.value * 0.01;
  s.stepsMultiplier = params[kParamStepsMultiplier].u.fs_d.value;

  err = suites.ColorParamSuite()->PF_GetFloatingPointColorFromColorDef(
      in_data->effect_ref, &params[kParamTintColor], &s.tintColorFloat);
  // Runs whether or not the host call succeeded.
  if (s.tintColorFloat.red > 1.0f) s.tintColorFloat.red = 1.0f;
  if (s.tintColorFloat.green > 1.0f) s.tintColorFloat.green = 1.0f;
  if (s.tintColorFloat.blue > 1.0f) s.tintColorFloat.blue = 1.0f;

  // Runs before a zero threshold is raised, so a threshold of 0 also forces the smoothing to 0.
  if (s.thresholdSmooth > s.threshold) s.thresholdSmooth = s.threshold;
  if (s.threshold <= 0) s.threshold = 0.001;

  // Auto detection can only switch correction on. It is skipped when an earlier host call failed,
  // and a hand-set Gamma Correction stays on whatever gamma is found.
  if (IsOn(params[kParamAutoDetectGamma])) {
    A_FpShort gamma = 0;
    if (!err) err = DetectWorkingGamma(suites, in_data->effect_ref, &gamma);
    // Compared in double: the float nearest 1.6 counts as above it.
    if (static_cast<double>(gamma) > 1.6) s.gammaCorrect = true;
  }

  // Without gamma correction the dither is a tenth as strong: 0.5 becomes 0.05.
  if (!s.gammaCorrect) s.ditherAmount *= 0.1;
  return err;
}

void BuildBlurLevels(RenderSettings& s, const PF_LayerDef& output) {
  const A_long W = output.width;
  const A_long H = output.height;
  // The smallest level may not fall below 33% of the output in either direction, nor below 2
  // pixels: 633.6 × 356.4 for a 1920 × 1080 output.
  const double min_w = std::max(2.0, W * 0.33);
  const double min_h = std::max(2.0, H * 0.33);

  // The scale of the last level, downsample to the power n - 1; 0.8 with 6 levels gives 0.32768.
  auto smallest_scale = [&s](A_long n) {
    double b = 1.0;
    for (A_long k = 0; k < n - 1; ++k) b *= s.downsample;
    return b;
  };

  A_long n = s.levelCount;
  double b = smallest_scale(n);
  // Each failed check drops a level and raises the factor by 0.1. For a 1920-pixel width with 7
  // levels at 0.8, 0.8^6 × 1920 = 503 is below 633.6. That leaves 6 levels at 0.9, and 0.9^5 ×
  // 1920 = 1134 passes.
  for (A_long attempt = 0;; ++attempt) {
    if (!(min_w > W * b || min_h > H * b)) break;
    n = n - 1;
    s.levelCount = n;
    s.downsample = s.downsample + 0.1;
    b = smallest_scale(n);
    if (attempt >= n - 1) break;
  }

  if (s.downsample > 1.0) s.downsample = 1.0;
  // The level count is put back to at least 6 while the raised factor is kept.
  if (s.levelCount < 6) s.levelCount = 6;
  // Halved once per level after the first, so that doubling per level brings the last level back
  // to the full value: 250 with 6 levels starts at 7.8125.
  for (A_long k = 0; k < s.levelCount - 1; ++k) s.radius *= 0.5;

  s.levels.reserve(static_cast<size_t>(s.levelCount));
  for (A_long i = 0; i < s.levelCount; ++i) {
    BlurLevel level;
    if (i == 0) {
      level.radius = s.radius;
      level.scale = 1.0;
    } else {
      level.radius = 2 * s.levels.back().radius;
      // Level i has scale downsample^i relative to level 0.
      level.scale = s.levels.back().scale * s.downsample;
    }
    s.levels.push_back(level);
  }

  const BlurLevel* first = nullptr;
  for (BlurLevel& level : s.levels) {
    level.radius = level.scale * level.radius;
    // first is still null only on level 0's pass, so only level 0 is held to at least 2 pixels.
    if (!first && level.radius < 2.0) level.radius = 2.0;

    if (s.enableAngle) {
      level.radiusX = level.radius;
      level.radiusY = level.radius;
    } else {
      level.radiusX = level.radius * s.aspect;
      // Aspect 1 gives a round blur; aspect 0.5 gives 0.5r across and 1.5r down. With an angle,
      // the shaders take the aspect as a uniform instead.
      level.radiusY = std::abs(2.0 - s.aspect) * level.radius;
    }

    // The tap count is the radius times the multiplier, truncated and at least 1.
    level.stepsW = std::max<A_long>(1, static_cast<A_long>(level.radiusX * s.stepsMultiplier));
    level.stepsH = std::max<A_long>(1, static_cast<A_long>(level.radiusY * s.stepsMultiplier));

    if (!first) {
      level.width = W;
      level.height = H;
    } else {
      level.width = static_cast<A_long>(static_cast<double>(first->width) * level.scale);
      level.height = static_cast<A_long>(static_cast<double>(first->height) * level.scale);
    }
    // Tiny outputs with a low Downsample would truncate to 0 and divide by it below.
    level.width = std::max<A_long>(1, level.width);
    level.height = std::max<A_long>(1, level.height);

    // The spacing of taps in texture coordinates: radius 10 over 10 taps at width 1000 gives
    // 0.001, one texel.
    level.xStride = (1.0 / level.width) * (level.radiusX / level.stepsW);
    level.yStride = (level.radiusY / level.stepsH) * (1.0 / level.height);
    // The pointer stays valid because the table is not resized inside this loop.
    if (!first) first = &level;
  }
}
