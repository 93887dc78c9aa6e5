/*
 * A minimal effect entry point for host tests. FakeEntryPoint records every command in
 * control.commands and then dispatches: set-up reports a version and the out flags from control,
 * and parameter set-up declares 14 entries including group starts and ends. UpdateParamsUI hides
 * Angle unless Tint's Enable is on, hides the button unless Auto is on, and disables Manual while
 * Auto is on. UserChangedParam clears Manual when Auto changes and, for the button, runs an alert
 * showing the working gamma. Suites are released when their Suites object goes out of scope, and a
 * thrown PF_Err becomes the return value.
 */
#include "fake_effect.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace fake {

Control control;

namespace {

// Remembers each suite it acquires, so the destructor releases exactly those, also when a later
// Get throws; a suite fetched twice is released twice. A failed acquire throws PF_Err, which
// FakeEntryPoint returns.
struct Suites {
  SPBasicSuite* basic;
  std::vector<std::pair<const char*, A_long>> held;
  ~Suites() {
    for (auto& [name, version] : held) basic->ReleaseSuite(name, version);
  }
  template <class T>
  const T* Get(const char* name, A_long version) {
    const void* suite = nullptr;
    if (basic->AcquireSuite(name, version, &suite) != kSPNoError)
      throw PF_Err(PF_Err_BAD_CALLBACK_PARAM);
    held.emplace_back(name, version);
    return static_cast<const T*>(suite);
  }
};

// Fills the shared def and adds it at the end (index -1); a group end gets no name. The ADD macro
// clears the def after each successful add.
PF_Err Add(PF_InData* in, PF_ParamDef& def, PF_ParamType type, const char* name, A_long id,
           PF_ParamFlags flags = 0) {
  def.param_type = type;
  if (type != PF_Param_GROUP_END) in->utils->ansi.strcpy(def.name, name);
  def.flags = flags;
  def.uu.id = id;
  return PF_ADD_PARAM(in, -1, &def);
}

PF_Err ParamsSetup(PF_InData* in, PF_OutData* out) {
  PF_ParamDef d;
// Returns the first error from an add and zeroes d after each success, so each parameter starts
// from an empty def with only its own union member set.
#define ADD(...)                                    \
  if (PF_Err e = Add(in, d, __VA_ARGS__)) return e; \
  std::memset(&d, 0, sizeof d)
  std::memset(&d, 0, sizeof d);
  d.u.fs_d = {500, 0, 0, 2000, 0, 500, 500, 2, 0, 0, 0.05f, 0, 0};
  ADD(PF_Param_FLOAT_SLIDER, "Radius", 1);
  ADD(PF_Param_GROUP_START, "Mask", 10, PF_ParamFlag_START_COLLAPSED);
  d.u.pd = {1, 2, 1, {"Alpha|Luminance"}};
  ADD(PF_Param_POPUP, "Mode", 11);
  ADD(PF_Param_GROUP_END, "", 12);
  ADD(PF_Param_GROUP_START, "Tint", 20);
  d.u.bd = {0, 0, {""}};
  ADD(PF_Param_CHECKBOX, "Enable", 21);
  d.u.pd = {1, 3, 1, {"Multiply|Overlay|Soft Light"}};
  ADD(PF_Param_POPUP, "Mode", 22);
  d.u.cd = {{255, 255, 0, 0}, {255, 255, 0, 0}};
  ADD(PF_Param_COLOR, "Color", 23);
  ADD(PF_Param_GROUP_END, "", 24);
  d.u.fs_d = {0.25, 0, -100, 100, -1, 1, 0.25f, 2, PF_ValueDisplayFlag_PERCENT, 0, 0.05f, 0, 0};
  ADD(PF_Param_FLOAT_SLIDER, "Amount", 30);
  d.u.bd = {1, 1, {""}};
  ADD(PF_Param_CHECKBOX, "Auto", 40, PF_ParamFlag_SUPERVISE | PF_ParamFlag_CANNOT_TIME_VARY);
  d.u.bd = {0, 0, {"(by hand)"}};
  ADD(PF_Param_CHECKBOX, "Manual", 41);
  d.u.button_d = {0, {"Gamma Info"}};
  ADD(PF_Param_BUTTON, "", 42, PF_ParamFlag_SUPERVISE);
  ADD(PF_Param_ANGLE, "Angle", 50);
#undef ADD
  out->num_params = kCount;
  return PF_Err_NONE;
}

// Sets or clears the hidden flag on the parameter's stream. The stream is disposed even if setting
// the flag failed, and the flag error takes priority over the dispose error.
A_Err SetHidden(Suites& s, AEGP_EffectRefH effect, PF_ParamIndex index, bool hide) {
  auto* streams = s.Get<AEGP_StreamSuite7>(kAEGPStreamSuite, kAEGPStreamSuiteVersion7);
  auto* dynamic =
      s.Get<AEGP_DynamicStreamSuite2>(kAEGPDynamicStreamSuite, kAEGPDynamicStreamSuiteVersion2);
  AEGP_StreamRefH stream = nullptr;
  if (A_Err e = streams->AEGP_GetNewEffectStreamByIndex(0, effect, index, &stream)) return e;
  A_Err err = dynamic->AEGP_SetDynamicStreamFlag(stream, AEGP_DynStreamFlag_HIDDEN, false, hide);
  A_Err disposed = streams->AEGP_DisposeStream(stream);
  return err ? err : disposed;
}

PF_Err UpdateParamsUI(PF_InData* in, PF_ParamDef* params[]) {
  Suites s{in->pica_basicP, {}};
  auto* iface = s.Get<AEGP_PFInterfaceSuite1>(kAEGPPFInterfaceSuite, kAEGPPFInterfaceSuiteVersion1);
  AEGP_EffectRefH effect = nullptr;
  // Each later step runs only if every step before it succeeded. The effect ref is disposed at the
  // end whenever it was obtained, unless control.leakEffectRef is set.
  A_Err err = iface->AEGP_GetNewEffectForEffect(0, in->effect_ref, &effect);
  if (!err) err = SetHidden(s, effect, kAngle, params[kTintEnable]->u.bd.value == 0);
  if (!err) err = SetHidden(s, effect, kInfo, params[kAuto]->u.bd.value == 0);
  if (!err) {
    // Works on a copy of Manual's definition, setting PF_PUI_DISABLED while Auto is on and
    // clearing it otherwise, and hands the copy to PF_UpdateParamUI.
    PF_ParamDef copy = *params[kManual];
    if (params[kAuto]->u.bd.value) copy.ui_flags |= PF_PUI_DISABLED;
    else copy.ui_flags &= ~PF_PUI_DISABLED;
    err = s.Get<PF_ParamUtilsSuite3>(kPFParamUtilsSuite, kPFParamUtilsSuiteVersion3)
              ->PF_UpdateParamUI(in->effect_ref, kManual, &copy);
  }
  if (effect && !control.leakEffectRef) {
    A_Err disposed = s.Get<AEGP_EffectSuite2>(kAEGPEffectSuite, kAEGPEffectSuiteVersion2)
                         ->AEGP_DisposeEffect(effect);
    if (!err) err = disposed;
  }
  return err;
}

PF_Err UserChangedParam(PF_InData* in, PF_ParamDef* params[],
                        const PF_UserChangedParamExtra* extra) {
  // Any change to Auto clears Manual if Manual was on, and flags the changed value so the host
  // takes it.
  if (extra->param_index == kAuto && params[kManual]->u.bd.value == 1) {
    params[kManual]->u.bd.value = 0;
    params[kManual]->uu.change_flag = PF_ChangeFlag_CHANGED_VALUE;
  }
  // Only the button goes on to the gamma alert; every other parameter returns here.
  if (extra->param_index != kInfo) return PF_Err_NONE;
  Suites s{in->pica_basicP, {}};
  AEGP_LayerH layer = nullptr;
  AEGP_CompH comp = nullptr;
  AEGP_ColorProfileP profile = nullptr;
  A_FpShort gamma = 0;
  auto* colors =
      s.Get<PF_ColorSettingsSuite3>(kPFColorSettingsSuite, kPFColorSettingsSuiteVersion3);
  A_Err err = s.Get<AEGP_PFInterfaceSuite1>(kAEGPPFInterfaceSuite, kAEGPPFInterfaceSuiteVersion1)
                  ->AEGP_GetEffectLayer(in->effect_ref, &layer);
  if (!err)
    err = s.Get<AEGP_LayerSuite13>(kAEGPLayerSuite, kAEGPLayerSuiteVersion13)
              ->AEGP_GetLayerParentComp(layer, &comp);
  // Gets the working-space profile of the layer's composition. The profile is disposed whenever it
  // was created, even if reading its gamma failed.
  if (!err) err = colors->AEGP_GetNewWorkingSpaceColorProfile(0, comp, &profile);
  if (!err) err = colors->AEGP_GetColorProfileApproximateGamma(profile, &gamma);
  if (!err) {
    char script[128];
    // The gamma is printed with %f, followed by an escaped newline and an escaped quoted word; the
    // escapes are doubled, once for C and once for the script's string.
    std::snprintf(script, sizeof script, "alert(\"Scene Gamma: %f\\n\\\"quoted\\\"\");",
                  double(gamma));
    err = s.Get<AEGP_UtilitySuite11>(kAEGPUtilitySuite, kAEGPUtilitySuiteVersion11)
              ->AEGP_ExecuteScript(0, script, true, nullptr, nullptr);
  }
  if (profile) {
    A_Err disposed = colors->AEGP_DisposeColorProfile(profile);
    if (!err) err = disposed;
  }
  return err;
}

}  // namespace

extern "C" PF_Err FakeEntryPoint(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data,
                                 PF_ParamDef* params[], PF_LayerDef*, void* extra) {
  // The command is recorded before dispatch, so failing commands are recorded too.
  control.commands.push_back(cmd);
  try {
    switch (cmd) {
      case PF_Cmd_ABOUT: {
        Suites s{in_data->pica_basicP, {}};
        s.Get<PF_ANSICallbacksSuite1>(kPFANSISuite, kPFANSISuiteVersion1)
            ->sprintf(out_data->return_msg, "Fake %s\n", "effect");
        return PF_Err_NONE;
      }
      case PF_Cmd_GLOBAL_SETUP:
        out_data->my_version = PF_VERSION(1, 4, 0, PF_Stage_DEVELOP, 1);
        out_data->out_flags = control.outFlags;
        out_data->out_flags2 = control.outFlags2;
        return PF_Err_NONE;
      case PF_Cmd_PARAMS_SETUP: return ParamsSetup(in_data, out_data);
      case PF_Cmd_UPDATE_PARAMS_UI: return UpdateParamsUI(in_data, params);
      case PF_Cmd_USER_CHANGED_PARAM:
        return UserChangedParam(in_data, params,
                                static_cast<const PF_UserChangedParamExtra*>(extra));
      case PF_Cmd_SMART_PRE_RENDER: {
        auto* pre = static_cast<PF_PreRenderExtra*>(extra);
        // Checks out layer 0 for the requested output area at the current time, reports its rects
        // as this effect's result, and returns the checkout error.
        PF_CheckoutResult result{};
        PF_Err err = pre->cb->checkout_layer(in_data->effect_ref, 0, 0, &pre->input->output_request,
                                             in_data->current_time, in_data->time_step,
                                             in_data->time_scale, &result);
        pre->output->result_rect = result.result_rect;
        pre->output->max_result_rect = result.max_result_rect;
        return err;
      }
      // Any other command, smart render included, returns success without doing anything.
      default: return PF_Err_NONE;
    }
  } catch (PF_Err e) {
    return e;
  }
}

}  // namespace fake
