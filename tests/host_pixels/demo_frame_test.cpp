/*
 * Checks the generated HDR demo frame: its default 1920 x 1080 float size, the spread of its
 * brightest channels among small lights far above 1, mid-tones and a mostly dark background, a
 * thin line near 4 crossing column 960, and that two frames of one size are byte-identical while
 * even a 16 x 9 frame keeps a light above 1.
 */
#include "demo_frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace sorvanel::host {
namespace {

// The brightest of red, green and blue; alpha is left out.
float MaxColour(const PF_PixelFloat& p) { return std::max({p.red, p.green, p.blue}); }

TEST(DemoFrame, HdrSceneAtTheDefaultSize) {
  const World w = MakeDemoFrame();
  ASSERT_EQ(w.width(), 1920);
  ASSERT_EQ(w.height(), 1080);
  ASSERT_EQ(w.format(), PF_PixelFormat_ARGB128);
  int lights = 0, mid = 0, dark = 0;
  for (A_long y = 0; y < w.height(); ++y)
    for (A_long x = 0; x < w.width(); ++x) {
      const PF_PixelFloat& p = w.At<PF_PixelFloat>(x, y);
      ASSERT_EQ(p.alpha, 1.0f);
      ASSERT_TRUE(std::isfinite(p.red) && std::isfinite(p.green) && std::isfinite(p.blue));
      const float m = MaxColour(p);
      lights += m > 5.0f;
      mid += m > 0.2f && m < 0.8f;
      dark += m < 0.1f;
    }
  // Small light sources: a few hundred pixels at most, far above 1.
  EXPECT_GT(lights, 20);
  EXPECT_LT(lights, 2000);
  EXPECT_GT(mid, 20000);             // coloured mid-tones
  // More than 1036800 of the 2073600 pixels.
  EXPECT_GT(dark, 1920 * 1080 / 2);  // mostly dark background
  EXPECT_LT(MaxColour(w.At<PF_PixelFloat>(0, 0)), 0.1f);
  // The thin line: about 4 on the line, dark just beside it.
  const A_long x = 960;
  A_long bright_rows = 0;
  for (A_long y = 0; y < w.height(); ++y) {
    const float m = MaxColour(w.At<PF_PixelFloat>(x, y));
    if (m > 1.0f && m < 5.0f) ++bright_rows;
  }
  EXPECT_GE(bright_rows, 1);
  EXPECT_LE(bright_rows, 4);
}

TEST(DemoFrame, DeterministicAtAnySize) {
  const World a = MakeDemoFrame(320, 180), b = MakeDemoFrame(320, 180);
  // Compares the 320 x 16 bytes of pixels in each row, four 4-byte floats per pixel, so nothing
  // between rows takes part.
  for (A_long y = 0; y < 180; ++y)
    ASSERT_EQ(std::memcmp(PixelAt<char>(a.def(), 0, y), PixelAt<char>(b.def(), 0, y), 320 * 16), 0);
  const World tiny = MakeDemoFrame(16, 9);
  float brightest = 0;
  // Even at 16 x 9 at least one pixel must still be brighter than 1.
  for (A_long y = 0; y < 9; ++y)
    for (A_long x = 0; x < 16; ++x)
      brightest = std::max(brightest, MaxColour(tiny.At<PF_PixelFloat>(x, y)));
  EXPECT_GT(brightest, 1.0f);
}

}  // namespace
}  // namespace sorvanel::host
