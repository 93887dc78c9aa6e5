#pragma once

// The effect's entry point, its command boundary and the handlers of this file.

#include <exception>

#include "ae_effect.h"

extern "C" __attribute__((visibility("default"))) PF_Err EntryPointFunc(
    PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
    PF_LayerDef* output, void* extra);

// The about text; written into return_msg for every host but Premiere Pro.
extern const char* const kAboutText;

PF_Err About(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[], PF_LayerDef* output);

// Asks the input for exactly the requested area and reports the input's area
// as the output's; adjustment and collapsed layers claim the whole request.
PF_Err SmartPreRender(PF_InData* in_data, PF_PreRenderExtra* extra);

// Unites `src` into `dst`; an empty destination becomes a copy of the source.
void UnionLRect(const PF_LRect& src, PF_LRect& dst);

// The command boundary: runs `handler` and turns what it throws into the
// host's result, a thrown PF_Err as itself and anything else as 512. The
// handler's stack objects are gone by the time the result is returned.
template <class Handler>
PF_Err RunGuarded(Handler&& handler) noexcept {
  try {
    return handler();
  } catch (PF_Err err) {
    return err;
  } catch (...) {
    return PF_Err_INTERNAL_STRUCT_DAMAGED;
  }
}
