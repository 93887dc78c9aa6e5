/*
 * Checks a numeric model of a glow effect stage by stage and then end to end. The stages are
 * linear sampling with two wrap modes, a blur made of a vertical pass into a level's size and a
 * horizontal pass back out to a given size, preparation of the glow input, accumulation of levels,
 * and post-processing. RenderGlow is then checked against closed forms over the levels listed in
 * Settings. Small images with hand-traceable values let each expected pixel be worked out.
 * Tolerances are set to suit the path each value takes, and 0.0 demands exact equality.
 */
#include "glow_model.h"

#include <gtest/gtest.h>

#include <cmath>

namespace gm = glow_model;

namespace {

gm::Image Uniform(int w, int h, gm::Rgba c) { return gm::Image(w, h, c); }

// A black image with one white, opaque pixel.
gm::Image Point(int w, int h, int px, int py) {
  // Opaque black keeps alpha at 1 everywhere, so only colour channels carry the spread of the
  // single white pixel.
  gm::Image image(w, h, {0, 0, 0, 1});
  image.At(px, py) = {1, 1, 1, 1};
  return image;
}

gm::Level FullSizeLevel(int w, int h, int steps) {
  // One tap per texel.
  return {w, h, steps, steps, 1.0 / w, 1.0 / h};
}

// All four channels share one tolerance; passing 0.0 makes each check an exact comparison.
void ExpectPixel(const gm::Rgba& p, gm::Rgba want, double tol) {
  EXPECT_NEAR(p.r, want.r, tol);
  EXPECT_NEAR(p.g, want.g, tol);
  EXPECT_NEAR(p.b, want.b, tol);
  EXPECT_NEAR(p.a, want.a, tol);
}

}  // namespace

TEST(GlowModelSampling, LinearFilterAndWrapModes) {
  gm::Image row(4, 1);
  // Red runs 1 to 4, so the red value read back shows which texel or blend of texels was sampled.
  for (int x = 0; x < 4; ++x) row.At(x, 0) = {double(x + 1), 0, 0, 1};
  const auto at = [&](double texel, gm::Wrap wrap) {
    // Adding 0.5 and dividing by the width turns a texel position into the normalized coordinate
    // of its centre, e.g. texel 2 gives 2.5/4 = 0.625; v = 0.5 is the centre of the single row.
    return gm::Sample(row, (texel + 0.5) / 4.0, 0.5, wrap);
  };
  using gm::Wrap;
  EXPECT_DOUBLE_EQ(at(2.0, Wrap::MirroredRepeat).r, 3.0);    // texel centre
  // Position 1.25 is a quarter of the way from texel 1 (red 2) to texel 2 (red 3), so linear
  // filtering gives 2 + 0.25 = 2.25.
  EXPECT_DOUBLE_EQ(at(1.25, Wrap::MirroredRepeat).r, 2.25);  // between 2 and 3
  EXPECT_DOUBLE_EQ(at(-1.0, Wrap::MirroredRepeat).r, 1.0);   // mirrored edge texel
  // Mirroring reflects -2.0 onto texel 1, which holds red 2.
  EXPECT_DOUBLE_EQ(at(-2.0, Wrap::MirroredRepeat).r, 2.0);
  // Position 4.0 is one past the last texel and mirrors back onto texel 3 (red 4).
  EXPECT_DOUBLE_EQ(at(4.0, Wrap::MirroredRepeat).r, 4.0);
  // One pass forward and one mirrored back make a period of 8 texels for width 4, so 8.0 lands on
  // texel 0 again.
  EXPECT_DOUBLE_EQ(at(8.0, Wrap::MirroredRepeat).r, 1.0);  // one full period on
  // Half-way into a transparent border: half of the edge texel, alpha too.
  ExpectPixel(at(-0.5, Wrap::ClampToBorder), {0.5, 0, 0, 0.5}, 1e-15);
  // Three texels out, only the border is sampled, so the result is exactly zero and the tolerance
  // is 0.0.
  ExpectPixel(at(-3.0, Wrap::ClampToBorder), {0, 0, 0, 0}, 0.0);
  // Position 3.5 is halfway between texel 3 (red 4, alpha 1) and the transparent border, giving
  // red 2 and alpha 0.5.
  ExpectPixel(at(3.5, Wrap::ClampToBorder), {2.0, 0, 0, 0.5}, 1e-15);
}

TEST(GlowModelBlur, WeightsOfOneTapEachSide) {
  // The centre tap has weight 1, and the other weights are relative to it.
  EXPECT_DOUBLE_EQ(gm::Weight(0, 1), 1.0);
  EXPECT_NEAR(gm::Weight(-1, 1), 0.00024, 0.000005);
  EXPECT_DOUBLE_EQ(gm::Weight(1, 1), gm::Weight(-1, 1));
  EXPECT_DOUBLE_EQ(gm::Weight(7, 7), gm::Weight(1, 1));  // outermost tap at any N
}

TEST(GlowModelBlur, UniformImageStaysUniformInEveryPass) {
  const gm::Rgba c{0.3, 0.6, 0.9, 1.0};
  const gm::Image main = Uniform(64, 48, c);
  // The level is smaller than the image, and its strides of 3/57 and 2.5/43 put taps between
  // texels, yet a uniform input must still come back uniform.
  const gm::Level level{57, 43, 5, 4, 3.0 / 57, 2.5 / 43};
  // Each iteration runs both passes, first axis-aligned and then with the rotated pair at 0.5
  // radians.
  for (bool angle : {false, true}) {
    gm::Settings s;
    s.enableAngle = angle;
    s.angle = 0.5;
    s.angleSin = std::sin(0.5);
    s.angleCos = std::cos(0.5);
    // The vertical pass outputs at the level's size, 57×43, while the horizontal pass returns the
    // size it is given, 64×48.
    const gm::Image v = gm::BlurVertical(main, level, s);
    ASSERT_EQ(v.width, 57);
    ASSERT_EQ(v.height, 43);
    const gm::Image h = gm::BlurHorizontal(v, level, s, 64, 48);
    ASSERT_EQ(h.width, 64);
    if (!angle) {
      // Mirrored repeat keeps even the edges uniform.
      EXPECT_LT(gm::Compare(h, main).maxAbs, 1e-12);
    } else {
      // The transparent border darkens the edges, not the middle.
      ExpectPixel(h.At(32, 24), c, 1e-12);
      // At the corner, enough taps fall on the border to pull alpha below 0.99.
      EXPECT_LT(h.At(0, 0).a, 0.99);
    }
  }
}

TEST(GlowModelBlur, PointSpreadsAlongTheStepDirectionOnly) {
  const double w1 = gm::Weight(1, 1);
  // One step each side gives weights 1, w1 and w1, normalized by their sum 1 + 2·w1, so the centre
  // keeps 1/(1 + 2·w1) and each neighbour gets w1/(1 + 2·w1).
  const double centre = 1.0 / (1.0 + 2.0 * w1);
  const double side = w1 / (1.0 + 2.0 * w1);
  const gm::Image point = Point(16, 12, 5, 6);
  const gm::Level level = FullSizeLevel(16, 12, 1);
  gm::Settings s;

  const gm::Image h = gm::BlurHorizontal(point, level, s, 16, 12);
  EXPECT_NEAR(h.At(5, 6).r, centre, 1e-12);
  EXPECT_NEAR(h.At(4, 6).r, side, 1e-12);
  EXPECT_NEAR(h.At(6, 6).r, side, 1e-12);
  // The row above stays exactly zero, so the horizontal pass spreads along x only.
  EXPECT_EQ(h.At(5, 5).r, 0.0);

  // 1/12 is not exact as a float stride: the taps land slightly off centre.
  const gm::Image v = gm::BlurVertical(point, level, s);
  EXPECT_NEAR(v.At(5, 7).r, side, 1e-10);
  // The vertical pass leaves the left neighbour exactly zero.
  EXPECT_EQ(v.At(4, 6).r, 0.0);

  // Rotated pair at angle 0, ratio 1: the W pass steps vertically.
  s.enableAngle = true;
  // Sine 0 and cosine 1 describe angle zero without going through s.angle.
  s.angleSin = 0.0;
  s.angleCos = 1.0;
  const gm::Image aw = gm::BlurHorizontal(point, level, s, 16, 12);
  EXPECT_NEAR(aw.At(5, 5).r, side, 1e-10);
  EXPECT_EQ(aw.At(4, 6).r, 0.0);

  // Ratio 2: the rotated W pass reads one point and blurs nothing.
  s.aspect = 2.0;
  // At ratio 2, the output must equal the point image bit for bit.
  EXPECT_EQ(gm::Compare(gm::BlurHorizontal(point, level, s, 16, 12), point).maxAbs, 0.0);
}

TEST(GlowModelAccumulate, ScreenKeepsAlphaAtOneAndAddSums) {
  gm::Image screen(2, 1, {0, 0, 0, 1});
  gm::Image add = screen;
  const gm::Image level(2, 1, {0.5, 0.25, 0.0, 0.7});
  for (int i = 0; i < 2; ++i) {
    // Mode 1 is screen and mode 2 is add, applied twice with the same level.
    gm::Accumulate(screen, level, 1);
    gm::Accumulate(add, level, 2);
  }
  // For screen, red goes 0 → 0.5 → 1 − 0.5·0.5 = 0.75, green goes 0 → 0.25 → 1 − 0.75² = 0.4375,
  // and alpha stays at 1.
  ExpectPixel(screen.At(1, 0), {0.75, 0.4375, 0.0, 1.0}, 1e-15);
  // For add, each pass sums: red 2·0.5 = 1.0, green 2·0.25 = 0.5, alpha 1 + 0.7 + 0.7 = 2.4.
  ExpectPixel(add.At(1, 0), {1.0, 0.5, 0.0, 2.4}, 1e-15);
}

TEST(GlowModelGlowInput, PerPixelSteps) {
  // Each case starts from default Settings, and configure changes only the fields the case needs;
  // lambdas without captures convert to the plain function pointer.
  struct Case {
    const char* name;
    gm::Rgba in;
    void (*configure)(gm::Settings&);
    gm::Rgba want;
  };
  const Case cases[] = {
      {"premultiply", {0.5, 0.2, 0.1, 0.5}, [](gm::Settings&) {}, {0.25, 0.1, 0.05, 0.5}},
      {"threshold",
       {0.2, 0.6, 0.5, 1.0},
       [](gm::Settings& s) {
         // With threshold 0.5 and smoothing 0.25, green 0.6 and blue 0.5 pass unchanged while red
         // 0.2 drops to 0.02.
         s.isThreshold = true;
         s.threshold = 0.5;
         s.thresholdSmooth = 0.25;
       },
       {0.02, 0.6, 0.5, 1.0}},
      {"threshold smooth 0",
       {0.2, 0.6, 0.49, 1.0},
       [](gm::Settings& s) {
         // Without smoothing, blue 0.49, just under 0.5, is cut all the way to 0.
         s.isThreshold = true;
         s.threshold = 0.5;
         s.thresholdSmooth = 0.0;
       },
       {0.0, 0.6, 0.0, 1.0}},
      {"screen clamps", {4.0, 0.5, 1.0, 1.0}, [](gm::Settings&) {}, {1.0, 0.5, 1.0, 1.0}},
      {"add exposure",
       {4.0, 0.5, 0.0, 1.0},
       [](gm::Settings& s) {
         // In add mode, exposure 2 multiplies without clamping: 4 becomes 8 and 0.5 becomes 1.
         s.blendMode = 2;
         s.exposure = 2.0;
       },
       {8.0, 1.0, 0.0, 1.0}},
      {"gamma",
       {1.0, 1.0, 0.25, 0.5},
       [](gm::Settings& s) { s.gammaCorrect = true; },
       {std::pow(0.5, 2.222222), std::pow(0.5, 2.222222), std::pow(0.125, 2.222222),
        std::pow(0.5, 2.222222)}},
      {"view source",
       {4.0, 0.5, 0.2, 0.5},
       [](gm::Settings& s) {
         // The source view yields the premultiplied colour (4·0.5 = 2, 0.25, 0.1) with alpha 1,
         // untouched by exposure 3 or gamma.
         s.viewSource = true;
         s.gammaCorrect = true;
         s.exposure = 3;
       },
       {2.0, 0.25, 0.1, 1.0}},
      {"ca without offsets",
       {0.5, 0.2, 0.1, 0.5},
       [](gm::Settings& s) { s.ca = true; },
       {0.25, 0.1, 0.05, 1.0}},
  };
  // In the gamma case, premultiplied values 0.5, 0.5, 0.125 and alpha 0.5 are each expected raised
  // to 2.222222.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gm::Settings s;
    c.configure(s);
    // The source fills the whole 8×6 output from offset (0, 0), and pixel (3, 2) is interior, so
    // edges play no part.
    const gm::Image out = gm::GlowInput(Uniform(8, 6, c.in), 0, 0, 8, 6, s);
    ExpectPixel(out.At(3, 2), c.want, 1e-6);
  }
}

TEST(GlowModelGlowInput, SourcePlacedAtItsOffsetOverOpaqueBlack) {
  gm::Image source(16, 8);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 16; ++x) source.At(x, y) = {x / 16.0, y / 8.0, 0.5, 1.0};
  // A 16×8 source at offset (10, 5) covers x 10–25 and y 5–12 of the 64×48 output.
  const gm::Image out = gm::GlowInput(source, 10, 5, 64, 48, gm::Settings{});
  ExpectPixel(out.At(10, 5), source.At(0, 0), 1e-12);
  ExpectPixel(out.At(25, 12), source.At(15, 7), 1e-12);
  // One pixel past each edge of the placed source, and the far corner, must be exactly opaque
  // black.
  for (auto [x, y] : {std::pair{9, 5}, {26, 12}, {10, 4}, {25, 13}, {0, 0}})
    ExpectPixel(out.At(x, y), {0, 0, 0, 1}, 0.0);
}

TEST(GlowModelGlowInput, ChannelOffsetSamplesRightAndBelow) {
  // Red shifted by one texel in both directions reads the pixel down-right.
  gm::Image source(8, 8, {0, 0, 0, 1});
  source.At(4, 4) = {1, 1, 1, 1};
  gm::Settings s;
  s.ca = true;
  // One eighth of an 8-wide image is one texel.
  s.redOffset = 1.0 / 8;
  const gm::Image out = gm::GlowInput(source, 0, 0, 8, 8, s);
  // The shifted channel gets a looser tolerance than the unshifted green check below.
  EXPECT_NEAR(out.At(3, 3).r, 1.0, 1e-7);
  // Green has no offset, so at (3, 3) it reads the black pixel there.
  EXPECT_EQ(out.At(3, 3).g, 0.0);
  EXPECT_NEAR(out.At(4, 4).g, 1.0, 1e-12);
}

TEST(GlowModelPostProcess, FinishingSteps) {
  struct Case {
    const char* name;
    gm::Rgba in;
    void (*configure)(gm::Settings&);
    gm::Rgba want;
  };
  const Case cases[] = {
      {"gamma of 0.5",
       {0.5, 0.5, 0.5, 1.0},
       [](gm::Settings& s) { s.gammaCorrect = true; },
       {0.7297, 0.7297, 0.7297, 1.0}},
      {"screen exposure then clamp",
       {0.3, 0.8, 0.0, 1.0},
       [](gm::Settings& s) { s.exposure = 2.0; },
       {0.6, 1.0, 0.0, 1.0}},
      {"add: no exposure, no clamp, alpha clamped",
       {3.0, 0.5, 0.0, 4.0},
       [](gm::Settings& s) {
         // In add mode, exposure 2 is not applied here and red 3 is kept above 1; only alpha 4 is
         // clamped to 1.
         s.blendMode = 2;
         s.exposure = 2.0;
       },
       {3.0, 0.5, 0.0, 1.0}},
      {"unmult of 0.25",
       {0.25, 0.1, 0.0, 1.0},
       [](gm::Settings& s) { s.unmult = true; },
       {1.0, 0.4, 0.0, 0.25}},
      {"unmult at or above 1",
       {1.5, 0.5, 0.0, 1.0},
       [](gm::Settings& s) {
         // In the unmult case just before this one, {0.25, 0.1, 0} becomes {1, 0.4, 0} with alpha
         // 0.25. Here the largest channel, 1.5, is at or above 1, so nothing changes.
         s.unmult = true;
         s.blendMode = 2;
       },
       {1.5, 0.5, 0.0, 1.0}},
      {"unmult of black",
       {0.0, 0.0, 0.0, 1.0},
       [](gm::Settings& s) { s.unmult = true; },
       {0.0, 0.0, 0.0, 0.0}},
      {"soft light mix 0 clamps",
       {1.5, 0.5, 0.2, 1.0},
       [](gm::Settings& s) {
         // A mix of 0 leaves the colour as it is, but red 1.5 is still clamped to 1.
         s.blendMode = 2;
         s.tint = true;
         s.tintMode = 3;
         s.tintMix = 0.0;
       },
       {1.0, 0.5, 0.2, 1.0}},
      {"soft light",
       {0.5, 0.5, 0.5, 1.0},
       [](gm::Settings& s) {
         // A tint of (0, 0.5, 1) over grey 0.5 gives 0.25, 0.5 and 0.75.
         s.tint = true;
         s.tintMode = 7;
         s.tintMix = 1.0;
         s.tintRed = 0.0;
         s.tintGreen = 0.5;
         s.tintBlue = 1.0;
       },
       {0.25, 0.5, 0.75, 1.0}},
      {"multiply mix 0.5",
       {0.8, 0.8, 0.8, 1.0},
       [](gm::Settings& s) {
         // With no mode set, mix 0.5 and red tint 0.5 give half of 0.8 plus half of 0.8·0.5, which
         // is 0.6; green and blue keep 0.8.
         s.tint = true;
         s.tintMix = 0.5;
         s.tintRed = 0.5;
       },
       {0.6, 0.8, 0.8, 1.0}},
      {"overlay without gamma",
       {0.1, 0.1, 0.1, 1.0},
       [](gm::Settings& s) {
         s.tint = true;
         s.tintMode = 2;
         s.tintMix = 1.0;
       },
       // white over a dark value doubles it in the 1/2.222222 encoding
       {0.1 * std::pow(2.0, 2.222222), 0.1 * std::pow(2.0, 2.222222), 0.1 * std::pow(2.0, 2.222222),
        1.0}},
      {"overlay dark tint",
       {0.1, 0.1, 0.1, 1.0},
       [](gm::Settings& s) {
         s.tint = true;
         s.tintMode = 2;
         s.tintMix = 1.0;
         // This tint leaves 0.1 unchanged.
         s.tintRed = s.tintGreen = s.tintBlue = std::pow(0.5, 2.222222);
       },
       {0.1, 0.1, 0.1, 1.0}},
      {"dither max",
       {0.5, 0.5, 0.5, 1.0},
       [](gm::Settings& s) {
         // At amount 0.5, the largest noise value lifts 0.5 to 0.50175.
         s.dither = true;
         s.ditherAmount = 0.5;
         s.noise = gm::DitherNoise::Max;
       },
       {0.50175, 0.50175, 0.50175, 1.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gm::Settings s;
    c.configure(s);
    // Pixel (1, 1) is interior to the 4×3 image.
    const gm::Image out = gm::PostProcess(Uniform(4, 3, c.in), s);
    ExpectPixel(out.At(1, 1), c.want, 1e-4);
  }
}

TEST(GlowModelPostProcess, DitherNoiseIsBoundedAndMonochromeStaysGrey) {
  gm::Settings s;
  s.dither = true;
  s.ditherAmount = 1.0;
  const gm::Image grey = Uniform(64, 48, {0.4, 0.4, 0.4, 1.0});
  const gm::Image colour = gm::PostProcess(grey, s);
  // Turning on monochrome dither reuses the same settings, so the two runs differ only in that
  // flag.
  s.monoDither = true;
  const gm::Image mono = gm::PostProcess(grey, s);
  double sum = 0.0;
  bool channelsDiffer = false;
  for (int y = 0; y < 48; ++y) {
    for (int x = 0; x < 64; ++x) {
      const gm::Rgba& c = colour.At(x, y);
      const gm::Rgba& m = mono.At(x, y);
      EXPECT_EQ(m.r, m.g);
      EXPECT_EQ(m.g, m.b);
      EXPECT_GE(c.r, 0.4);
      // At amount 1, noise only lifts values, staying within [0.4, 0.4035).
      EXPECT_LT(c.r, 0.4 + 0.0035 + 1e-9);
      channelsDiffer = channelsDiffer || c.r != c.g;
      sum += c.r - 0.4;
    }
  }
  EXPECT_TRUE(channelsDiffer);
  // A mean of about 0.00175 is half of the 0.0035 range.
  EXPECT_NEAR(sum / (64 * 48), 0.00175, 0.0003);  // never negative: lifts by half the range
}

TEST(GlowModelRender, UniformSourceCombinesLevelsInClosedForm) {
  // Every level of a uniform glow input is the same value c, so Screen gives
  // 1 - (1 - c)^n and Add n c (exposure already applied before the blur).
  gm::Settings s;
  // The six levels shrink in size while steps grow from 2 to 50; strides are two texels of each
  // level's own size.
  s.levels = {{64, 48, 2, 2, 2.0 / 64, 2.0 / 48},   {57, 43, 3, 3, 2.0 / 57, 2.0 / 43},
              {51, 38, 6, 6, 2.0 / 51, 2.0 / 38},   {46, 34, 12, 12, 2.0 / 46, 2.0 / 34},
              {41, 31, 25, 25, 2.0 / 41, 2.0 / 31}, {37, 27, 50, 50, 2.0 / 37, 2.0 / 27}};
  const gm::Image source = Uniform(64, 48, {0.2, 0.2, 0.2, 1.0});

  // Screen over six levels of 0.2 gives 1 − 0.8⁶ ≈ 0.7379 in every channel, with alpha 1.
  const gm::Image screen = gm::RenderGlow(source, 0, 0, 64, 48, s);
  EXPECT_LT(
      gm::Compare(
          screen,
          Uniform(64, 48, {1 - std::pow(0.8, 6), 1 - std::pow(0.8, 6), 1 - std::pow(0.8, 6), 1.0}))
          .maxAbs,
      1e-7);

  s.blendMode = 2;
  s.exposure = 0.5;
  // Add with exposure 0.5 gives 6 · 0.2 · 0.5 = 0.6.
  const gm::Image add = gm::RenderGlow(source, 0, 0, 64, 48, s);
  EXPECT_LT(gm::Compare(add, Uniform(64, 48, {0.6, 0.6, 0.6, 1.0})).maxAbs, 1e-7);
}

TEST(GlowModelRender, TestImageGlowsOpaqueWithinRangeInScreen) {
  gm::Settings s;
  s.levels = {{64, 48, 2, 2, 1.0 / 64, 1.0 / 48}, {57, 43, 4, 4, 1.0 / 57, 1.0 / 43}};
  // With only two levels, screen must keep every pixel opaque and red within [0, 1].
  const gm::Image glow = gm::RenderGlow(gm::MakeTestImage(), 0, 0, 64, 48, s);
  for (const gm::Rgba& p : glow.pixels) {
    EXPECT_EQ(p.a, 1.0);
    EXPECT_GE(p.r, 0.0);
    EXPECT_LE(p.r, 1.0);
  }
  // The bright point spreads: its neighbour gets more than the background.
  EXPECT_GT(glow.At(17, 12).r, glow.At(20, 30).r);
}
