/*
 * Tests the pixel helpers of worlds.h, where a World owns a buffer in 8-bit (0..255), 16-bit
 * (0..32768) or float depth. TransferRect composites with Copy, Add and Screen under an opacity,
 * an optional mask and alpha flags. NewWorld, CopyWorld, FillWorld, DisposeWorld and
 * GetPixelFormat create, place, fill and free worlds. Put and Get convert between each depth and a
 * depth-neutral Argb, so one table of hand-worked cases runs in every depth with a tolerance of
 * one depth step. Sentinel bytes in row padding show that writes stay within each row, and one
 * test checks that large, threaded runs match row-by-row calls byte for byte.
 */
#include "worlds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace sorvanel::host {
namespace {

// Channels alpha, red, green, blue normalised to 0..1 (float: as stored).
struct Argb {
  // Normalised 8-bit and 16-bit values fall in 0..1, while float values may lie outside it.
  double a, r, g, b;
};

struct DepthCase {
  PF_PixelFormat format;
  const char* name;
  double step;  // one step of the depth, the rounding tolerance
};
// 16-bit full scale is 32768, not 65535. A float step of 0 means an exact comparison, which the
// tests turn into 1e-6 for single-precision storage.
const DepthCase kDepths[] = {
    {PF_PixelFormat_ARGB32, "8-bit", 1.0 / 255.0},
    {PF_PixelFormat_ARGB64, "16-bit", 1.0 / 32768.0},
    {PF_PixelFormat_ARGB128, "float", 0.0},
};

// Scales to full scale and rounds to nearest, so 0.2 becomes lround(51.0) = 51 in 8-bit and
// lround(6553.6) = 6554 in 16-bit. Float stores the value as a single-precision float.
void Put(World& w, A_long x, A_long y, Argb v) {
  auto q8 = [](double c) { return A_u_char(std::lround(c * 255.0)); };
  auto q16 = [](double c) { return A_u_short(std::lround(c * 32768.0)); };
  switch (w.format()) {
    case PF_PixelFormat_ARGB32: w.At<PF_Pixel>(x, y) = {q8(v.a), q8(v.r), q8(v.g), q8(v.b)}; break;
    case PF_PixelFormat_ARGB64:
      w.At<PF_Pixel16>(x, y) = {q16(v.a), q16(v.r), q16(v.g), q16(v.b)};
      break;
    // Every format other than the two integer ones is written as PF_PixelFloat.
    default: w.At<PF_PixelFloat>(x, y) = {float(v.a), float(v.r), float(v.g), float(v.b)}; break;
  }
}

// Inverts Put by dividing by full scale; float is returned as stored, so values above 1 or below 0
// survive.
Argb Get(const World& w, A_long x, A_long y) {
  switch (w.format()) {
    case PF_PixelFormat_ARGB32: {
      const PF_Pixel& p = w.At<PF_Pixel>(x, y);
      return {p.alpha / 255.0, p.red / 255.0, p.green / 255.0, p.blue / 255.0};
    }
    case PF_PixelFormat_ARGB64: {
      const PF_Pixel16& p = w.At<PF_Pixel16>(x, y);
      return {p.alpha / 32768.0, p.red / 32768.0, p.green / 32768.0, p.blue / 32768.0};
    }
    default: {
      const PF_PixelFloat& p = w.At<PF_PixelFloat>(x, y);
      return {p.alpha, p.red, p.green, p.blue};
    }
  }
}

// Checks each channel separately so that a failure names the channel.
void ExpectNear(const Argb& got, const Argb& want, double tol, const std::string& what) {
  EXPECT_NEAR(got.a, want.a, tol) << what << " alpha";
  EXPECT_NEAR(got.r, want.r, tol) << what << " red";
  EXPECT_NEAR(got.g, want.g, tol) << what << " green";
  EXPECT_NEAR(got.b, want.b, tol) << what << " blue";
}

// ------------------------------------------------------------------ compositing

struct MaskSpec {
  // The mask pixel in normalised units; whether alpha, luminance or its inverse is used depends on
  // flags.
  Argb pixel;
  // PF_MaskFlag bits; NONE means the mask's alpha is the coverage.
  A_long flags;
};

struct XferCase {
  const char* name;
  PF_TransferMode xfer;
  // 0..255 scale; 51 is 0.2.
  A_u_char opacity;
  PF_ModeFlags flags;
  Argb src, dst, want;
  std::optional<MaskSpec> mask = std::nullopt;
  // Only set for Add results above 1, which float keeps and 8-bit and 16-bit clamp.
  std::optional<Argb> want_float = std::nullopt;  // where float differs (no clamp)
};

constexpr PF_ModeFlags kStraight = PF_MF_Alpha_STRAIGHT;
// With this flag, a copy whose alpha becomes 0 also has its colour cleared to 0; with kStraight,
// the colour .5 stays. Pixels are stored straight under both flags.
constexpr PF_ModeFlags kPremul = PF_MF_Alpha_PREMUL;

// Results worked out by hand from the formulas in worlds.h.
// clang-format off
const XferCase kXferCases[] = {
    {"copy replaces", PF_Xfer_COPY, 255, kStraight, {1, .25, .5, .75}, {1, 1, 1, 1}, {1, .25, .5, .75}},
    {"copy opacity scales alpha only (straight)", PF_Xfer_COPY, 51, kStraight, {1, .5, .25, 1}, {1, 1, 1, 1}, {.2, .5, .25, 1}},
    {"copy opacity scales alpha only (premultiplied math, straight storage)", PF_Xfer_COPY, 51, kPremul, {1, .5, .25, 1}, {1, 1, 1, 1}, {.2, .5, .25, 1}},
    {"premultiplied copy to alpha 0 clears the colour", PF_Xfer_COPY, 0, kPremul, {1, .5, .5, .5}, {1, 1, 1, 1}, {0, 0, 0, 0}},
    {"copy opacity 0", PF_Xfer_COPY, 0, kStraight, {1, .5, .5, .5}, {1, 1, 1, 1}, {0, .5, .5, .5}},
    {"add opaque", PF_Xfer_ADD, 255, kStraight, {1, .25, .5, .25}, {1, .5, .25, .5}, {1, .75, .75, .75}},
    {"add clamps in 8/16-bit", PF_Xfer_ADD, 255, kStraight, {1, .75, .75, .25}, {1, .5, .5, .5}, {1, 1, 1, .75}, std::nullopt, Argb{1, 1.25, 1.25, .75}},
    {"add opacity 0.2", PF_Xfer_ADD, 51, kStraight, {1, .5, .5, .5}, {1, .25, .25, .25}, {1, .35, .35, .35}},
    {"add opacity 0 keeps dst", PF_Xfer_ADD, 0, kStraight, {1, 1, 1, 1}, {1, .25, .5, .75}, {1, .25, .5, .75}},
    {"add onto transparent", PF_Xfer_ADD, 255, kStraight, {.5, .5, .5, .5}, {0, 0, 0, 0}, {.5, .5, .5, .5}},
    {"add both half transparent (straight)", PF_Xfer_ADD, 255, kStraight, {.5, .5, 0, 1}, {.5, .5, 1, 0}, {.75, 2. / 3, 2. / 3, 2. / 3}},
    {"add both half transparent (premultiplied math)", PF_Xfer_ADD, 255, kPremul, {.5, .25, 0, .5}, {.5, .25, .5, 0}, {.75, 1. / 3, 1. / 3, 1. / 3}},
    {"screen opaque", PF_Xfer_SCREEN, 255, kStraight, {1, .5, .5, .5}, {1, .5, .25, 0}, {1, .75, .625, .5}},
    {"screen opacity 0.2", PF_Xfer_SCREEN, 51, kStraight, {1, .5, .5, .5}, {1, .5, .5, .5}, {1, .55, .55, .55}},
    {"screen half transparent source", PF_Xfer_SCREEN, 255, kStraight, {.5, 1, 0, .5}, {1, 0, 1, .5}, {1, .5, 1, .625}},
    {"screen white stays white", PF_Xfer_SCREEN, 255, kStraight, {1, 1, 1, 1}, {1, .25, .5, .75}, {1, 1, 1, 1}},
    // Masks: alpha, luminance (Rec. 709 luma times alpha), inverted.
    {"mask alpha", PF_Xfer_COPY, 255, kStraight, {1, .25, .5, .75}, {1, 1, 1, 1}, {.5, .25, .5, .75}, MaskSpec{{.5, 0, 0, 0}, PF_MaskFlag_NONE}},
    {"mask alpha inverted", PF_Xfer_ADD, 255, kStraight, {1, .5, .5, .5}, {1, 0, 0, 0}, {1, .375, .375, .375}, MaskSpec{{.25, 1, 1, 1}, PF_MaskFlag_INVERTED}},
    {"mask alpha times opacity", PF_Xfer_COPY, 51, kStraight, {1, .5, .5, .5}, {0, 0, 0, 0}, {.1, .5, .5, .5}, MaskSpec{{.5, 1, 1, 1}, PF_MaskFlag_NONE}},
    {"mask luminance of red", PF_Xfer_COPY, 255, kStraight, {1, 1, 1, 1}, {0, 0, 0, 0}, {.2126, 1, 1, 1}, MaskSpec{{1, 1, 0, 0}, PF_MaskFlag_LUMINANCE}},
    {"mask luminance times mask alpha", PF_Xfer_COPY, 255, kStraight, {1, 1, 1, 1}, {0, 0, 0, 0}, {.25, 1, 1, 1}, MaskSpec{{.5, .5, .5, .5}, PF_MaskFlag_LUMINANCE}},
    {"mask luminance inverted", PF_Xfer_COPY, 255, kStraight, {1, 1, 1, 1}, {0, 0, 0, 0}, {1 - .7152, 1, 1, 1}, MaskSpec{{1, 0, 1, 0}, PF_MaskFlag_LUMINANCE | PF_MaskFlag_INVERTED}},
    {"mask in premultiplied copy", PF_Xfer_COPY, 255, kPremul, {1, .5, .25, 1}, {0, 0, 0, 0}, {.5, .5, .25, 1}, MaskSpec{{.5, 0, 0, 0}, PF_MaskFlag_NONE}},
};
// clang-format on

TEST(TransferRect, HandComputedPixelsInEveryDepth) {
  // Worked examples from the table: screen at opacity .2 of .5 over .5 gives .75, then .5 + .2 ×
  // (.75 - .5) = .55. Inverted mask alpha .25 gives coverage .75, so adding .5 onto 0 gives .375.
  // Luminance of pure red is .2126.
  for (const DepthCase& depth : kDepths) {
    for (const XferCase& c : kXferCases) {
      const std::string what = std::string(depth.name) + ": " + c.name;
      // One-pixel worlds, so each case checks a single composite in isolation.
      World src(1, 1, depth.format), dst(1, 1, depth.format);
      Put(src, 0, 0, c.src);
      Put(dst, 0, 0, c.dst);
      // The mask in a depth of its own, to show the mask's depth plays no part.
      World mask_world(1, 1, PF_PixelFormat_ARGB64);
      // Left zeroed and not passed when the case has no mask.
      PF_MaskWorld mask{};
      if (c.mask) {
        Put(mask_world, 0, 0, c.mask->pixel);
        mask.mask = mask_world.def();
        mask.what_is_mask = c.mask->flags;
      }
      // Only the transfer mode and opacity vary between cases; the other fields stay 0 or false.
      const PF_CompositeMode mode{c.xfer, 0, c.opacity, false, 0};
      ASSERT_EQ(TransferRect(c.flags, nullptr, src.get(), &mode, c.mask ? &mask : nullptr, 0, 0,
                             dst.get()),
                PF_Err_NONE)
          << what;
      // Float compares against the unclamped result where the case gives one.
      const Argb want =
          depth.format == PF_PixelFormat_ARGB128 && c.want_float ? *c.want_float : c.want;
      // Integer inputs are themselves rounded, so one step either way; float is exact but for
      // single-precision storage.
      ExpectNear(Get(dst, 0, 0), want, depth.step > 0 ? 1.01 * depth.step : 1e-6, what);
    }
  }
}

// Raw 8-bit values with no normalisation, so the rounding and clamping of the integer path are
// checked exactly.
TEST(TransferRect, ExactEightBitValues) {
  World src(1, 1, PF_PixelFormat_ARGB32), dst(1, 1, PF_PixelFormat_ARGB32);
  const PF_CompositeMode add{PF_Xfer_ADD, 0, 255, false, 0};
  src.At<PF_Pixel>(0, 0) = {255, 100, 200, 0};
  dst.At<PF_Pixel>(0, 0) = {255, 100, 100, 7};
  ASSERT_EQ(TransferRect(kPremul, nullptr, src.get(), &add, nullptr, 0, 0, dst.get()), PF_Err_NONE);
  const PF_Pixel p = dst.At<PF_Pixel>(0, 0);
  EXPECT_EQ(p.alpha, 255);
  EXPECT_EQ(p.red, 200);
  EXPECT_EQ(p.green, 255);  // 300 clamps
  // Source blue 0 plus 7 leaves 7.
  EXPECT_EQ(p.blue, 7);
  // Screen of 128 over 128: 128 + 128 - 128*128/255 = 191.75 -> 192.
  src.At<PF_Pixel>(0, 0) = {255, 128, 0, 255};
  dst.At<PF_Pixel>(0, 0) = {255, 128, 9, 3};
  const PF_CompositeMode screen{PF_Xfer_SCREEN, 0, 255, false, 0};
  ASSERT_EQ(TransferRect(kPremul, nullptr, src.get(), &screen, nullptr, 0, 0, dst.get()),
            PF_Err_NONE);
  EXPECT_EQ(dst.At<PF_Pixel>(0, 0).red, 192);
  // Source 0 over 9 leaves 9, and 255 over 3 gives 255 + 3 - 3 = 255.
  EXPECT_EQ(dst.At<PF_Pixel>(0, 0).green, 9);
  EXPECT_EQ(dst.At<PF_Pixel>(0, 0).blue, 255);
}

// Sums clamp at 32768, not 65535: 20000 + 20000 becomes 32768, 16384 + 16384 is exactly 32768, and
// 1 + 2 stays 3.
TEST(TransferRect, SixteenBitFullScaleIs32768) {
  World src(1, 1, PF_PixelFormat_ARGB64), dst(1, 1, PF_PixelFormat_ARGB64);
  src.At<PF_Pixel16>(0, 0) = {32768, 20000, 16384, 1};
  dst.At<PF_Pixel16>(0, 0) = {32768, 20000, 16384, 2};
  const PF_CompositeMode add{PF_Xfer_ADD, 0, 255, false, 0};
  ASSERT_EQ(TransferRect(kPremul, nullptr, src.get(), &add, nullptr, 0, 0, dst.get()), PF_Err_NONE);
  const PF_Pixel16 p = dst.At<PF_Pixel16>(0, 0);
  EXPECT_EQ(p.alpha, 32768);
  EXPECT_EQ(p.red, 32768);
  EXPECT_EQ(p.green, 32768);
  EXPECT_EQ(p.blue, 3);
}

// Float keeps light above white and below black; Screen never darkens it.
TEST(TransferRect, FloatIsUnclampedAndScreenKeepsHighlights) {
  struct Case {
    PF_TransferMode xfer;
    Argb src, dst, want;
  };
  // Add sums freely, so 2 + 3 = 5 and -.25 stays. For Screen, where an input exceeds 1 the
  // expected value is the larger input: 2 over 3 gives 3, where a + b - ab would give -1. Within
  // 0..1, .5 over .5 gives .75.
  const Case cases[] = {
      {PF_Xfer_ADD, {1, 2, .5, -.25}, {1, 3, .25, 0}, {1, 5, .75, -.25}},
      {PF_Xfer_SCREEN, {1, 2, 4, .5}, {1, 3, 1.5, .5}, {1, 3, 4, .75}},
      {PF_Xfer_SCREEN, {1, 2, .5, 1}, {1, .5, 2, 1}, {1, 2, 2, 1}},
      {PF_Xfer_COPY, {1, 7, -1, .5}, {1, 0, 0, 0}, {1, 7, -1, .5}},
  };
  for (const Case& c : cases) {
    World src(1, 1, PF_PixelFormat_ARGB128), dst(1, 1, PF_PixelFormat_ARGB128);
    Put(src, 0, 0, c.src);
    Put(dst, 0, 0, c.dst);
    const PF_CompositeMode mode{c.xfer, 0, 255, false, 0};
    ASSERT_EQ(TransferRect(kPremul, nullptr, src.get(), &mode, nullptr, 0, 0, dst.get()),
              PF_Err_NONE);
    ExpectNear(Get(dst, 0, 0), c.want, 1e-6, "xfer " + std::to_string(c.xfer));
  }
}

// A 3x2 source at several destination positions, with a source rectangle, padded rows and the
// mask offset: every destination pixel is checked, those outside the placement untouched.
TEST(TransferRect, PlacementClippingAndMaskOffset) {
  // The fourth argument is padding bytes per row, so rowbytes differs from width times pixel size
  // and row stepping is exercised.
  World src(3, 2, PF_PixelFormat_ARGB32, 12);
  for (A_long y = 0; y < 2; ++y)
    for (A_long x = 0; x < 3; ++x)
      src.At<PF_Pixel>(x, y) = {255, A_u_char(10 * (x + 1)), A_u_char(y), 0};
  const PF_CompositeMode copy{PF_Xfer_COPY, 0, 255, false, 0};
  struct Case {
    PF_Rect src_rec;
    A_long dx, dy;
  };
  // Covers offsets past each edge, a source rectangle starting inside the source, one reaching far
  // beyond the source that must be clipped to it, and dx = 4, which places everything outside the
  // 4-wide destination.
  const Case cases[] = {{{0, 0, 3, 2}, 0, 0}, {{0, 0, 3, 2}, 2, 1},   {{0, 0, 3, 2}, -1, -1},
                        {{1, 0, 3, 2}, 0, 2}, {{-5, -5, 9, 9}, 0, 0}, {{0, 0, 3, 2}, 4, 0}};
  for (const Case& c : cases) {
    World dst(4, 3, PF_PixelFormat_ARGB32, 8);
    PF_Rect rec = c.src_rec;
    ASSERT_EQ(TransferRect(kStraight, &rec, src.get(), &copy, nullptr, c.dx, c.dy, dst.get()),
              PF_Err_NONE);
    for (A_long y = 0; y < 3; ++y)
      for (A_long x = 0; x < 4; ++x) {
        // Which source pixel lands here, if any (the source rectangle clipped to the source).
        const A_long sx = x - c.dx + c.src_rec.left, sy = y - c.dy + c.src_rec.top;
        const bool inside = sx >= std::max(0, c.src_rec.left) &&
                            sx < std::min(3, c.src_rec.right) && sy >= std::max(0, c.src_rec.top) &&
                            sy < std::min(2, c.src_rec.bottom);
        const PF_Pixel got = dst.At<PF_Pixel>(x, y);
        // Pixels outside the placement must still be 0, since a new World starts cleared.
        const PF_Pixel want = inside ? src.At<PF_Pixel>(sx, sy) : PF_Pixel{0, 0, 0, 0};
        EXPECT_EQ(std::memcmp(&got, &want, 4), 0)
            << "dest " << c.dx << "," << c.dy << " at " << x << "," << y;
      }
  }

  // The mask sits at offset (1, 0) in destination coordinates: column 0 is outside it.
  World mask_world(2, 1, PF_PixelFormat_ARGB128);
  mask_world.At<PF_PixelFloat>(0, 0) = {1, 0, 0, 0};
  mask_world.At<PF_PixelFloat>(1, 0) = {.5f, 0, 0, 0};
  // Offset (1, 0): mask column 0 covers destination column 1, and the mask's alpha .5 gives
  // round(127.5) = 128 in column 2.
  PF_MaskWorld mask{mask_world.def(), {1, 0}, PF_MaskFlag_NONE};
  World dst(3, 1, PF_PixelFormat_ARGB32);
  ASSERT_EQ(TransferRect(kStraight, nullptr, src.get(), &copy, &mask, 0, 0, dst.get()),
            PF_Err_NONE);
  EXPECT_EQ(dst.At<PF_Pixel>(0, 0).alpha, 0);
  EXPECT_EQ(dst.At<PF_Pixel>(1, 0).alpha, 255);
  EXPECT_EQ(dst.At<PF_Pixel>(2, 0).alpha, 128);
  // Inverted, the outside of the mask lets everything through.
  mask.what_is_mask = PF_MaskFlag_INVERTED;
  ASSERT_EQ(TransferRect(kStraight, nullptr, src.get(), &copy, &mask, 0, 0, dst.get()),
            PF_Err_NONE);
  // Column 0 lies outside the mask and, inverted, gets full coverage; mask alpha 1 at column 1
  // becomes 0, and .5 stays 128.
  EXPECT_EQ(dst.At<PF_Pixel>(0, 0).alpha, 255);
  EXPECT_EQ(dst.At<PF_Pixel>(1, 0).alpha, 0);
  EXPECT_EQ(dst.At<PF_Pixel>(2, 0).alpha, 128);
}

// The effect masks a world by copying it onto itself through the mask.
TEST(TransferRect, CopyOntoItselfThroughMask) {
  // Source and destination are the same world, with a luminance mask: white keeps the pixel and
  // black removes it.
  for (const DepthCase& depth : kDepths) {
    World w(2, 1, depth.format), mask_world(2, 1, PF_PixelFormat_ARGB32);
    Put(w, 0, 0, {1, .5, .25, 1});
    Put(w, 1, 0, {1, .5, .25, 1});
    mask_world.At<PF_Pixel>(0, 0) = {255, 255, 255, 255};
    mask_world.At<PF_Pixel>(1, 0) = {255, 0, 0, 0};
    const PF_MaskWorld mask{mask_world.def(), {0, 0}, PF_MaskFlag_LUMINANCE};
    const PF_CompositeMode copy{PF_Xfer_COPY, 0, 255, false, 0};
    // The world's extent_hint serves as the source rectangle, covering the whole world.
    ASSERT_EQ(TransferRect(kPremul, &w.def().extent_hint, w.get(), &copy, &mask, 0, 0, w.get()),
              PF_Err_NONE);
    ExpectNear(Get(w, 0, 0), {1, .5, .25, 1}, depth.step + 1e-6, depth.name);
    // Zero tolerance: fully masked premultiplied copy must give exact zeros in every channel and
    // depth.
    ExpectNear(Get(w, 1, 0), {0, 0, 0, 0}, 0, depth.name);
  }
}

// Each call has one bad argument: mismatched depths, PF_Xfer_NONE, a null mode, flags value 7, or
// a null source.
TEST(TransferRect, RefusesBadArguments) {
  World a(2, 2, PF_PixelFormat_ARGB32), b(2, 2, PF_PixelFormat_ARGB64);
  const PF_CompositeMode copy{PF_Xfer_COPY, 0, 255, false, 0};
  const PF_CompositeMode other{PF_Xfer_NONE, 0, 255, false, 0};
  EXPECT_EQ(TransferRect(kStraight, nullptr, a.get(), &copy, nullptr, 0, 0, b.get()),
            PF_Err_BAD_CALLBACK_PARAM);
  EXPECT_EQ(TransferRect(kStraight, nullptr, a.get(), &other, nullptr, 0, 0, a.get()),
            PF_Err_BAD_CALLBACK_PARAM);
  EXPECT_EQ(TransferRect(kStraight, nullptr, a.get(), nullptr, nullptr, 0, 0, a.get()),
            PF_Err_BAD_CALLBACK_PARAM);
  EXPECT_EQ(TransferRect(7, nullptr, a.get(), &copy, nullptr, 0, 0, a.get()),
            PF_Err_BAD_CALLBACK_PARAM);
  EXPECT_EQ(TransferRect(kStraight, nullptr, nullptr, &copy, nullptr, 0, 0, a.get()),
            PF_Err_BAD_CALLBACK_PARAM);
}

// ------------------------------------------------------------------ world suite, copy, fill

TEST(Worlds, NewWorldIsClearedPaddedAndKnowsItsFormat) {
  // NewWorld is called with 24 bytes of padding per row, and the test checks the result against
  // each depth's format.
  for (const DepthCase& depth : kDepths) {
    PF_EffectWorld w{};
    ASSERT_EQ(NewWorld(5, 3, depth.format, &w, 24), PF_Err_NONE);
    EXPECT_EQ(w.rowbytes, A_long(5 * BytesPerPixel(depth.format) + 24));
    EXPECT_EQ(w.extent_hint.right, 5);
    EXPECT_EQ(w.extent_hint.bottom, 3);
    // Only the 16-bit world carries the DEEP flag.
    EXPECT_EQ(bool(w.world_flags & PF_WorldFlag_DEEP), depth.format == PF_PixelFormat_ARGB64);
    const auto* bytes = static_cast<const unsigned char*>(w.data);
    // Every byte is zero, padding included.
    EXPECT_TRUE(std::all_of(bytes, bytes + w.rowbytes * 3, [](unsigned char c) { return c == 0; }));
    PF_EffectWorld copy = w;  // a whole copy of the record still knows its format
    PF_PixelFormat f = PF_PixelFormat_INVALID;
    EXPECT_EQ(GetPixelFormat(&copy, &f), PF_Err_NONE);
    EXPECT_EQ(f, depth.format);
    EXPECT_EQ(DisposeWorld(&w), PF_Err_NONE);
    // DisposeWorld nulls the data pointer, so a second dispose sees no buffer.
    EXPECT_EQ(w.data, nullptr);
  }
  PF_EffectWorld w{};
  EXPECT_EQ(NewWorld(4, 4, PF_PixelFormat_INVALID, &w), PF_Err_BAD_CALLBACK_PARAM);
  EXPECT_EQ(NewWorld(0, 4, PF_PixelFormat_ARGB32, &w), PF_Err_BAD_CALLBACK_PARAM);
  PF_PixelFormat f;
  // A zeroed record, not made by NewWorld, is refused.
  EXPECT_EQ(GetPixelFormat(&w, &f), PF_Err_BAD_CALLBACK_PARAM);  // a record the host never made
  // The output is set to INVALID even when the call fails.
  EXPECT_EQ(f, PF_PixelFormat_INVALID);
}

// Padding bytes hold a pattern that no operation may touch.
void Sentinel(World& w) {
  // Bytes of the row used by pixels; everything after them up to rowbytes is padding.
  const std::size_t used = w.width() * BytesPerPixel(w.format());
  for (A_long y = 0; y < w.height(); ++y)
    std::memset(PixelAt<char>(w.def(), 0, y) + used, 0xAB, w.def().rowbytes - used);
}
// Checks every padding byte still holds 0xAB after an operation.
bool SentinelIntact(const World& w) {
  const std::size_t used = w.width() * BytesPerPixel(w.format());
  for (A_long y = 0; y < w.height(); ++y) {
    const char* p = PixelAt<char>(w.def(), 0, y) + used;
    for (std::size_t i = used; i < std::size_t(w.def().rowbytes); ++i, ++p)
      if (static_cast<unsigned char>(*p) != 0xAB) return false;
  }
  return true;
}

// A 16-bit source with distinct red and green per pixel, copied into a padded 5x4 destination.
TEST(Worlds, CopyPlacesClipsAndKeepsPadding) {
  World src(4, 3, PF_PixelFormat_ARGB64, 8);
  for (A_long y = 0; y < 3; ++y)
    for (A_long x = 0; x < 4; ++x)
      src.At<PF_Pixel16>(x, y) = {32768, A_u_short(x + 1), A_u_short(y + 1), 0};
  struct Case {
    std::optional<PF_Rect> src_r, dst_r;
  };
  const Case cases[] = {
      {std::nullopt, PF_Rect{0, 0, 4, 3}},           // whole source at the origin
      {PF_Rect{0, 0, 4, 3}, PF_Rect{3, 2, 7, 5}},    // cut by the destination's right and bottom
      {PF_Rect{0, 0, 4, 3}, PF_Rect{-2, -1, 2, 2}},  // cut by its left and top
      {PF_Rect{-1, 0, 2, 1}, PF_Rect{0, 0, 3, 1}},   // a source rectangle partly outside the source
      {PF_Rect{1, 1, 3, 3}, PF_Rect{2, 0, 4, 2}},
  };
  for (const Case& c : cases) {
    World dst(5, 4, PF_PixelFormat_ARGB64, 16);
    Sentinel(dst);
    // The value_or default only feeds the expected-position arithmetic; a missing source rectangle
    // is passed as nullptr, meaning the whole source.
    PF_Rect sr = c.src_r.value_or(PF_Rect{0, 0, 4, 3}), dr = *c.dst_r;
    ASSERT_EQ(CopyWorld(src.get(), dst.get(), c.src_r ? &sr : nullptr, &dr), PF_Err_NONE);
    EXPECT_TRUE(SentinelIntact(dst));
    for (A_long y = 0; y < 4; ++y)
      for (A_long x = 0; x < 5; ++x) {
        // Maps a destination pixel back to its source pixel; it counts only if inside both the
        // destination rectangle and the source.
        const A_long sx = x - dr.left + sr.left, sy = y - dr.top + sr.top;
        const bool inside = x >= dr.left && x < dr.right && y >= dr.top && y < dr.bottom &&
                            sx >= 0 && sx < 4 && sy >= 0 && sy < 3;
        const PF_Pixel16 got = dst.At<PF_Pixel16>(x, y);
        const PF_Pixel16 want = inside ? src.At<PF_Pixel16>(sx, sy) : PF_Pixel16{0, 0, 0, 0};
        EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0)
            << "dst_r " << dr.left << "," << dr.top << " at " << x << "," << y;
      }
  }
  World dst(5, 4, PF_PixelFormat_ARGB64), other(5, 4, PF_PixelFormat_ARGB32);
  PF_Rect small{0, 0, 2, 2};
  EXPECT_EQ(CopyWorld(src.get(), dst.get(), nullptr, &small),
            PF_Err_BAD_CALLBACK_PARAM);  // no scaling
  // Different depths are refused.
  EXPECT_EQ(CopyWorld(src.get(), other.get(), nullptr, nullptr), PF_Err_BAD_CALLBACK_PARAM);
}

// Source and destination overlap, one row apart in the same world.
TEST(Worlds, CopyWithinOneWorldOverlapping) {
  World w(1, 4, PF_PixelFormat_ARGB32);
  for (A_long y = 0; y < 4; ++y) w.At<PF_Pixel>(0, y) = {255, A_u_char(y), 0, 0};
  PF_Rect sr{0, 0, 1, 3}, dr{0, 1, 1, 4};
  ASSERT_EQ(CopyWorld(w.get(), w.get(), &sr, &dr), PF_Err_NONE);
  // Rows 0,1,2 shift down one to give 0,0,1,2, so the copy reads each row before it is
  // overwritten; a top-down copy would spread row 0 into every row.
  EXPECT_EQ(w.At<PF_Pixel>(0, 0).red, 0);
  EXPECT_EQ(w.At<PF_Pixel>(0, 1).red, 0);
  EXPECT_EQ(w.At<PF_Pixel>(0, 2).red, 1);
  EXPECT_EQ(w.At<PF_Pixel>(0, 3).red, 2);
}

// 8-bit colour that FillWorld scales to each depth: alpha 255 becomes 1 and blue 51 becomes .2.
TEST(Worlds, FillScalesTheColourAndClips) {
  const PF_Pixel colour{255, 128, 0, 51};
  for (const DepthCase& depth : kDepths) {
    World w(4, 3, depth.format, 4);
    Sentinel(w);
    // Clipped to the 4x3 world, this covers x 2..3 and y 1..2, so (1, 1) stays clear and (3, 2) is
    // filled.
    PF_Rect r{2, 1, 9, 9};
    ASSERT_EQ(FillWorld(&colour, &r, w.get()), PF_Err_NONE);
    EXPECT_TRUE(SentinelIntact(w)) << depth.name;
    ExpectNear(Get(w, 1, 1), {0, 0, 0, 0}, 0, depth.name);
    ExpectNear(Get(w, 3, 2), {1, 128 / 255.0, 0, .2}, depth.step / 2 + 1e-7, depth.name);
    // A null colour and null rectangle fill the whole world with zero.
    ASSERT_EQ(FillWorld(nullptr, nullptr, w.get()), PF_Err_NONE);
    ExpectNear(Get(w, 3, 2), {0, 0, 0, 0}, 0, depth.name);
  }
  World w16(1, 1, PF_PixelFormat_ARGB64);
  ASSERT_EQ(FillWorld(&colour, nullptr, w16.get()), PF_Err_NONE);
  // 255 scales to the 16-bit full scale.
  EXPECT_EQ(w16.At<PF_Pixel16>(0, 0).alpha, 32768);
  EXPECT_EQ(w16.At<PF_Pixel16>(0, 0).red, 16448);  // 128 * 32768 / 255 = 16448.25
  EXPECT_EQ(w16.At<PF_Pixel16>(0, 0).blue, 6554);  // 51 * 32768 / 255 = 6553.6
}

// Large areas are split into row chunks over the host's threads: the result
// must be byte for byte what the same operation gives one row at a time
// (single rows never go to the pool).
TEST(Worlds, LargeAreasOverThreadsMatchRowByRow) {
  constexpr A_long kW = 300, kH = 211, kX = 7, kY = -5;  // 63300 pixels: threaded
  // A fixed-seed linear congruential generator, so every run composites the same data.
  unsigned seed = 12345;
  const auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    // Takes 16 bits of the state as a value in 0..1; red is scaled by 1.2 so some values exceed 1.
    return double((seed >> 8) & 0xFFFF) / 65535.0;
  };
  const auto random = [&](PF_PixelFormat format) {
    World w(kW, kH, format, 12);
    for (A_long y = 0; y < kH; ++y)
      for (A_long x = 0; x < kW; ++x) Put(w, x, y, {next(), next() * 1.2, next(), next()});
    return w;
  };
  const auto same = [](const World& a, const World& b) {
    for (A_long y = 0; y < a.height(); ++y)
      if (std::memcmp(PixelAt<char>(a.def(), 0, y), PixelAt<char>(b.def(), 0, y),
                      std::size_t(a.def().rowbytes)) != 0)
        return false;
    return true;
  };
  for (const DepthCase& depth : kDepths) {
    SCOPED_TRACE(depth.name);
    const World src = random(depth.format), mask = random(PF_PixelFormat_ARGB32);
    // rows starts as a byte copy of whole, so any later difference comes from the operations
    // alone.
    World whole = random(depth.format), rows(kW, kH, depth.format, 12);
    ASSERT_TRUE(CopyWorld(whole.get(), rows.get(), nullptr, nullptr) == PF_Err_NONE);
    PF_MaskWorld m{};
    m.mask = mask.def();
    m.offset = {3, -2};
    // Both mask flags are set, so the threaded path must apply luminance and inversion with the
    // offset.
    m.what_is_mask = PF_MaskFlag_LUMINANCE | PF_MaskFlag_INVERTED;
    const PF_CompositeMode screen{PF_Xfer_SCREEN, 0, 200, false, 0};
    ASSERT_EQ(
        TransferRect(PF_MF_Alpha_PREMUL, nullptr, src.get(), &screen, &m, kX, kY, whole.get()),
        PF_Err_NONE);
    // One call per source row y, placed at kY + y, so every call is a single row, which never goes
    // to the thread pool.
    for (A_long y = 0; y < kH; ++y) {
      const PF_Rect row{0, y, kW, y + 1};
      ASSERT_EQ(
          TransferRect(PF_MF_Alpha_PREMUL, &row, src.get(), &screen, &m, kX, kY + y, rows.get()),
          PF_Err_NONE);
    }
    EXPECT_TRUE(same(whole, rows)) << "transfer_rect";

    const PF_Rect from{0, 0, kW, kH}, to{kX, kY, kW + kX, kH + kY};
    // The destination rectangle starts at y = -5, so CopyWorld must clip the rows above the world.
    ASSERT_EQ(CopyWorld(src.get(), whole.get(), &from, &to), PF_Err_NONE);
    for (A_long y = 0; y < kH; ++y) {
      const PF_Rect f{0, y, kW, y + 1}, t{kX, kY + y, kW + kX, kY + y + 1};
      ASSERT_EQ(CopyWorld(src.get(), rows.get(), &f, &t), PF_Err_NONE);
    }
    EXPECT_TRUE(same(whole, rows)) << "copy";

    const PF_Pixel colour{200, 10, 20, 30};
    // Starts left of and ends below the world, so clipping applies in both the whole and
    // row-by-row fills.
    const PF_Rect area{-3, 4, kW - 9, kH + 6};
    ASSERT_EQ(FillWorld(&colour, &area, whole.get()), PF_Err_NONE);
    for (A_long y = area.top; y < area.bottom; ++y) {
      const PF_Rect row{area.left, y, area.right, y + 1};
      ASSERT_EQ(FillWorld(&colour, &row, rows.get()), PF_Err_NONE);
    }
    EXPECT_TRUE(same(whole, rows)) << "fill";
  }
}

}  // namespace
}  // namespace sorvanel::host
