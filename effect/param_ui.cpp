/*
 * Keeps the effect's parameter panel in step with its switches, and answers supervised changes,
 * through host suites. UpdateParamsUI takes a new reference to the effect and hides or shows
 * streams one at a time through SetParamHidden. It also sends edited copies of two definitions
 * with PF_UpdateParamUI, then disposes of the reference. Each step runs only while no error has
 * been recorded, so the first error is the one returned. UserChangedParam resets Gamma Correction,
 * or reads the working-space gamma and shows it in a script alert; host objects are disposed of on
 * normal and thrown exits before exceptions are rethrown.
 */
#include "param_ui.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "params.h"
#include "suite_handler.h"

namespace {

// A checkbox counts as on only when its value is exactly 1.
bool IsOn(const PF_ParamDef* p) { return p->u.bd.value == 1; }

// Disposes of an effect reference when a suite acquisition throws after it was
// obtained; the normal path disposes of it itself and reports the result.
void DisposeEffectQuietly(SuiteHandler& suites, AEGP_EffectRefH effect) {
  // Errors and exceptions from the disposal are dropped, so the exception already in flight is the
  // one that reaches the caller.
  try {
    suites.EffectSuite()->AEGP_DisposeEffect(effect);
  } catch (...) {
  }
}

std::string GammaInfoScript(A_FpShort gamma) {
  const double g = static_cast<double>(gamma);
  // Measures first: a null buffer of size 0 makes snprintf return the length it would write, for
  // example 8 for 2.2f ("2.200000"); the second call writes into a buffer one byte longer, for the
  // terminating null.
  const int length = std::snprintf(nullptr, 0, "%f", g);
  std::string text(static_cast<size_t>(length > 0 ? length : 0), '\0');
  std::snprintf(text.data(), text.size() + 1, "%f", g);

  std::string script = "alert(\"Scene Gamma: ";
  script += text;
  script += "\\n";  // the script language's line break, two characters
  script += g > 1.6 ? "Gamma correction will be applied" : "Gamma correction won't be applied";
  script += "\");";
  return script;
}

PF_Err ShowGammaInfo(PF_InData* in_data) {
  SuiteHandler suites(in_data->pica_basicP);
  // Stays 0 when no profile is found, so with no error but no profile the alert reads "Scene
  // Gamma: 0.000000" and says correction won't be applied.
  A_FpShort gamma = 0.0f;

  AEGP_LayerH layer = nullptr;
  PF_Err err = suites.PFInterfaceSuite()->AEGP_GetEffectLayer(in_data->effect_ref, &layer);
  AEGP_CompH comp = nullptr;
  if (!err) err = suites.LayerSuite()->AEGP_GetLayerParentComp(layer, &comp);

  const PF_ColorSettingsSuite3* color = nullptr;
  AEGP_ColorProfileP profile = nullptr;
  if (!err) {
    color = suites.ColorSettingsSuite();
    err = color->AEGP_GetNewWorkingSpaceColorProfile(0, comp, &profile);
    // Cleared so that the failure path never disposes of a profile the call did not hand out.
    if (err) profile = nullptr;
  }
  if (!err && profile) err = color->AEGP_GetColorProfileApproximateGamma(profile, &gamma);

  // Building the string can throw, and the profile is disposed of before the exception leaves. The
  // script runs only when every lookup succeeded.
  try {
    const std::string script = GammaInfoScript(gamma);
    if (!err) {
      err = suites.UtilitySuite()->AEGP_ExecuteScript(0, script.c_str(), true, nullptr, nullptr);
    }
  } catch (...) {
    if (profile) color->AEGP_DisposeColorProfile(profile);
    throw;
  }

  if (profile) {
    const PF_Err dispose_err = color->AEGP_DisposeColorProfile(profile);
    if (!err) err = dispose_err;
  }
  return err;
}

}  // namespace

// Copies kParamCount definitions, so params must hold that many valid pointers and destination
// that many slots. Always returns 0.
int CopyParamDefs(PF_ParamDef* params[], PF_ParamDef destination[]) {
  for (int i = 0; i < kParamCount; ++i) {
    std::memset(&destination[i], 0, sizeof(PF_ParamDef));
    destination[i] = *params[i];
  }
  return 0;
}

// Opens the parameter's stream on the given effect reference, sets or clears its hidden flag, then
// disposes of the stream. A null stream without an error counts as success with nothing changed. A
// disposal error is returned only when setting the flag succeeded.
PF_Err SetParamHidden(SuiteHandler& suites, PF_ParamIndex index, AEGP_EffectRefH* effect,
                      bool hide) {
  const AEGP_StreamSuite7* streams = suites.StreamSuite();
  AEGP_StreamRefH stream = nullptr;
  PF_Err err = streams->AEGP_GetNewEffectStreamByIndex(0, *effect, index, &stream);
  if (err) return err;
  if (!stream) return PF_Err_NONE;

  try {
    err = suites.DynamicStreamSuite()->AEGP_SetDynamicStreamFlag(stream, AEGP_DynStreamFlag_HIDDEN,
                                                                 false, hide);
  } catch (...) {
    streams->AEGP_DisposeStream(stream);
    throw;
  }
  const PF_Err dispose_err = streams->AEGP_DisposeStream(stream);
  return err ? err : dispose_err;
}

PF_Err UpdateParamsUI(PF_InData* in_data, PF_OutData*, PF_ParamDef* params[], PF_LayerDef*) {
  SuiteHandler suites(in_data->pica_basicP);

  AEGP_EffectRefH effect = nullptr;
  PF_Err err =
      suites.PFInterfaceSuite()->AEGP_GetNewEffectForEffect(0, in_data->effect_ref, &effect);
  // With no reference, every later step is skipped by the err checks and nothing is disposed of;
  // the original error is returned.
  if (err) effect = nullptr;

  const bool auto_gamma = IsOn(params[kParamAutoDetectGamma]);
  try {
    for (PF_ParamIndex index : {kParamLeft, kParamTop, kParamRight, kParamBottom}) {
      if (!err) err = SetParamHidden(suites, index, &effect, true);
    }

    // Local copies, so the edits below never change the host's params array.
    PF_ParamDef defs[kParamCount];
    if (!err) err = CopyParamDefs(params, defs);
    if (!err) {
      PF_ParamDef& gamma = defs[kParamGammaCorrection];
      gamma.param_type = PF_Param_CHECKBOX;
      std::snprintf(gamma.name, sizeof gamma.name, "%s", "Gamma Correction");
      // While Auto Detect Gamma is on, the manual switch is greyed out and collapsed; when it is
      // off, both flags are cleared again.
      if (auto_gamma) {
        gamma.ui_flags |= PF_PUI_DISABLED;
        gamma.flags |= PF_ParamFlag_COLLAPSE_TWIRLY;
      } else {
        gamma.ui_flags &= ~PF_PUI_DISABLED;
        gamma.flags &= ~PF_ParamFlag_COLLAPSE_TWIRLY;
      }
      err = suites.ParamUtilsSuite()->PF_UpdateParamUI(in_data->effect_ref, kParamGammaCorrection,
                                                       &gamma);
    }

    // The Gamma Info button shows only with Auto Detect Gamma on, Glow Iterations only with Auto
    // Iterations off, and Aspect Angle only with Enable Angle on.
    if (!err) err = SetParamHidden(suites, kParamGammaInfo, &effect, !auto_gamma);
    if (!err) {
      err =
          SetParamHidden(suites, kParamGlowIterations, &effect, IsOn(params[kParamAutoIterations]));
    }
    if (!err) {
      err = SetParamHidden(suites, kParamAspectAngle, &effect, !IsOn(params[kParamEnableAngle]));
    }

    // Copied again so the Gamma Correction edits above are not sent along with the angle
    // definition.
    if (!err) err = CopyParamDefs(params, defs);
    if (!err) {
      defs[kParamAspectAngle].param_type = PF_Param_ANGLE;
      err = suites.ParamUtilsSuite()->PF_UpdateParamUI(in_data->effect_ref, kParamAspectAngle,
                                                       &defs[kParamAspectAngle]);
    }

    for (PF_ParamIndex index :
         {kParamSpread, kParamSmoothBlending, kParamStepsGroup, kParamEdgeBehaviour}) {
      if (!err) err = SetParamHidden(suites, index, &effect, true);
    }
  } catch (...) {
    if (effect) DisposeEffectQuietly(suites, effect);
    throw;
  }

  if (effect) {
    const PF_Err dispose_err = suites.EffectSuite()->AEGP_DisposeEffect(effect);
    if (!err) err = dispose_err;
  }
  return err;
}

PF_Err UserChangedParam(PF_InData* in_data, PF_OutData*, PF_ParamDef* params[], PF_LayerDef*,
                        const PF_UserChangedParamExtra* extra) {
  switch (extra->param_index) {
    case kParamAutoDetectGamma: {
      // A hand-set Gamma Correction is switched off whichever way the switch went.
      PF_ParamDef* gamma = params[kParamGammaCorrection];
      if (gamma->u.bd.value == 1) {
        gamma->u.bd.value = 0;
        // The change flag makes the host take the edited value back from params.
        gamma->uu.change_flag = PF_ChangeFlag_CHANGED_VALUE;
      }
      return PF_Err_NONE;
    }
    case kParamGammaInfo: return ShowGammaInfo(in_data);
    default: return PF_Err_NONE;
  }
}
