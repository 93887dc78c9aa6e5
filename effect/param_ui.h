#pragma once

// The effect shapes its own parameter panel: it hides what the render does not
// use, shows and hides controls that depend on a switch, greys out Gamma
// Correction while Auto Detect Gamma is on, and answers the Gamma Info button.

#include "ae_suites.h"

class SuiteHandler;

PF_Err UpdateParamsUI(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                      PF_LayerDef* output);
PF_Err UserChangedParam(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                        PF_LayerDef* output, const PF_UserChangedParamExtra* extra);
PF_Err SetParamHidden(SuiteHandler& suites, PF_ParamIndex index, AEGP_EffectRefH* effect,
                      bool hide);
int CopyParamDefs(PF_ParamDef* params[], PF_ParamDef destination[]);
