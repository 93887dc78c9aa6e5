#pragma once

// The effect's process-wide OpenGL state: the one common data with the
// effect's own context, and one render data per render thread.

#include <memory>

#include "ae_effect.h"
#include "gl_base.h"

// Set by global set-up, reset by global set-down; every render thread's
// context shares its objects with this one's.
extern std::shared_ptr<AESDK_OpenGL::AESDK_OpenGL_EffectCommonData> commonData;

PF_Err GlobalSetup(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                   PF_LayerDef* output);
PF_Err GlobalSetdown(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                     PF_LayerDef* output);

// The calling thread's render data, created (not started) on its first call;
// never empty. Keys are handed out in the order threads first ask and are
// kept for the life of the library.
std::shared_ptr<AESDK_OpenGL::AESDK_OpenGL_EffectRenderData> GetRenderDataForThisThread();
