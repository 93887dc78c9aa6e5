#include "sorvanel.h"

#include <cstring>

#include "param_ui.h"
#include "params.h"
#include "suite_handler.h"

const char* const kAboutText = "Sorvanel v1.4\nSimulates a physically accurate glow.\n";

namespace {

using CommandHandler = PF_Err (*)(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                                  PF_LayerDef* output, void* extra);

struct Command {
  PF_Cmd cmd;
  CommandHandler run;
};

// Commands the effect answers; every other selector succeeds without work.
constexpr Command kCommands[] = {
    {PF_Cmd_ABOUT,
     [](PF_InData* in, PF_OutData* out, PF_ParamDef** params, PF_LayerDef* output, void*) {
       return About(in, out, params, output);
     }},
    {PF_Cmd_PARAMS_SETUP,
     [](PF_InData* in, PF_OutData* out, PF_ParamDef** params, PF_LayerDef* output, void*) {
       return ParamsSetup(in, out, params, output);
     }},
    {PF_Cmd_USER_CHANGED_PARAM,
     [](PF_InData* in, PF_OutData* out, PF_ParamDef** params, PF_LayerDef* output, void* extra) {
       return UserChangedParam(in, out, params, output,
                               static_cast<const PF_UserChangedParamExtra*>(extra));
     }},
    {PF_Cmd_UPDATE_PARAMS_UI,
     [](PF_InData* in, PF_OutData* out, PF_ParamDef** params, PF_LayerDef* output, void*) {
       return UpdateParamsUI(in, out, params, output);
     }},
    {PF_Cmd_SMART_PRE_RENDER,
     [](PF_InData* in, PF_OutData*, PF_ParamDef**, PF_LayerDef*, void* extra) {
       return SmartPreRender(in, static_cast<PF_PreRenderExtra*>(extra));
     }},
};

bool IsEmpty(const PF_LRect& r) { return r.left >= r.right || r.top >= r.bottom; }

}  // namespace

extern "C" __attribute__((visibility("default"))) PF_Err EntryPointFunc(
    PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
    PF_LayerDef* output, void* extra) {
  for (const Command& command : kCommands) {
    if (command.cmd == cmd) {
      return RunGuarded([&] { return command.run(in_data, out_data, params, output, extra); });
    }
  }
  return PF_Err_NONE;
}

PF_Err About(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* /*params*/[],
             PF_LayerDef* /*output*/) {
  if (in_data->appl_id == PF_APPL_ID_PREMIERE) return PF_Err_NONE;
  SuiteHandler suites(in_data->pica_basicP);
  suites.ANSISuite()->sprintf(out_data->return_msg, kAboutText);
  return PF_Err_NONE;
}

void UnionLRect(const PF_LRect& src, PF_LRect& dst) {
  if (IsEmpty(dst)) {
    dst = src;
  } else if (!IsEmpty(src)) {
    if (src.left < dst.left) dst.left = src.left;
    if (src.top < dst.top) dst.top = src.top;
    if (src.right > dst.right) dst.right = src.right;
    if (src.bottom > dst.bottom) dst.bottom = src.bottom;
  }
}

PF_Err SmartPreRender(PF_InData* in_data, PF_PreRenderExtra* extra) {
  SuiteHandler suites(in_data->pica_basicP);

  PF_RenderRequest request = extra->input->output_request;
  PF_CheckoutResult in_result;
  std::memset(&in_result, 0, sizeof in_result);
  AEGP_LayerH layer = nullptr;
  AEGP_LayerFlags layer_flags = AEGP_LayerFlag_NONE;

  PF_Err err = extra->cb->checkout_layer(in_data->effect_ref, kParamInput, 0, &request,
                                         in_data->current_time, in_data->time_step,
                                         in_data->time_scale, &in_result);
  if (!err) err = suites.PFInterfaceSuite()->AEGP_GetEffectLayer(in_data->effect_ref, &layer);
  if (!err) err = suites.LayerSuite()->AEGP_GetLayerFlags(layer, &layer_flags);

  const bool input_empty = IsEmpty(in_result.result_rect);
  PF_PreRenderOutput* out = extra->output;
  UnionLRect(in_result.result_rect, out->result_rect);
  UnionLRect(in_result.max_result_rect, out->max_result_rect);

  // An adjustment or collapsed layer covers everything beneath it, so it
  // produces the whole request wherever its input has anything at all.
  if ((layer_flags & (AEGP_LayerFlag_ADJUSTMENT_LAYER | AEGP_LayerFlag_COLLAPSE)) && !input_empty) {
    UnionLRect(request.rect, out->result_rect);
    UnionLRect(request.rect, out->max_result_rect);
    out->flags = PF_RenderOutputFlag_RETURNS_EXTRA_PIXELS;
  }
  return err;
}
