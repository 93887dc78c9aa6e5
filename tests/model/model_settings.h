#pragma once

// The model's settings for the effect's render settings: the one bridge from
// the effect's records to the independent model, used by the tests that compare
// them. The model library itself includes nothing of the effect.

#include <cstddef>

#include "glow_model.h"
#include "settings.h"

inline glow_model::Settings ModelSettings(const RenderSettings& s) {
  glow_model::Settings m;
  for (A_long i = 0; i < s.levelCount; ++i) {
    const BlurLevel& l = s.levels.at(std::size_t(i));
    m.levels.push_back(
        {int(l.width), int(l.height), int(l.stepsW), int(l.stepsH), l.xStride, l.yStride});
  }
  m.blendMode = int(s.blendMode);
  m.gammaCorrect = s.gammaCorrect;
  m.isThreshold = s.isThreshold;
  m.threshold = s.threshold;
  m.thresholdSmooth = s.thresholdSmooth;
  m.ca = s.ca;
  m.redOffset = s.redOffset;
  m.greenOffset = s.greenOffset;
  m.blueOffset = s.blueOffset;
  m.exposure = s.exposure;
  m.viewSource = s.viewSource;
  m.enableAngle = s.enableAngle;
  m.angle = s.angle;
  m.angleSin = s.angleSin;
  m.angleCos = s.angleCos;
  m.aspect = s.aspect;
  m.dither = s.dither;
  m.monoDither = s.monoDither;
  m.ditherAmount = s.ditherAmount;
  m.tint = s.tint;
  m.tintMode = int(s.tintMode);
  m.tintMix = s.tintMix;
  m.tintRed = s.tintColorFloat.red;
  m.tintGreen = s.tintColorFloat.green;
  m.tintBlue = s.tintColorFloat.blue;
  m.unmult = s.unmult;
  return m;
}
