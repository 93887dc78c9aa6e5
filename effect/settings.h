#pragma once

// The values of one render, derived from the parameters, the host's downsample
// factor and the composition's working-space gamma, with the table of blur
// levels. Owned by the render that builds it; copying copies the level table.

#include <vector>

#include "ae_effect.h"

struct BlurLevel {
  A_long stepsW = 0;  // taps each side of the centre, horizontal pass, at least 1
  A_long stepsH = 0;  // taps each side of the centre, vertical pass, at least 1
  double radius = 0;  // in the level's own pixels
  double radiusX = 0;
  double radiusY = 0;
  double xStride = 0;  // texture-coordinate distance between horizontal taps
  double yStride = 0;
  double scale = 0;  // size relative to level 0
  A_long width = 0;
  A_long height = 0;
};

struct RenderSettings {
  A_long levelCount = 0;
  std::vector<BlurLevel> levels;
  A_long blendMode = 0;
  bool gammaCorrect = false;
  bool isThreshold = false;
  double threshold = 0;
  double thresholdSmooth = 0;
  PF_LayerDef maskLayer{};
  A_long maskMode = 0;
  bool maskInvert = false;
  double radius = 0;
  double aspect = 0;
  bool enableAngle = false;
  double angle = 0;
  double angleSin = 0;
  double angleCos = 0;
  double exposure = 0;
  double downsample = 0;
  bool ca = false;
  double redOffset = 0;
  double greenOffset = 0;
  double blueOffset = 0;
  bool tint = false;
  PF_PixelFloat tintColorFloat{};
  A_long tintMode = 0;
  double tintMix = 0;
  double stepsMultiplier = 0;
  A_u_char sourceOpacity = 0;
  bool viewSource = false;
  bool unmult = false;
  bool dither = false;
  bool monoDither = false;
  double ditherAmount = 0;
};

// Fills `settings` (zero-filled on entry) from the 61 checked-out parameters
// (params[0] the input layer). Returns the first host error; the steps after a
// failed host call still run.
PF_Err ReadRenderSettings(RenderSettings& settings, PF_InData* in_data, PF_ParamDef params[]);

// Fits the level count and downsample factor to the output size and appends
// the level table. Runs once per settings record.
void BuildBlurLevels(RenderSettings& settings, const PF_LayerDef& output);
