#include "demo_frame.h"

#include <algorithm>
#include <cmath>

#include "iterate.h"

namespace sorvanel::host {

namespace {

struct Rgb {
  float r, g, b;
};

// Coverage of a disc of radius rad at (cx, cy) for the pixel centred at
// (px, py), with a one-pixel soft edge so small discs stay visible.
float Disc(float px, float py, float cx, float cy, float rad) {
  const float d = std::sqrt((px - cx) * (px - cx) + (py - cy) * (py - cy));
  return std::clamp(rad + 0.5f - d, 0.0f, 1.0f);
}

void Over(Rgb& c, Rgb top, float coverage) {
  c.r += (top.r - c.r) * coverage;
  c.g += (top.g - c.g) * coverage;
  c.b += (top.b - c.b) * coverage;
}

}  // namespace

World MakeDemoFrame(A_long width, A_long height) {
  World world(width, height, PF_PixelFormat_ARGB128, kUncleared);  // every pixel is drawn
  const float w = float(width), h = float(height);
  const float unit = std::min(w, h);  // sizes relative to the short side

  struct Light {
    float x, y, rad;
    Rgb colour;
  };
  const Light lights[] = {
      {0.18f, 0.22f, 0.006f, {60.0f, 48.0f, 30.0f}},  // warm, brightest
      {0.74f, 0.18f, 0.004f, {12.0f, 20.0f, 40.0f}},  // cold blue
      {0.52f, 0.50f, 0.008f, {25.0f, 25.0f, 25.0f}},  // white
      {0.86f, 0.72f, 0.003f, {40.0f, 8.0f, 6.0f}},    // red
      {0.30f, 0.80f, 0.005f, {8.0f, 30.0f, 10.0f}},   // green
  };

  // Rows in bands over the host's threads; every pixel depends on its own position only.
  constexpr A_long kBand = 32;
  ThreadPool::Shared().Run(int((height + kBand - 1) / kBand), [&](int band) {
    for (A_long y = band * kBand; y < std::min<A_long>(height, (band + 1) * kBand); ++y) {
      const float py = y + 0.5f;
      for (A_long x = 0; x < width; ++x) {
        const float px = x + 0.5f;
        const float u = px / w, v = py / h;
        // Background: dark blue-grey, a little lighter towards the top left.
        Rgb c{0.015f + 0.02f * (1.0f - v), 0.018f + 0.02f * (1.0f - u), 0.03f + 0.03f * (1.0f - v)};
        // Mid-tones: an orange disc, a teal bar and a soft magenta ring.
        Over(c, {0.55f, 0.30f, 0.10f}, Disc(px, py, 0.62f * w, 0.66f * h, 0.14f * unit));
        if (u > 0.08f && u < 0.42f && v > 0.42f && v < 0.52f) Over(c, {0.10f, 0.45f, 0.42f}, 1.0f);
        const float rx = px - 0.35f * w, ry = py - 0.35f * h;
        const float ring = std::sqrt(rx * rx + ry * ry) / unit;
        Over(c, {0.50f, 0.12f, 0.40f},
             std::clamp(1.0f - std::abs(ring - 0.12f) / 0.015f, 0.0f, 1.0f));
        // Thin bright line from the lower left towards the upper right.
        const float lx0 = 0.05f * w, ly0 = 0.95f * h, lx1 = 0.95f * w, ly1 = 0.60f * h;
        const float dx = lx1 - lx0, dy = ly1 - ly0, len = std::hypot(dx, dy);
        const float t = ((px - lx0) * dx + (py - ly0) * dy) / (len * len);
        if (t >= 0.0f && t <= 1.0f) {
          const float dist = std::abs((px - lx0) * dy - (py - ly0) * dx) / len;
          const float half = std::max(0.5f, 0.0006f * unit);
          Over(c, {4.0f, 3.6f, 3.0f}, std::clamp(half + 0.5f - dist, 0.0f, 1.0f));
        }
        world.At<PF_PixelFloat>(x, y) = PF_PixelFloat{1.0f, c.r, c.g, c.b};
      }
    }
  });
  // The lights last, each only over its own small square.
  for (const Light& l : lights) {
    const float cx = l.x * w, cy = l.y * h, rad = std::max(1.0f, l.rad * unit);
    const A_long x0 = std::max<A_long>(0, A_long(cx - rad - 2)),
                 x1 = std::min<A_long>(width, A_long(cx + rad + 2));
    const A_long y0 = std::max<A_long>(0, A_long(cy - rad - 2)),
                 y1 = std::min<A_long>(height, A_long(cy + rad + 2));
    for (A_long y = y0; y < y1; ++y)
      for (A_long x = x0; x < x1; ++x) {
        PF_PixelFloat& p = world.At<PF_PixelFloat>(x, y);
        Rgb c{p.red, p.green, p.blue};
        Over(c, l.colour, Disc(x + 0.5f, y + 0.5f, cx, cy, rad));
        p = PF_PixelFloat{1.0f, c.r, c.g, c.b};
      }
  }
  return world;
}

}  // namespace sorvanel::host
