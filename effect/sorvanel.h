#pragma once

// The effect's entry point, its command boundary and the handlers of this file.

#include <exception>

#include <glbinding/gl/types.h>

#include "ae_suites.h"

class SuiteHandler;
struct RenderSettings;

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

// Renders one frame: checks out the parameters, the input and the output,
// settles the cases that need no graphics work, masks the input when a mask
// layer is chosen, draws the glow and composites the unmasked input over it.
PF_Err SmartRender(PF_InData* in_data, PF_OutData* out_data, PF_SmartRenderExtra* extra);

// The graphics half of a render: brings up this thread's context and render
// resources, uploads `source`, draws the glow-input pass, every level's two
// blurs and the post-process pass (or only the glow input with View "Glow
// Input"), and reads the result back into `output`. Throws on failure.
void RenderGlowPasses(PF_InData* in_data, SuiteHandler& suites, const RenderSettings& settings,
                      PF_LayerDef* source, PF_LayerDef* output, PF_PixelFormat format);

// Makes the bound target ready to draw into: viewport, cleared to opaque black.
void SetViewportAndClear(A_long width, A_long height);
// Gives a blur program the values of one level; throws std::out_of_range for
// an index outside the level table.
void SetBlurUniforms(const gl::GLuint& program, int levelIndex, const RenderSettings& settings);
void SetPostUniforms(gl::GLuint program, const RenderSettings& settings);
