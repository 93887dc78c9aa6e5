#pragma once

// Independent CPU model of the glow, in double precision, for checking the GPU
// passes. It shares no code with the effect or its shaders.
//
// Images are RGBA float pictures whose row 0 is the host's top row, which is
// also texture and framebuffer row 0 on the GPU (no flip anywhere).
//
// Where the GPU computes in 32-bit float and the difference would matter, the
// model copies it: every uniform is rounded to float before use (as the
// driver's double-to-float conversion does), the shader constants are their
// float values (0.06, 2.222222, 0.45454545, 1.57), and the blur weight's
// t = i / N is divided in float. Everything else is double, so against a GPU
// the remaining error is the GPU's own float rounding: accumulation of taps,
// pow/exp approximations and the texture unit's sub-texel weight precision.
//
// Dither noise: rand() evaluates sin() of arguments up to about 91 and then
// multiplies by 43758.5453, so one ulp of the float argument moves the result
// by about a third of the noise range. The model offers the noise three ways
// (`DitherNoise`): Float (rand() evaluated in float as the shader does), Zero
// and Max (noise 0 and the supremum 0.0035). Float matches a GPU per pixel
// only where the GPU's texture coordinates are the model's exactly (on
// llvmpipe: sides that are powers of two) and its sin is as close as the
// CPU's, and even then not where fract()'s argument lies within rounding of
// an integer, where one side wraps to nearly 0. Every step after the dither
// is monotone in the noise for colours in 0..1 and tint colours in 0..1,
// except Unmult, so a GPU result with dither must lie between the Zero and
// Max models (plus tolerance), and its mean excess over the Zero model is
// about half the range.

#include <cstddef>
#include <vector>

namespace glow_model {

struct Rgba {
  double r = 0.0;
  double g = 0.0;
  double b = 0.0;
  double a = 0.0;
};

struct Image {
  int width = 0;
  int height = 0;
  std::vector<Rgba> pixels;  // row-major, row 0 first

  Image() = default;
  Image(int w, int h, Rgba fill = {});
  Rgba& At(int x, int y) { return pixels[static_cast<std::size_t>(y) * width + x]; }
  const Rgba& At(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

enum class Wrap { MirroredRepeat, ClampToBorder };

enum class DitherNoise { Float, Zero, Max };

// One blur level, as the effect's level table gives it.
struct Level {
  int width = 0;
  int height = 0;
  int stepsW = 1;
  int stepsH = 1;
  double xStride = 0.0;
  double yStride = 0.0;
};

// The render settings the passes read, with the effect's field names.
struct Settings {
  std::vector<Level> levels;  // level 0 first; level 0 has the output's size
  int blendMode = 1;          // 1 Screen, anything else Add
  bool gammaCorrect = false;
  bool isThreshold = false;
  double threshold = 0.001;
  double thresholdSmooth = 0.0;
  bool ca = false;
  double redOffset = 0.0;
  double greenOffset = 0.0;
  double blueOffset = 0.0;
  double exposure = 1.0;
  bool viewSource = false;
  bool enableAngle = false;
  double angle = 0.0;
  double angleSin = 0.0;
  double angleCos = 1.0;
  double aspect = 1.0;
  bool dither = false;
  bool monoDither = false;
  double ditherAmount = 0.0;
  bool tint = false;
  int tintMode = 1;  // 1 Multiply, 2 Overlay, anything else Soft Light
  double tintMix = 0.0;
  double tintRed = 1.0;
  double tintGreen = 1.0;
  double tintBlue = 1.0;
  bool unmult = false;

  DitherNoise noise = DitherNoise::Float;  // model only, see above
};

// --- Sampling -------------------------------------------------------------

// texture(tex, (u, v)) with GL_LINEAR and the given wrap in s and t; the
// border of ClampToBorder is transparent black. An empty image samples as an
// incomplete texture does: (0, 0, 0, 1).
Rgba Sample(const Image& texture, double u, double v, Wrap wrap);

// The blur weight of tap i of 2N+1: exp(-0.5 t^2 / 0.06) with t = i / N.
double Weight(int i, int n);

// The shader's rand(p) with noise mode Float: fract(sin(dot(p, (12.9898,
// 78.233))) * 43758.5453) * 0.0035 evaluated in float on the CPU.
double RandFloat(double u, double v);

// --- Passes -----------------------------------------------------------------

// Glow-input pass into a target of targetWidth x targetHeight cleared to
// opaque black: the source (mirrored repeat) covers columns dx..dx+w and rows
// dy..dy+h of the target, outside it the target keeps (0, 0, 0, 1).
Image GlowInput(const Image& source, int dx, int dy, int targetWidth, int targetHeight,
                const Settings& settings);

// Vertical pass of one level: blurH (or blurAngleH with enableAngle) sampling
// the main target at the level's size.
Image BlurVertical(const Image& main, const Level& level, const Settings& settings);

// Horizontal pass of one level: blurW (or blurAngleW) sampling the level's
// target into an output-sized image (before blending).
Image BlurHorizontal(const Image& levelTarget, const Level& level, const Settings& settings,
                     int outputWidth, int outputHeight);

// Both passes of level `index`.
Image BlurLevel(const Image& main, int index, const Settings& settings, int outputWidth,
                int outputHeight);

// Blends a level's horizontal result s into the accumulation d: Screen
// (blendMode 1) s + d (1 - s), otherwise Add s + d; all four channels.
void Accumulate(Image& accumulation, const Image& level, int blendMode);

// Post-process pass on the accumulated glow (sampled at texel centres).
Image PostProcess(const Image& accumulation, const Settings& settings);

// The whole glow as the GPU leaves it in the target that is read back
// (floats, before any conversion to the host's depth). (dx, dy) is the
// source's origin minus the output's origin.
Image RenderGlow(const Image& source, int dx, int dy, int outputWidth, int outputHeight,
                 const Settings& settings);

// --- Helpers for tests ------------------------------------------------------

// 64 x 48 by default: a dark, partly transparent background, a vertical edge to
// a mid grey at the middle column, and a few bright points above 1.0.
Image MakeTestImage(int width = 64, int height = 48);

// Where two images of the same size differ most.
struct Difference {
  double maxAbs = 0.0;
  int x = -1;
  int y = -1;
  int channel = -1;  // 0 r, 1 g, 2 b, 3 a
};
Difference Compare(const Image& a, const Image& b);

}  // namespace glow_model
