#pragma once

// The effect's parameters by index, in the order they are declared. The
// host hands parameters back by index; projects store them by disk id.

#include "ae_effect.h"

enum ParamIndex : PF_ParamIndex {
  kParamInput = 0,  // the layer the effect is applied to
  kParamRadius = 1,
  kParamExposure = 2,
  kParamInputGroup = 3,
  kParamThreshold = 4,
  kParamThresholdSmooth = 5,
  kParamMaskGroup = 6,
  kParamMaskLayer = 7,
  kParamMaskMode = 8,
  kParamMaskInvert = 9,
  kParamMaskGroupEnd = 10,
  kParamInputGroupEnd = 11,
  kParamStyleGroup = 12,
  kParamBlendMode = 13,
  kParamSmoothBlending = 14,
  kParamSpread = 15,
  kParamGammaGroup = 16,
  kParamAutoDetectGamma = 17,
  kParamGammaCorrection = 18,
  kParamGammaInfo = 19,
  kParamGammaGroupEnd = 20,
  kParamAspectGroup = 21,
  kParamAspectRatio = 22,
  kParamEnableAngle = 23,
  kParamAspectAngle = 24,
  kParamAspectGroupEnd = 25,
  kParamChromaticGroup = 26,
  kParamChromaticEnable = 27,
  kParamChromaticChannels = 28,
  kParamChromaticAmount = 29,
  kParamChromaticGroupEnd = 30,
  kParamTintGroup = 31,
  kParamTintEnable = 32,
  kParamTintColor = 33,
  kParamTintMode = 34,
  kParamTintMix = 35,
  kParamTintGroupEnd = 36,
  kParamStepsGroup = 37,
  kParamFixedSteps = 38,
  kParamNumberOfSteps = 39,
  kParamStepsGroupEnd = 40,
  kParamStyleGroupEnd = 41,
  kParamQualityGroup = 42,
  kParamDownsample = 43,
  kParamStepsMultiplier = 44,
  kParamAutoIterations = 45,
  kParamGlowIterations = 46,
  kParamDitherGroup = 47,
  kParamDitherEnable = 48,
  kParamDitherMonochromatic = 49,
  kParamDitherAmount = 50,
  kParamDitherGroupEnd = 51,
  kParamQualityGroupEnd = 52,
  kParamView = 53,
  kParamSourceOpacity = 54,
  kParamUnmult = 55,
  kParamEdgeBehaviour = 56,
  kParamLeft = 57,
  kParamTop = 58,
  kParamRight = 59,
  kParamBottom = 60,
  kParamCount = 61,  // the host's parameter count, the input layer included
};

// Popup choices, counted from 1.
enum : A_long { kBlendScreen = 1, kBlendAdd = 2 };
enum : A_long { kMaskAlpha = 1, kMaskLuminance = 2 };
enum : A_long { kChannelsRedGreen = 1, kChannelsRedBlue = 2, kChannelsGreenBlue = 3 };
enum : A_long { kTintMultiply = 1, kTintOverlay = 2, kTintSoftLight = 3 };
enum : A_long { kViewGlowInput = 1, kViewFinalRender = 2 };

// Declares the 60 parameters to the host (PF_Cmd_PARAMS_SETUP).
PF_Err ParamsSetup(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                   PF_LayerDef* output);
