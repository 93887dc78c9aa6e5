/*
 * A double-precision CPU model of a multi-pass glow that mirrors the GPU passes step by step.
 * RenderGlow runs GlowInput to place and preprocess the source in a level-0-sized main image. Each
 * level then blurs main vertically into the level's size and horizontally into the output's size,
 * both through BlurPass and the bilinear Sample. Accumulate blends each level into an output-sized
 * image, and PostProcess applies exposure, gamma, dither, tint and unmult. Uniforms pass through F
 * before use so that they carry the GPU's float rounding.
 */
#include "glow_model.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace glow_model {
namespace {

// A value as the GPU holds it after the driver's double-to-float conversion.
double F(double x) { return static_cast<double>(static_cast<float>(x)); }

// Shader literals are float constants.
constexpr double kVariance = static_cast<float>(0.06);
constexpr double kGammaIn = static_cast<float>(2.222222);
constexpr double kGammaOut = static_cast<float>(0.45454545);
constexpr double kQuarterTurn = static_cast<float>(1.57);
// Max mode returns this as the noise supremum; it is the same float as RandFloat's final
// multiplier.
constexpr double kNoiseRange = static_cast<float>(0.0035);

// Used to clear targets and as the sample of an empty texture, so alpha starts at 1.
const Rgba kOpaqueBlack{0.0, 0.0, 0.0, 1.0};
// Transparent black: border taps add nothing to colour or alpha.
const Rgba kBorder{0.0, 0.0, 0.0, 0.0};

// Texel index after wrapping, or -1 for the border.
int WrapIndex(double index, int size, Wrap wrap) {
  // A NaN or infinite coordinate maps to the border for both wraps, before any conversion to int.
  if (!std::isfinite(index)) return -1;
  if (wrap == Wrap::ClampToBorder) {
    if (index < 0.0 || index >= size) return -1;
    return static_cast<int>(index);
  }
  // (size - 1) - mirror((i mod 2 size) - size), mirror(a) = a >= 0 ? a : -(1 + a)
  const double period = 2.0 * size;
  // Worked cases with size 4: for index -1 the period is 8, the remainder is 7 and m is 3, giving
  // texel 0. Index 4 gives m 0 and texel 3. Index -2 gives texel 1, so the edge texels repeat
  // mirrored.
  const int m = static_cast<int>(index - period * std::floor(index / period)) - size;
  const int mirrored = m >= 0 ? m : -(1 + m);
  return (size - 1) - mirrored;
}

Rgba Texel(const Image& image, int x, int y) {
  // Negative indices come from WrapIndex's border result; rows are also screened in Sample, but
  // columns are caught only here.
  if (x < 0 || y < 0) return kBorder;
  return image.At(x, y);
}

// Takes a by value and returns the weighted sum, so callers chain it.
Rgba Add(Rgba a, const Rgba& b, double w) {
  a.r += w * b.r;
  a.g += w * b.g;
  a.b += w * b.b;
  a.a += w * b.a;
  return a;
}

Rgba Scale(const Rgba& a, double s) { return {a.r * s, a.g * s, a.b * s, a.a * s}; }

// One separable blur pass: a normalised Gaussian of 2n+1 taps along (du, dv)
// around each target pixel's centre.
Image BlurPass(const Image& source, Wrap wrap, int width, int height, int n, double du, double dv) {
  Image out(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Tap centres are normalised to the target's size while the taps step in normalised source
      // units, so a source of another size is resampled.
      const double u = (x + 0.5) / width;
      const double v = (y + 0.5) / height;
      Rgba sum;
      double total = 0.0;
      for (int i = -n; i <= n; ++i) {
        const double w = Weight(i, n);
        sum = Add(sum, Sample(source, u + i * du, v + i * dv, wrap), w);
        total += w;
      }
      // Dividing by the summed weights makes the kernel sum to 1 whatever Weight returns.
      out.At(x, y) = Scale(sum, 1.0 / total);
    }
  }
  return out;
}

Wrap TargetWrap(const Settings& s) {
  // Angled blurs read transparent black past the edge instead of mirroring.
  return s.enableAngle ? Wrap::ClampToBorder : Wrap::MirroredRepeat;
}

double Noise(const Settings& s, double u, double v) {
  switch (s.noise) {
    case DitherNoise::Zero: return 0.0;
    case DitherNoise::Max: return kNoiseRange;
    case DitherNoise::Float: break;
  }
  // Float, and any enum value not listed, reach the float hash.
  return RandFloat(u, v);
}

double Overlay(double bg, double fg) {
  // Example: bg 0.25 and fg 0.5 take the first branch and give 0.25.
  return bg < 0.5 ? 2.0 * bg * fg : 1.0 - 2.0 * (1.0 - bg) * (1.0 - fg);
}

double SoftLight(double base, double blend) {
  // With blend 0.5 the squared term vanishes and the base comes back unchanged.
  return (1.0 - 2.0 * blend) * base * base + 2.0 * blend * base;
}

}  // namespace

Image::Image(int w, int h, Rgba fill) : width(w), height(h) {
  // Zero sizes are allowed and give an empty pixel vector.
  if (w < 0 || h < 0) throw std::invalid_argument("negative image size");
  pixels.assign(static_cast<size_t>(w) * static_cast<size_t>(h), fill);
}

Rgba Sample(const Image& texture, double u, double v, Wrap wrap) {
  // Returns before the coordinate maths, so an empty texture never reaches WrapIndex or At.
  if (texture.width <= 0 || texture.height <= 0) return kOpaqueBlack;
  // Texel centres sit at (i + 0.5) / size. With width 4 and u 0.5, x is 1.5, so texels 1 and 2 are
  // mixed half and half.
  const double x = u * texture.width - 0.5;
  const double y = v * texture.height - 0.5;
  const double x0 = std::floor(x);
  const double y0 = std::floor(y);
  const double a = x - x0;
  const double b = y - y0;
  const int i0 = WrapIndex(x0, texture.width, wrap);
  const int i1 = WrapIndex(x0 + 1.0, texture.width, wrap);
  const int j0 = WrapIndex(y0, texture.height, wrap);
  const int j1 = WrapIndex(y0 + 1.0, texture.height, wrap);
  // A border row zeroes both of its taps; the weights still sum to 1, so the result fades toward
  // transparent black.
  const bool rowsOk0 = j0 >= 0;
  const bool rowsOk1 = j1 >= 0;
  Rgba result;
  result = Add(result, rowsOk0 ? Texel(texture, i0, j0) : kBorder, (1 - a) * (1 - b));
  result = Add(result, rowsOk0 ? Texel(texture, i1, j0) : kBorder, a * (1 - b));
  result = Add(result, rowsOk1 ? Texel(texture, i0, j1) : kBorder, (1 - a) * b);
  result = Add(result, rowsOk1 ? Texel(texture, i1, j1) : kBorder, a * b);
  return result;
}

double Weight(int i, int n) {
  // At the end taps t is ±1, giving weight exp(-8.33), about 0.00024.
  const double t = static_cast<float>(i) / static_cast<float>(n);
  return std::exp(-0.5 * t * t / kVariance);
}

double RandFloat(double u, double v) {
  const float px = static_cast<float>(u);
  const float py = static_cast<float>(v);
  // Every step stays in float so the rounding follows the shader's; the result lies in 0..0.0035.
  const float dot = px * 12.9898f + py * 78.233f;
  const float scaled = std::sin(dot) * 43758.5453f;
  const float fraction = scaled - std::floor(scaled);
  return static_cast<double>(fraction * 0.0035f);
}

Image GlowInput(const Image& source, int dx, int dy, int targetWidth, int targetHeight,
                const Settings& s) {
  // Pixels outside the placed source keep this opaque black.
  Image out(targetWidth, targetHeight, kOpaqueBlack);
  const int w = source.width;
  const int h = source.height;
  if (w <= 0 || h <= 0) return out;

  const double threshold = F(s.threshold);
  const double smooth = F(s.thresholdSmooth);
  // Below the threshold a channel is scaled by (c / threshold) * smooth. Threshold 0.5, smooth 1
  // and c 0.25 give 0.125.
  auto attenuate = [&](double c) { return c < threshold ? (c / threshold) * c * smooth : c; };

  // Clips the placed source to the target. With dx -2, w 10 and a target 6 wide, x runs over 0..5,
  // and x 0 samples u = 2.5 / 10 = 0.25.
  const int x0 = std::max(0, dx), x1 = std::min(targetWidth, dx + w);
  const int y0 = std::max(0, dy), y1 = std::min(targetHeight, dy + h);
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      const double u = (x + 0.5 - dx) / w;
      const double v = (y + 0.5 - dy) / h;
      Rgba c;
      if (s.ca) {
        const double ro = F(s.redOffset), go = F(s.greenOffset), bo = F(s.blueOffset);
        const Rgba r = Sample(source, u + ro, v + ro, Wrap::MirroredRepeat);
        const Rgba g = Sample(source, u + go, v + go, Wrap::MirroredRepeat);
        const Rgba b = Sample(source, u + bo, v + bo, Wrap::MirroredRepeat);
        // Each channel comes from its own offset sample, premultiplied by that sample's alpha, and
        // alpha is forced to 1.
        c = {r.r * r.a, g.g * g.a, b.b * b.a, 1.0};
      } else {
        const Rgba t = Sample(source, u, v, Wrap::MirroredRepeat);
        // Premultiplies colour by alpha and keeps alpha.
        c = {t.r * t.a, t.g * t.a, t.b * t.a, t.a};
      }
      if (s.isThreshold) {
        c.r = attenuate(c.r);
        c.g = attenuate(c.g);
        c.b = attenuate(c.b);
      }
      if (!s.viewSource) {
        if (s.gammaCorrect) {
          // The input gamma is applied to alpha as well.
          c = {std::pow(c.r, kGammaIn), std::pow(c.g, kGammaIn), std::pow(c.b, kGammaIn),
               std::pow(c.a, kGammaIn)};
        }
        // Screen only clamps here, and its exposure is applied in PostProcess; Add applies
        // exposure now.
        if (s.blendMode == 1) {
          c = {std::min(c.r, 1.0), std::min(c.g, 1.0), std::min(c.b, 1.0), std::min(c.a, 1.0)};
        } else {
          const double e = F(s.exposure);
          c.r *= e;
          c.g *= e;
          c.b *= e;
        }
      } else {
        c.a = 1.0;
      }
      out.At(x, y) = c;
    }
  }
  return out;
}

Image BlurVertical(const Image& main, const Level& level, const Settings& s) {
  double du = 0.0;
  // Without an angle, taps step along v only.
  double dv = F(level.yStride);
  if (s.enableAngle) {
    // The quarter turn makes this pass run perpendicular to the horizontal pass's direction.
    const double rot = F(F(s.angle) + kQuarterTurn);
    du = F(level.xStride) * std::sin(rot) * F(s.aspect);
    dv = F(level.yStride) * std::cos(rot) * F(s.aspect);
  }
  // Writes at the level's size with stepsH taps on each side.
  return BlurPass(main, TargetWrap(s), level.width, level.height, level.stepsH, du, dv);
}

Image BlurHorizontal(const Image& levelTarget, const Level& level, const Settings& s,
                     int outputWidth, int outputHeight) {
  int n = level.stepsW;
  double du = F(level.xStride);
  double dv = 0.0;
  if (s.enableAngle) {
    // The angled pass also uses stepsH. Its stretch |2 - aspect| is 1 at aspect 1 and 1.5 at
    // aspect 0.5.
    n = level.stepsH;
    const double stretch = std::abs(2.0 - F(s.aspect));
    du = F(level.xStride) * F(s.angleSin) * stretch;
    dv = F(level.yStride) * F(s.angleCos) * stretch;
  }
  // Writes at the output's size, so the level image is upsampled bilinearly.
  return BlurPass(levelTarget, TargetWrap(s), outputWidth, outputHeight, n, du, dv);
}

Image BlurLevel(const Image& main, int index, const Settings& s, int outputWidth,
                int outputHeight) {
  // at() throws std::out_of_range for an index outside the levels.
  const Level& level = s.levels.at(static_cast<size_t>(index));
  return BlurHorizontal(BlurVertical(main, level, s), level, s, outputWidth, outputHeight);
}

void Accumulate(Image& accumulation, const Image& level, int blendMode) {
  // The loop pairs pixels by flat index, so the sizes must match.
  if (accumulation.width != level.width || accumulation.height != level.height) {
    throw std::invalid_argument("accumulation and level differ in size");
  }
  for (size_t k = 0; k < accumulation.pixels.size(); ++k) {
    Rgba& d = accumulation.pixels[k];
    const Rgba& src = level.pixels[k];
    if (blendMode == 1) {
      // Screen also blends alpha. With 0.5 over 0.5 it gives 0.75, and it never exceeds 1 for
      // inputs in 0..1.
      d = {src.r + d.r * (1 - src.r), src.g + d.g * (1 - src.g), src.b + d.b * (1 - src.b),
           src.a + d.a * (1 - src.a)};
    } else {
      d = {src.r + d.r, src.g + d.g, src.b + d.b, src.a + d.a};
    }
  }
}

Image PostProcess(const Image& accumulation, const Settings& s) {
  const int width = accumulation.width;
  const int height = accumulation.height;
  Image out(width, height);
  const bool screen = s.blendMode == 1;
  const double exposure = F(s.exposure);
  const double amount = F(s.ditherAmount);
  const double k[3] = {F(s.tintRed), F(s.tintGreen), F(s.tintBlue)};
  const double mix = F(s.tintMix);
  // Overlay tinting runs in a space raised to e: e is 1 with gammaCorrect, otherwise the float of
  // 1 / 2.222222.
  const double exponent = s.gammaCorrect ? 1.0 : kGammaIn;
  const double e = F(1.0 / exponent);

  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const double u = (x + 0.5) / width;
      const double v = (y + 0.5) / height;
      // Reading a texel centre equals GL_LINEAR sampling there, so no call to Sample is needed.
      Rgba c = accumulation.At(x, y);  // texel centres: no filtering
      double rgb[3] = {c.r, c.g, c.b};
      // Add can push the accumulated alpha above 1, so it is capped first.
      double alpha = std::min(c.a, 1.0);

      if (screen) {
        // This is the Screen half of the exposure split; Add was scaled in GlowInput.
        for (double& ch : rgb) ch *= exposure;
      }
      if (s.gammaCorrect) {
        for (double& ch : rgb) ch = std::pow(ch, kGammaOut);
        alpha = std::pow(alpha, kGammaOut);
      }
      if (s.dither) {
        double noise[3];
        if (!s.monoDither) {
          noise[0] = Noise(s, u, v);
          // The 0.33 and 0.66 offsets, added in float, give each channel its own noise.
          noise[1] = Noise(s, F(F(u) + F(0.33)), F(F(v) + F(0.33)));
          noise[2] = Noise(s, F(F(u) + F(0.66)), F(F(v) + F(0.66)));
        } else {
          noise[0] = noise[1] = noise[2] = Noise(s, u, v);
        }
        for (int i = 0; i < 3; ++i) rgb[i] += amount * noise[i];
      }
      if (s.tint) {
        double tinted[3];
        for (int i = 0; i < 3; ++i) {
          if (s.tintMode == 1) {
            tinted[i] = rgb[i] * k[i];
          } else if (s.tintMode == 2) {
            const double blended = Overlay(std::pow(rgb[i], e), std::pow(k[i], e));
            tinted[i] = std::pow(blended, F(1.0 / e));
          } else {
            // The clamped value also replaces rgb, so the mix below blends the clamped channel.
            rgb[i] = std::min(rgb[i], 1.0);
            tinted[i] = SoftLight(rgb[i], k[i]);
          }
        }
        // Mix 0 keeps the untinted colour and mix 1 takes the tinted one.
        for (int i = 0; i < 3; ++i) rgb[i] = rgb[i] * (1 - mix) + tinted[i] * mix;
      }
      if (s.unmult) {
        // The largest channel, capped at 1, becomes alpha. For example, (0.5, 0.25, 0) becomes (1,
        // 0.5, 0) with alpha 0.5; when a channel exceeds 1, m is 1 and the colour is unchanged.
        const double m = std::min(std::max({rgb[0], rgb[1], rgb[2]}), 1.0);
        if (m != 0.0) {
          for (double& ch : rgb) ch /= m;
          alpha = m;
        } else {
          // A pixel whose largest channel is 0 becomes fully transparent black.
          rgb[0] = rgb[1] = rgb[2] = 0.0;
          alpha = 0.0;
        }
      } else {
        alpha = std::min(alpha, 1.0);
      }
      if (screen) {
        // Only Screen clamps colour; Add output may stay above 1.
        for (double& ch : rgb) ch = std::min(ch, 1.0);
      }
      out.At(x, y) = {rgb[0], rgb[1], rgb[2], alpha};
    }
  }
  return out;
}

Image RenderGlow(const Image& source, int dx, int dy, int outputWidth, int outputHeight,
                 const Settings& s) {
  // Source view returns the input pass at output size, with no blur or post-process.
  if (s.viewSource) return GlowInput(source, dx, dy, outputWidth, outputHeight, s);
  if (s.levels.empty()) throw std::invalid_argument("no blur levels");

  const Level& level0 = s.levels.front();
  // Every level blurs this same main image; none reads another level's result.
  const Image main = GlowInput(source, dx, dy, level0.width, level0.height, s);
  // Starting at opaque black keeps Screen's alpha at 1, since src.a + 1 * (1 - src.a) is 1.
  Image accumulation(outputWidth, outputHeight, kOpaqueBlack);
  for (size_t i = 0; i < s.levels.size(); ++i) {
    Accumulate(accumulation, BlurLevel(main, static_cast<int>(i), s, outputWidth, outputHeight),
               s.blendMode);
  }
  return PostProcess(accumulation, s);
}

Image MakeTestImage(int width, int height) {
  Image image(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // The edge falls at column width / 2: the left half is dark and translucent, the right half
      // mid grey.
      image.At(x, y) = x < width / 2 ? Rgba{0.1, 0.05, 0.02, 0.75} : Rgba{0.5, 0.5, 0.5, 1.0};
    }
  }
  // Out-of-range points are skipped, so small sizes still work.
  auto put = [&](int x, int y, Rgba c) {
    if (x >= 0 && x < width && y >= 0 && y < height) image.At(x, y) = c;
  };
  put(width / 4, height / 4, {4.0, 2.0, 1.0, 1.0});
  put(3 * width / 4, height / 2, {1.5, 3.0, 0.5, 1.0});
  put(width / 8, 3 * height / 4, {2.0, 2.0, 2.0, 0.5});
  put(width - 1, 0, {5.0, 5.0, 5.0, 1.0});  // at the corner, to exercise the wrap
  return image;
}

Difference Compare(const Image& a, const Image& b) {
  if (a.width != b.width || a.height != b.height) {
    throw std::invalid_argument("compared images differ in size");
  }
  Difference worst;
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      const Rgba& p = a.At(x, y);
      const Rgba& q = b.At(x, y);
      const double pa[4] = {p.r, p.g, p.b, p.a};
      const double qa[4] = {q.r, q.g, q.b, q.a};
      for (int ch = 0; ch < 4; ++ch) {
        double d = std::abs(pa[ch] - qa[ch]);
        if (std::isnan(d)) {
          // Two NaNs count as equal, while a single NaN counts as an infinite difference.
          d = std::isnan(pa[ch]) && std::isnan(qa[ch]) ? 0.0
                                                       : std::numeric_limits<double>::infinity();
        }
        // The channel test records the first channel even when every difference is 0, so equal
        // images report (0, 0, 0, 0).
        if (d > worst.maxAbs || worst.channel < 0) {
          worst = {d, x, y, ch};
        }
      }
    }
  }
  return worst;
}

}  // namespace glow_model
