/*
 * Drives ReadRenderSettings and BuildBlurLevels on a host started on the linked effect. Each named
 * case edits the default parameters and host state in setup. RunRender reads with the call log on,
 * builds the level table only when the read returned no error, and hands a Result to the case's
 * check. The parameterised test then applies checks common to every case: the table invariants
 * after a clean read, the arguments of the host calls, and which objects the host still holds.
 * Smaller tests sweep one parameter across boundary values and show that a refused suite raises a
 * PF_Err only when the read reaches it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <numbers>
#include <vector>

#include "effect_host.h"
#include "params.h"
#include "settings.h"

namespace {

using ::testing::ElementsAreArray;

// One render's inputs: the parameters (the effect's defaults, as the host
// keeps them after set-up), the output size, what the settings held before
// the read, and what the host should still hold after it.
struct Inputs {
  // The vector owns its elements, so a case edits its own copy of the definitions and leaves the
  // host's untouched.
  explicit Inputs(const Host& host) : params(host.CurrentDefs()) {}
  std::vector<PF_ParamDef> params;
  // The read never sees the output size, so any change a case makes to levelCount or downsample
  // through width or height comes from BuildBlurLevels.
  A_long width = 1920;
  A_long height = 1080;
  // Copied into the Result before the read, so fields the read leaves alone keep this value.
  RenderSettings settings;
  // Compared whole with host->Outstanding(), so an empty map requires that nothing is left.
  std::map<std::string, int> outstanding;  // an object whose disposal was made to fail
};

struct Result {
  RenderSettings settings;
  PF_Err err = 0;
  // Used by Calls and Acquired, so the Result must not outlive the host; each test keeps its host
  // alive until the end.
  const Host* host = nullptr;
  // Filled only for the three suites RunRender records; at() throws for any other suite name.
  std::map<std::string, int> acquiredBefore;

  // Calls and acquisitions during the read only.
  int Calls(const std::string& function) const { return LoggedCalls(*host, function); }
  bool Acquired(const char* suite) const {
    return host->SuiteAcquisitions(suite) > acquiredBefore.at(suite);
  }
};

struct Case {
  const char* name;
  std::function<void(Inputs&, Host&)> setup;
  std::function<void(const Result&)> check;
};
// Lets gtest print a failing parameter by its name rather than as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// As the render driver does: the level table is built only after a clean read.
Result RunRender(Inputs& in, Host& host) {
  Result r;
  r.host = &host;
  r.settings = in.settings;
  // Acquisition counts before the read, so Acquired sees only what the read itself acquired.
  for (const char* suite : {kAEGPPFInterfaceSuite, kAEGPLayerSuite, kPFColorSettingsSuite})
    r.acquiredBefore[suite] = host.SuiteAcquisitions(suite);
  host.LogCalls(true);
  r.err = ReadRenderSettings(r.settings, &host.InData(), in.params.data());
  // After a failed read the levels stay as the copied settings had them.
  if (r.err == 0) {
    PF_LayerDef output{};
    output.width = in.width;
    output.height = in.height;
    BuildBlurLevels(r.settings, output);
  }
  return r;
}

// These column extractors let a whole table be compared in one ElementsAreArray.
std::vector<A_long> Widths(const RenderSettings& s) {
  std::vector<A_long> v;
  for (const BlurLevel& l : s.levels) v.push_back(l.width);
  return v;
}
std::vector<A_long> Heights(const RenderSettings& s) {
  std::vector<A_long> v;
  for (const BlurLevel& l : s.levels) v.push_back(l.height);
  return v;
}
std::vector<A_long> TapsW(const RenderSettings& s) {
  std::vector<A_long> v;
  for (const BlurLevel& l : s.levels) v.push_back(l.stepsW);
  return v;
}
void ExpectRadii(const RenderSettings& s, const std::vector<double>& radii) {
  // Stops before indexing when the sizes differ.
  ASSERT_EQ(s.levels.size(), radii.size());
  for (size_t i = 0; i < radii.size(); ++i) EXPECT_NEAR(s.levels[i].radius, radii[i], 1e-9) << i;
}

// Holds for every level of every case: the table has levelCount entries, each
// at least one pixel, with at least one tap whose spacing spans the radius.
void ExpectSoundTable(const RenderSettings& s) {
  ASSERT_EQ(static_cast<A_long>(s.levels.size()), s.levelCount);
  EXPECT_GE(s.levelCount, 6);
  EXPECT_LE(s.levelCount, 10);
  EXPECT_GE(s.downsample, 0.5);
  EXPECT_LE(s.downsample, 1.0);
  for (const BlurLevel& l : s.levels) {
    EXPECT_GE(l.width, 1);
    EXPECT_GE(l.height, 1);
    EXPECT_GE(l.stepsW, 1);
    EXPECT_GE(l.stepsH, 1);
    ASSERT_TRUE(std::isfinite(l.xStride) && std::isfinite(l.yStride));
    // The stride is in units of 1/width, so stride × taps × width gives back the radius; at level
    // 0 of the worked example, (1/1920)·(7.8125/7)·7·1920 = 7.8125. The tolerance grows with the
    // radius.
    EXPECT_NEAR(l.xStride * l.stepsW * l.width, l.radiusX, 1e-9 * (1 + l.radiusX));
    EXPECT_NEAR(l.yStride * l.stepsH * l.height, l.radiusY, 1e-9 * (1 + l.radiusY));
  }
}

// SetSlider and SetRadius write the float slider value, SetLong the popup value field.
void SetRadius(Inputs& in, double v) { in.params[kParamRadius].u.fs_d.value = v; }
void SetSlider(Inputs& in, int index, double v) { in.params[index].u.fs_d.value = v; }
void SetLong(Inputs& in, int index, A_long v) { in.params[index].u.pd.value = v; }

const Case kCases[] = {
    // ---------------------------------------------------------- level tables
    {"WorkedExample1920x1080", [](Inputs&, Host&) {},
     [](const Result& r) {
       const RenderSettings& s = r.settings;
       // Defaults are Radius 500 and Downsample 80 on 1920×1080. The expected widths are 1920 ×
       // 0.9^k truncated, e.g. 1920 × 0.729 = 1399.68 → 1399. The radii start at 250/32 = 7.8125
       // and rise by 1.8 per level to 147.6225, and each tap count is its radius truncated.
       EXPECT_EQ(s.levelCount, 6);
       EXPECT_NEAR(s.downsample, 0.9, 1e-12);
       EXPECT_DOUBLE_EQ(s.radius, 7.8125);
       EXPECT_THAT(Widths(s), ElementsAreArray({1920, 1728, 1555, 1399, 1259, 1133}));
       EXPECT_THAT(Heights(s), ElementsAreArray({1080, 972, 874, 787, 708, 637}));
       ExpectRadii(s, {7.8125, 14.0625, 25.3125, 45.5625, 82.0125, 147.6225});
       EXPECT_THAT(TapsW(s), ElementsAreArray({7, 14, 25, 45, 82, 147}));
       for (const BlurLevel& l : s.levels) {
         EXPECT_EQ(l.stepsH, l.stepsW);  // Aspect Ratio 1
         EXPECT_DOUBLE_EQ(l.radiusX, l.radius);
       }
       EXPECT_DOUBLE_EQ(s.levels[0].xStride, (1.0 / 1920) * (7.8125 / 7));
     }},
    {"Output64x64", [](Inputs& in, Host&) { in.width = in.height = 64; },
     [](const Result& r) {
       EXPECT_EQ(r.settings.levelCount, 6);
       EXPECT_NEAR(r.settings.downsample, 0.9, 1e-12);
       // 64 × 0.9³ = 46.656 gives 46, where 51 × 0.9 = 45.9 would give 45, so each size follows
       // from the output size and not from the level above.
       EXPECT_THAT(Widths(r.settings), ElementsAreArray({64, 57, 51, 46, 41, 37}));
       EXPECT_THAT(Heights(r.settings), ElementsAreArray({64, 57, 51, 46, 41, 37}));
     }},
    {"RadiusZeroKeepsOutputSizedLevels", [](Inputs& in, Host&) { SetRadius(in, 0); },
     [](const Result& r) {
       const RenderSettings& s = r.settings;
       // With no radius the sizes stay at the output size, yet level 0 still expects radius 2 and
       // 2 taps while the others get 0 and one tap.
       EXPECT_EQ(s.radius, 0.0);
       EXPECT_EQ(s.levelCount, 6);
       EXPECT_EQ(s.downsample, 1.0);
       EXPECT_THAT(Widths(s), ElementsAreArray({1920, 1920, 1920, 1920, 1920, 1920}));
       EXPECT_THAT(Heights(s), ElementsAreArray({1080, 1080, 1080, 1080, 1080, 1080}));
       ExpectRadii(s, {2, 0, 0, 0, 0, 0});
       EXPECT_THAT(TapsW(s), ElementsAreArray({2, 1, 1, 1, 1, 1}));
     }},
    {"Radius2000FitsNineLevels", [](Inputs& in, Host&) { SetRadius(in, 2000); },
     [](const Result& r) {
       const RenderSettings& s = r.settings;
       EXPECT_EQ(s.levelCount, 9);  // 10 by Auto Iterations, one fitting attempt
       EXPECT_NEAR(s.downsample, 0.9, 1e-12);
       EXPECT_DOUBLE_EQ(s.radius, 1000.0 / 256);
       EXPECT_THAT(Widths(s),
                   ElementsAreArray({1920, 1728, 1555, 1399, 1259, 1133, 1020, 918, 826}));
       EXPECT_EQ(s.levels.back().height, 464);
       // The expected radii rise by 1.8 = 2 × 0.9 per level from 1000/2^8, so the ninth is 1000 ×
       // 0.9^8; 1080 × 0.9^8 ≈ 464.9 gives its height.
       EXPECT_NEAR(s.levels.back().radius, 1000 * std::pow(0.9, 8), 1e-6);
     }},
    {"FittingLoopLowersCountFourTimes",
     [](Inputs& in, Host&) {
       SetRadius(in, 2000);
       SetSlider(in, kParamDownsample, 50);
     },
     [](const Result& r) {
       // 10 levels at 0.5 become 6 at 0.5 + 4 x 0.1, summed in double.
       EXPECT_EQ(r.settings.levelCount, 6);
       // Four additions of 0.1 in double end just under 0.9, so level 1 is 1727 wide where the
       // exact 0.9 of the worked example gives 1728; the expectation repeats the same sum to match
       // bit for bit.
       EXPECT_EQ(r.settings.downsample, 0.5 + 0.1 + 0.1 + 0.1 + 0.1);
       EXPECT_DOUBLE_EQ(r.settings.radius, 1000.0 / 32);
       EXPECT_EQ(r.settings.levels[1].width, 1727);
     }},
    {"FittingLoopCountRaisedBackToSix", [](Inputs& in, Host&) { in.height = 2; },
     [](const Result& r) {
       // Lowered to 5 with downsample past 1: the count returns to 6, downsample to 1.
       EXPECT_EQ(r.settings.levelCount, 6);
       // With only two rows of output, downsample ends at exactly 1, so every level keeps the
       // output size.
       EXPECT_EQ(r.settings.downsample, 1.0);
       EXPECT_THAT(Heights(r.settings), ElementsAreArray({2, 2, 2, 2, 2, 2}));
       EXPECT_DOUBLE_EQ(r.settings.radius, 250.0 / 32);
     }},
    {"FittingLoopStopsAfterHalfTheCount",
     [](Inputs& in, Host&) {
       SetRadius(in, 2000);
       SetSlider(in, kParamDownsample, 50);
       in.height = 1;
     },
     [](const Result& r) {
       // Five lowerings from 10 (the most for 10), then raised back to 6 levels.
       EXPECT_EQ(r.settings.levelCount, 6);
       // Five additions leave downsample just below 1, so 1920 times it truncates to 1919 on every
       // level after the first.
       EXPECT_EQ(r.settings.downsample, 0.5 + 0.1 + 0.1 + 0.1 + 0.1 + 0.1);
       EXPECT_LT(r.settings.downsample, 1.0);
       EXPECT_DOUBLE_EQ(r.settings.radius, 1000.0 / 32);
       EXPECT_THAT(Widths(r.settings), ElementsAreArray({1920, 1919, 1919, 1919, 1919, 1919}));
       // Truncation would give 0 rows here; every level keeps one.
       EXPECT_THAT(Heights(r.settings), ElementsAreArray({1, 1, 1, 1, 1, 1}));
     }},
    {"OnePixelOutputKeepsOnePixelLevels",
     [](Inputs& in, Host&) {
       SetRadius(in, 2000);
       SetSlider(in, kParamDownsample, 50);
       in.width = in.height = 1;
     },
     [](const Result& r) {
       EXPECT_EQ(r.settings.levelCount, 6);
       EXPECT_THAT(Widths(r.settings), ElementsAreArray({1, 1, 1, 1, 1, 1}));
       EXPECT_THAT(Heights(r.settings), ElementsAreArray({1, 1, 1, 1, 1, 1}));
     }},
    {"AspectHalfWithoutAngle", [](Inputs& in, Host&) { SetSlider(in, kParamAspectRatio, 0.5); },
     [](const Result& r) {
       for (const BlurLevel& l : r.settings.levels) {
         // Truncating 147.6225 × 0.5 = 73.81 and 147.6225 × 1.5 = 221.43 gives the tap counts
         // checked below.
         EXPECT_DOUBLE_EQ(l.radiusX, 0.5 * l.radius);
         EXPECT_DOUBLE_EQ(l.radiusY, 1.5 * l.radius);
       }
       EXPECT_EQ(r.settings.levels[5].stepsW, 73);   // 147.6225 / 2
       EXPECT_EQ(r.settings.levels[5].stepsH, 221);  // 147.6225 x 1.5
     }},
    {"AspectHalfWithAngle",
     [](Inputs& in, Host&) {
       SetSlider(in, kParamAspectRatio, 0.5);
       SetLong(in, kParamEnableAngle, 1);
     },
     [](const Result& r) {
       // With the angle on, the levels keep equal X and Y radii whatever the aspect.
       EXPECT_TRUE(r.settings.enableAngle);
       for (const BlurLevel& l : r.settings.levels) {
         EXPECT_EQ(l.radiusX, l.radius);
         EXPECT_EQ(l.radiusY, l.radius);
       }
     }},
    {"StepsMultiplierSmallGivesOneTap",
     [](Inputs& in, Host&) { SetSlider(in, kParamStepsMultiplier, 0.01); },
     [](const Result& r) {
       // Tap counts are held at 1 and never reach 0; with one tap the stride is just the radius
       // over the width, 147.6225/1133.
       EXPECT_THAT(TapsW(r.settings), ElementsAreArray({1, 1, 1, 1, 1, 1}));
       EXPECT_DOUBLE_EQ(r.settings.levels[5].xStride, 147.6225 / 1133);
     }},

    // ---------------------------------------------------------- host resolution
    {"HalfResolution",
     [](Inputs&, Host& h) {
       // Halving the horizontal resolution halves the radius once more, 500 → 250 → 125, then
       // divides it by 32 over five halvings.
       h.InData().downsample_x = {1, 2};
     },
     [](const Result& r) {
       EXPECT_EQ(r.settings.levelCount, 6);
       EXPECT_DOUBLE_EQ(r.settings.downsample, 0.875);  // the floor at radius 125
       EXPECT_DOUBLE_EQ(r.settings.radius, 125.0 / 32);
     }},
    {"ThirdResolutionDividesInSinglePrecision",
     [](Inputs& in, Host& h) {
       // Exact equality shows the 1/3 factor is the float value 0.3333333432674408 widened to
       // double, not 1/3 in double.
       h.InData().downsample_x = {1, 3};
       SetRadius(in, 2);
       in.width = in.height = 4;  // keeps the level count at 6 so radius is halved 5 times
     },
     [](const Result& r) {
       EXPECT_EQ(r.settings.levelCount, 6);
       EXPECT_EQ(r.settings.radius, 0.3333333432674408 * 2 * 0.5 / 32);
     }},
    {"OnlyHorizontalFactorScalesRadius",
     [](Inputs&, Host& h) {
       // Only downsample_x scales the radius, so it stays at 7.8125.
       h.InData().downsample_y = {1, 4};
     },
     [](const Result& r) {
       EXPECT_EQ(r.settings.levelCount, 6);
       EXPECT_DOUBLE_EQ(r.settings.radius, 7.8125);
     }},

    // ---------------------------------------------------------- scalar fields
    {"ThresholdZero", [](Inputs&, Host&) {},
     [](const Result& r) {
       // A zero threshold turns isThreshold off and still stores 0.001 rather than 0.
       EXPECT_FALSE(r.settings.isThreshold);
       EXPECT_EQ(r.settings.threshold, 0.001);
       EXPECT_EQ(r.settings.thresholdSmooth, 0.0);
     }},
    {"ThresholdSmoothHeldToThreshold",
     [](Inputs& in, Host&) {
       // Sliders are percents, so 20 becomes 0.2; a smoothness of 50 above the threshold is held
       // to 0.2.
       SetSlider(in, kParamThreshold, 20);
       SetSlider(in, kParamThresholdSmooth, 50);
     },
     [](const Result& r) {
       EXPECT_TRUE(r.settings.isThreshold);
       EXPECT_DOUBLE_EQ(r.settings.threshold, 0.2);
       EXPECT_DOUBLE_EQ(r.settings.thresholdSmooth, 0.2);
     }},
    {"ThresholdSmoothBelowThresholdKept",
     [](Inputs& in, Host&) {
       SetSlider(in, kParamThreshold, 50);
       SetSlider(in, kParamThresholdSmooth, 20);
     },
     [](const Result& r) { EXPECT_DOUBLE_EQ(r.settings.thresholdSmooth, 0.2); }},
    {"ExposureZeroRaised", [](Inputs& in, Host&) { SetSlider(in, kParamExposure, 0); },
     [](const Result& r) { EXPECT_EQ(r.settings.exposure, 0.001); }},
    {"AngleNinetyDegrees",
     [](Inputs& in, Host&) { in.params[kParamAspectAngle].u.ad.value = 90 << 16; },
     [](const Result& r) {
       // The angle is fixed 16.16 degrees, so 90 << 16 is 90°, and it comes back as −π/2 with the
       // sign reversed.
       EXPECT_DOUBLE_EQ(r.settings.angle, -std::numbers::pi / 2);
       EXPECT_DOUBLE_EQ(r.settings.angleSin, -1.0);
       EXPECT_NEAR(r.settings.angleCos, 0.0, 1e-15);
     }},
    {"TintColourClampedAbove",
     [](Inputs&, Host& h) {
       // Only values above 1 are clamped, and only on colour channels: red 2.0 becomes 1, green
       // 0.5 and blue −0.25 stay, and alpha 1.5 is kept.
       h.SetFloatColor(kParamTintColor, {1.5f, 2.0f, 0.5f, -0.25f});
     },
     [](const Result& r) {
       const PF_PixelFloat& c = r.settings.tintColorFloat;
       EXPECT_EQ(c.alpha, 1.5f);
       EXPECT_EQ(c.red, 1.0f);
       EXPECT_EQ(c.green, 0.5f);
       EXPECT_EQ(c.blue, -0.25f);
     }},
    {"DefaultsOtherFields", [](Inputs&, Host&) {},
     [](const Result& r) {
       // Percent sliders become fractions here too: Tint Mix 100 gives 1.0.
       const RenderSettings& s = r.settings;
       EXPECT_EQ(s.blendMode, kBlendScreen);
       EXPECT_EQ(s.maskMode, kMaskAlpha);
       EXPECT_FALSE(s.maskInvert);
       EXPECT_EQ(s.maskLayer.data, nullptr);
       EXPECT_FALSE(s.viewSource);
       EXPECT_TRUE(s.unmult);
       EXPECT_TRUE(s.dither);
       EXPECT_FALSE(s.monoDither);
       EXPECT_FALSE(s.tint);
       EXPECT_EQ(s.tintMode, kTintMultiply);
       EXPECT_EQ(s.tintMix, 1.0);
       EXPECT_EQ(s.aspect, 1.0);
       EXPECT_EQ(s.stepsMultiplier, 1.0);
       EXPECT_EQ(s.exposure, 1.0);
       EXPECT_EQ(s.sourceOpacity, 254);  // 100 x 2.55 falls just short of 255
       EXPECT_EQ(s.redOffset + s.greenOffset + s.blueOffset, 0.0);
     }},
    {"ViewGlowInput", [](Inputs& in, Host&) { SetLong(in, kParamView, kViewGlowInput); },
     [](const Result& r) { EXPECT_TRUE(r.settings.viewSource); }},

    // ---------------------------------------------------------- gamma detection
    {"GammaWorkingSpace2_2", [](Inputs&, Host& h) { h.SetWorkingGamma(2.2f); },
     [](const Result& r) {
       // Dither 50 becomes 0.5 when correcting gamma, and the profile is disposed of exactly once.
       EXPECT_TRUE(r.settings.gammaCorrect);
       EXPECT_EQ(r.settings.ditherAmount, 0.5);
       EXPECT_EQ(r.Calls("AEGP_DisposeColorProfile"), 1);
     }},
    {"GammaLinearWorkingSpace", [](Inputs&, Host& h) { h.SetWorkingGamma(1.0f); },
     [](const Result& r) {
       EXPECT_FALSE(r.settings.gammaCorrect);
       // A linear space leaves correction off, and the dither amount falls to 0.05, a tenth of the
       // 0.5 seen with correction on.
       EXPECT_DOUBLE_EQ(r.settings.ditherAmount, 0.05);
     }},
    {"GammaFloatNearestOnePointSixCountsAbove", [](Inputs&, Host& h) { h.SetWorkingGamma(1.6f); },
     [](const Result& r) { EXPECT_TRUE(r.settings.gammaCorrect); }},
    {"GammaDetectionNeverSwitchesOff",
     [](Inputs& in, Host& h) {
       h.SetWorkingGamma(1.0f);
       SetLong(in, kParamGammaCorrection, 1);
     },
     [](const Result& r) {
       // Gamma Correction already on stays on though the space is linear: detection can only turn
       // it on.
       EXPECT_TRUE(r.settings.gammaCorrect);
       EXPECT_EQ(r.settings.ditherAmount, 0.5);
     }},
    {"AutoDetectOffAsksNothing",
     [](Inputs& in, Host& h) {
       h.SetWorkingGamma(2.2f);
       SetLong(in, kParamAutoDetectGamma, 0);
     },
     [](const Result& r) {
       EXPECT_FALSE(r.settings.gammaCorrect);
       // With detection off, the interface suite is never acquired and the effect layer is never
       // asked for.
       EXPECT_FALSE(r.Acquired(kAEGPPFInterfaceSuite));
       EXPECT_EQ(r.Calls("AEGP_GetEffectLayer"), 0);
     }},

    // ---------------------------------------------------------- host failures
    {"TintColourCallFails",
     [](Inputs& in, Host& h) {
       in.settings.tintColorFloat = {1, 3, 3, 3};  // what the host gave, were it to write
       h.Fail("PF_GetFloatingPointColorFromColorDef", 7);
     },
     [](const Result& r) {
       // The host error becomes the read's result, while steps that need no host call still fill
       // their fields.
       EXPECT_EQ(r.err, 7);
       EXPECT_EQ(r.settings.tintColorFloat.red, 1.0f);  // the clamp still ran
       EXPECT_EQ(r.settings.tintColorFloat.blue, 1.0f);
       EXPECT_FALSE(r.Acquired(kAEGPPFInterfaceSuite));  // detection skipped
       EXPECT_FALSE(r.settings.gammaCorrect);
       EXPECT_DOUBLE_EQ(r.settings.ditherAmount, 0.05);  // later steps still ran
       EXPECT_EQ(r.settings.threshold, 0.001);
     }},
    {"EffectLayerCallFails", [](Inputs&, Host& h) { h.Fail("AEGP_GetEffectLayer", 8); },
     [](const Result& r) {
       // Each failure in the detection chain stops it at that call, so the next suite in the chain
       // is never acquired.
       EXPECT_EQ(r.err, 8);
       EXPECT_FALSE(r.Acquired(kAEGPLayerSuite));
       EXPECT_FALSE(r.settings.gammaCorrect);
       EXPECT_DOUBLE_EQ(r.settings.ditherAmount, 0.05);
     }},
    {"ParentCompCallFails", [](Inputs&, Host& h) { h.Fail("AEGP_GetLayerParentComp", 9); },
     [](const Result& r) {
       EXPECT_EQ(r.err, 9);
       EXPECT_FALSE(r.Acquired(kPFColorSettingsSuite));
       EXPECT_FALSE(r.settings.gammaCorrect);
     }},
    {"ProfileCallFails",
     [](Inputs&, Host& h) { h.Fail("AEGP_GetNewWorkingSpaceColorProfile", 10); },
     [](const Result& r) {
       EXPECT_EQ(r.err, 10);
       // With no profile there is nothing to query or dispose of.
       EXPECT_EQ(r.Calls("AEGP_GetColorProfileApproximateGamma"), 0);
       EXPECT_EQ(r.Calls("AEGP_DisposeColorProfile"), 0);
       EXPECT_FALSE(r.settings.gammaCorrect);
     }},
    {"GammaCallFails", [](Inputs&, Host& h) { h.Fail("AEGP_GetColorProfileApproximateGamma", 11); },
     [](const Result& r) {
       EXPECT_EQ(r.err, 11);
       // The profile is still given back after its gamma query failed.
       EXPECT_EQ(r.Calls("AEGP_DisposeColorProfile"), 1);
       EXPECT_FALSE(r.settings.gammaCorrect);
       EXPECT_DOUBLE_EQ(r.settings.ditherAmount, 0.05);
     }},
    {"ProfileDisposalFails",
     [](Inputs& in, Host& h) {
       h.Fail("AEGP_DisposeColorProfile", 12);
       in.outstanding = {{"color profile", 1}};  // given back once, not again
     },
     [](const Result& r) {
       // The disposal error is returned though the gamma was already read, and the host keeps the
       // profile, as outstanding expects.
       EXPECT_EQ(r.err, 12);
       EXPECT_TRUE(r.settings.gammaCorrect);  // the gamma was read before
     }},
    {"GammaCallAndDisposalFailFirstWins",
     [](Inputs& in, Host& h) {
       // With both failing, the read returns the earlier error, 11.
       h.Fail("AEGP_GetColorProfileApproximateGamma", 11);
       h.Fail("AEGP_DisposeColorProfile", 12);
       in.outstanding = {{"color profile", 1}};
     },
     [](const Result& r) { EXPECT_EQ(r.err, 11); }},
};

class SettingsCases : public ::testing::TestWithParam<Case> {};

TEST_P(SettingsCases, Case) {
  // A fresh host per case, so counts, refusals and failures never carry over from one case to the
  // next.
  const std::unique_ptr<Host> host = StartedHost();
  Inputs in(*host);
  GetParam().setup(in, *host);
  const Result r = RunRender(in, *host);
  GetParam().check(r);
  // The table exists only after a clean read, so its invariants are checked only then.
  if (r.err == 0) ExpectSoundTable(r.settings);
  ExpectSoundArguments(*host);
  // Every object, stream and suite given back, each once.
  EXPECT_EQ(host->Outstanding(), in.outstanding);
  EXPECT_TRUE(host->ProtocolErrors().empty()) << host->LeakReport();
}

// Case names become test names, so they may hold only letters, digits and underscores, hence
// "2_2".
INSTANTIATE_TEST_SUITE_P(ReadAndBuild, SettingsCases, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Values read through small tables of one parameter each.
struct ValueCase {
  double input;
  double expected;
};

// Each row gives a Radius value and the levelCount the read alone sets, with no table built.
TEST(LevelCountTest, AutoIterationsBoundaries) {
  // Radius enters halved: the boundaries 125, 250, 400 and 600 sit at twice that.
  const ValueCase cases[] = {{250, 6},      {250.0002, 7}, {500, 7},        {500.0002, 8}, {800, 8},
                             {800.0002, 9}, {1200, 9},     {1200.0002, 10}, {2000, 10}};
  // One host serves every row, and each row starts from fresh Inputs.
  const std::unique_ptr<Host> host = StartedHost();
  for (const ValueCase& c : cases) {
    Inputs in(*host);
    SetRadius(in, c.input);
    RenderSettings s;
    ASSERT_EQ(ReadRenderSettings(s, &host->InData(), in.params.data()), 0);
    EXPECT_EQ(s.levelCount, c.expected) << "Radius " << c.input;
  }
}

TEST(LevelCountTest, GlowIterationsTruncatedAndHeld) {
  // 7.9 is truncated to 7, 12 held to 10 and 5 raised to 6.
  const ValueCase cases[] = {{7.9, 7}, {12, 10}, {5, 6}, {10, 10}};
  const std::unique_ptr<Host> host = StartedHost();
  for (const ValueCase& c : cases) {
    Inputs in(*host);
    SetLong(in, kParamAutoIterations, 0);
    SetSlider(in, kParamGlowIterations, c.input);
    RenderSettings s;
    ASSERT_EQ(ReadRenderSettings(s, &host->InData(), in.params.data()), 0);
    EXPECT_EQ(s.levelCount, c.expected) << "Glow Iterations " << c.input;
  }
}

// Downsample 50 is raised to a floor that depends on the radius: 0.5 at 1000 and 2000, 0.9 at 200
// and 1.0 at 0, while 95, above the floor, is taken as 0.95.
TEST(DownsampleTest, FloorFollowsRadius) {
  struct {
    double radius, downsample, expected;
  } cases[] = {{1000, 50, 0.5}, {2000, 50, 0.5}, {200, 50, 0.9}, {0, 50, 1.0}, {200, 95, 0.95}};
  const std::unique_ptr<Host> host = StartedHost();
  for (const auto& c : cases) {
    Inputs in(*host);
    SetRadius(in, c.radius);
    SetSlider(in, kParamDownsample, c.downsample);
    RenderSettings s;
    ASSERT_EQ(ReadRenderSettings(s, &host->InData(), in.params.data()), 0);
    EXPECT_DOUBLE_EQ(s.downsample, c.expected) << c.radius << " " << c.downsample;
  }
}

TEST(SourceOpacityTest, TruncatesToByte) {
  // The slider times 2.55 is truncated: 0.4 × 2.55 = 1.02 → 1, 0.39 × 2.55 = 0.9945 → 0, 50 →
  // 127.5 → 127.
  const ValueCase cases[] = {{100, 254}, {50, 127}, {0.4, 1}, {0.39, 0}, {0, 0}};
  const std::unique_ptr<Host> host = StartedHost();
  for (const ValueCase& c : cases) {
    Inputs in(*host);
    SetSlider(in, kParamSourceOpacity, c.input);
    RenderSettings s;
    ASSERT_EQ(ReadRenderSettings(s, &host->InData(), in.params.data()), 0);
    EXPECT_EQ(s.sourceOpacity, c.expected) << "Source Opacity " << c.input;
  }
}

TEST(ChromaticAberrationTest, ChannelsShiftTheirPair) {
  struct {
    A_long enable, channels;
    double red, green, blue;
  } cases[] = {{1, kChannelsRedGreen, 0.25, -0.25, 0},
               {1, kChannelsRedBlue, 0.25, 0, -0.25},
               {1, kChannelsGreenBlue, 0, 0.25, -0.25},
               {1, 4, 0, 0, 0},
               {0, kChannelsRedBlue, 0, 0, 0}};
  const std::unique_ptr<Host> host = StartedHost();
  for (const auto& c : cases) {
    Inputs in(*host);
    SetLong(in, kParamChromaticEnable, c.enable);
    SetLong(in, kParamChromaticChannels, c.channels);
    SetSlider(in, kParamChromaticAmount, 25);
    RenderSettings s;
    ASSERT_EQ(ReadRenderSettings(s, &host->InData(), in.params.data()), 0);
    EXPECT_EQ(s.ca, c.enable == 1);
    EXPECT_EQ(s.redOffset, c.red) << c.enable << " " << c.channels;
    EXPECT_EQ(s.greenOffset, c.green) << c.enable << " " << c.channels;
    EXPECT_EQ(s.blueOffset, c.blue) << c.enable << " " << c.channels;
  }
}

// The read's return value is ignored; a PF_Err it throws is returned, 0 means nothing was thrown,
// and exceptions of other types propagate.
PF_Err ThrownBy(Host& host, Inputs& in) {
  RenderSettings s;
  try {
    ReadRenderSettings(s, &host.InData(), in.params.data());
  } catch (PF_Err e) {
    return e;
  }
  return 0;
}

TEST(SuiteFailureTest, MissingSuitesThrowOnlyWhenReached) {
  // The colour param suite is reached for the tint colour, and the layer suite through gamma
  // detection, which is on by default.
  for (const char* missing : {kPFColorParamSuite, kAEGPLayerSuite}) {
    const std::unique_ptr<Host> host = StartedHost();
    host->RefuseSuite(missing);
    Inputs in(*host);
    EXPECT_EQ(ThrownBy(*host, in), PF_Err_BAD_CALLBACK_PARAM) << missing;
    EXPECT_EQ(host->LeakReport(), "") << missing;  // the suites acquired before are released
  }
  {
    // Without Auto Detect Gamma the AEGP suites are never needed.
    const std::unique_ptr<Host> host = StartedHost();
    host->RefuseSuite(kAEGPPFInterfaceSuite);
    host->RefuseSuite(kAEGPLayerSuite);
    host->RefuseSuite(kPFColorSettingsSuite);
    Inputs in(*host);
    // With detection off, the three refused AEGP suites are never asked for, so the read succeeds.
    SetLong(in, kParamAutoDetectGamma, 0);
    RenderSettings s;
    EXPECT_EQ(ReadRenderSettings(s, &host->InData(), in.params.data()), 0);
  }
}

}  // namespace
