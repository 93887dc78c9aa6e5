// The AEGP suites an effect reaches its layer, composition, streams and itself
// through (PF interface, layer, stream, dynamic stream, effect), the colour
// settings suite, and the utility suite's script runner.

#include "host_impl.h"
#include "script.h"

namespace sorvanel::host {

// Each entry first resolves its host from the object it was given. An unknown object returns
// A_Err_PARAMETER before Enter, so the call is logged against no host. A nonzero Enter result is
// returned unchanged. Output pointers are checked only after Enter, so a call with a null output
// is still logged. Where an unknown profile, stream or effect has no owner, the error is reported
// to the current host instead.
struct Host::Impl::LayerSuites {
  static A_Err GetEffectLayer(PF_ProgPtr ref, AEGP_LayerH* layer) {
    Impl* i = OfEffectRef(ref);
    if (!i) return A_Err_PARAMETER;
    if (A_Err e = i->Enter("AEGP_GetEffectLayer")) return e;
    if (!layer) return A_Err_PARAMETER;
    *layer = i->Layer();
    return A_Err_NONE;
  }
  static A_Err GetNewEffectForEffect(AEGP_PluginID plugin, PF_ProgPtr ref,
                                     AEGP_EffectRefH* effect) {
    Impl* i = OfEffectRef(ref);
    if (!i) return A_Err_PARAMETER;
    if (A_Err e = i->Enter("AEGP_GetNewEffectForEffect", i->Args({plugin}))) return e;
    if (!effect) return A_Err_PARAMETER;
    // The record is owned by the host's effects map, keyed by its own address. That address
    // becomes the opaque handle OfEffect looks up later. Each call makes a new record, so two
    // calls give two distinct handles.
    auto rec = std::make_unique<EffectRec>();
    *effect = reinterpret_cast<AEGP_EffectRefH>(rec.get());
    i->effects.emplace(rec.get(), std::move(rec));
    return A_Err_NONE;
  }
  static A_Err GetLayerFlags(AEGP_LayerH layer, AEGP_LayerFlags* flags) {
    Impl* i = OfLayer(layer);
    if (!i) return A_Err_PARAMETER;
    if (A_Err e = i->Enter("AEGP_GetLayerFlags")) return e;
    if (!flags) return A_Err_PARAMETER;
    *flags = i->host->layer_.flags;
    return A_Err_NONE;
  }
  static A_Err GetLayerParentComp(AEGP_LayerH layer, AEGP_CompH* comp) {
    Impl* i = OfLayer(layer);
    if (!i) return A_Err_PARAMETER;
    if (A_Err e = i->Enter("AEGP_GetLayerParentComp")) return e;
    if (!comp) return A_Err_PARAMETER;
    *comp = i->Comp();
    return A_Err_NONE;
  }
  static A_Err NewWorkingSpaceProfile(AEGP_PluginID plugin, AEGP_CompH comp,
                                      AEGP_ColorProfileP* profile) {
    Impl* i = OfComp(comp);
    if (!i) return A_Err_PARAMETER;
    if (A_Err e = i->Enter("AEGP_GetNewWorkingSpaceColorProfile", i->Args({plugin}))) return e;
    if (!profile) return A_Err_PARAMETER;
    auto rec = std::make_unique<ProfileRec>();
    // The gamma is copied when the profile is made, so later changes to working_gamma_ do not
    // reach profiles already handed out.
    rec->gamma = i->host->working_gamma_;
    *profile = reinterpret_cast<AEGP_ColorProfileP>(rec.get());
    i->profiles.emplace(rec.get(), std::move(rec));
    return A_Err_NONE;
  }
  static A_Err ApproximateGamma(AEGP_ConstColorProfileP profile, A_FpShort* gamma) {
    Impl* i = OfProfile(profile);
    if (!i) {
      if (Impl* c = CurrentImpl())
        c->ProtocolError("AEGP_GetColorProfileApproximateGamma of an unknown profile");
      return A_Err_PARAMETER;
    }
    if (A_Err e = i->Enter("AEGP_GetColorProfileApproximateGamma")) return e;
    if (!gamma) return A_Err_PARAMETER;
    *gamma = reinterpret_cast<const ProfileRec*>(profile)->gamma;
    return A_Err_NONE;
  }
  static A_Err DisposeProfile(AEGP_ColorProfileP profile) {
    Impl* i = OfProfile(profile);
    if (!i) {
      if (Impl* c = CurrentImpl())
        c->ProtocolError("AEGP_DisposeColorProfile of an unknown profile");
      return A_Err_PARAMETER;
    }
    if (A_Err e = i->Enter("AEGP_DisposeColorProfile")) return e;
    // Erasing destroys the record through its owning map entry, after which no lookup recognises
    // the handle.
    i->profiles.erase(reinterpret_cast<ProfileRec*>(profile));
    return A_Err_NONE;
  }
  static A_Err NewEffectStream(AEGP_PluginID plugin, AEGP_EffectRefH effect, PF_ParamIndex index,
                               AEGP_StreamRefH* stream) {
    Impl* i = OfEffect(effect);
    if (!i) {
      if (Impl* c = CurrentImpl())
        c->ProtocolError("AEGP_GetNewEffectStreamByIndex with an unknown effect");
      return A_Err_PARAMETER;
    }
    if (A_Err e = i->Enter("AEGP_GetNewEffectStreamByIndex", i->Args({plugin, index}))) return e;
    // The index is validated after Enter, so an invalid index is still logged with its arguments.
    if (!stream || !i->ValidIndex(index)) return A_Err_PARAMETER;
    auto rec = std::make_unique<StreamRec>();
    // The stream keeps a raw pointer to its effect; DisposeEffect scans for it.
    rec->effect = reinterpret_cast<EffectRec*>(effect);
    rec->index = index;
    *stream = reinterpret_cast<AEGP_StreamRefH>(rec.get());
    i->streams.emplace(rec.get(), std::move(rec));
    return A_Err_NONE;
  }
  static A_Err DisposeStream(AEGP_StreamRefH stream) {
    Impl* i = OfStream(stream);
    if (!i) {
      if (Impl* c = CurrentImpl()) c->ProtocolError("AEGP_DisposeStream of an unknown stream");
      return A_Err_PARAMETER;
    }
    if (A_Err e = i->Enter("AEGP_DisposeStream")) return e;
    i->streams.erase(reinterpret_cast<StreamRec*>(stream));
    return A_Err_NONE;
  }
  static A_Err SetDynamicStreamFlag(AEGP_StreamRefH stream, AEGP_DynStreamFlags flag,
                                    A_Boolean undoable, A_Boolean set) {
    Impl* i = OfStream(stream);
    if (!i) {
      if (Impl* c = CurrentImpl())
        c->ProtocolError("AEGP_SetDynamicStreamFlag of an unknown stream");
      return A_Err_PARAMETER;
    }
    // The record is read before Enter so its index can be logged; OfStream has already found it
    // among this host's streams.
    const auto* rec = reinterpret_cast<StreamRec*>(stream);
    if (A_Err e = i->Enter("AEGP_SetDynamicStreamFlag", i->Args({rec->index, flag, undoable, set})))
      return e;
    // Only these three flags are accepted; any other is refused after the call has been logged.
    if (flag != AEGP_DynStreamFlag_ACTIVE_EYEBALL && flag != AEGP_DynStreamFlag_HIDDEN &&
        flag != AEGP_DynStreamFlag_DISABLED)
      return A_Err_PARAMETER;
    // The index was checked by ValidIndex when the stream was made.
    HostParam& p = i->host->params_[size_t(rec->index)];
    // Sets or clears just the given bit. With dynamicFlags equal to HIDDEN, clearing HIDDEN leaves
    // 0 and hidden becomes false.
    p.dynamicFlags = set ? (p.dynamicFlags | flag) : (p.dynamicFlags & ~flag);
    p.hidden = (p.dynamicFlags & AEGP_DynStreamFlag_HIDDEN) != 0;
    // The declared PF_PUI_DISABLED flag and the dynamic flag are OR-ed, so clearing the dynamic
    // flag does not enable a parameter declared disabled.
    p.disabled =
        (p.def.ui_flags & PF_PUI_DISABLED) || (p.dynamicFlags & AEGP_DynStreamFlag_DISABLED);
    return A_Err_NONE;
  }
  static A_Err DisposeEffect(AEGP_EffectRefH effect) {
    Impl* i = OfEffect(effect);
    if (!i) {
      if (Impl* c = CurrentImpl()) c->ProtocolError("AEGP_DisposeEffect of an unknown effect");
      return A_Err_PARAMETER;
    }
    if (A_Err e = i->Enter("AEGP_DisposeEffect")) return e;
    auto* rec = reinterpret_cast<EffectRec*>(effect);
    // The dispose goes ahead even when a stream of the effect is still held. The loop stops at the
    // first such stream, so only one error is reported.
    for (const auto& [stream, owned] : i->streams)
      if (stream->effect == rec) {
        i->ProtocolError("effect disposed while a stream of it (index " +
                         std::to_string(stream->index) + ") is still held");
        break;
      }
    i->effects.erase(rec);
    return A_Err_NONE;
  }
};

A_Err Host::Impl::ExecuteScript(AEGP_PluginID plugin, const A_char* script,
                                A_Boolean platformEncoding, AEGP_MemHandle* result,
                                AEGP_MemHandle* error) {
  if (A_Err e = Enter("AEGP_ExecuteScript",
                      Args({plugin, platformEncoding, result != nullptr, error != nullptr})))
    return e;
  // The outputs are cleared before the script is checked, so a caller never reads a stale handle
  // on any failure path.
  if (result) *result = nullptr;
  if (error) *error = nullptr;
  if (!script) return A_Err_PARAMETER;
  // Every non-null script is recorded before parsing, refused ones included.
  host->scripts_.emplace_back(script);
  auto message = ParseAlertScript(script);
  if (!message) {
    // A refused script only warns and returns A_Err_PARAMETER; no alert is recorded for it.
    host->Warn("refused to run a script that is not alert(\"...\"): " + std::string(script));
    return A_Err_PARAMETER;
  }
  host->alerts_.push_back(*message);
  return A_Err_NONE;
}

// Only the utility suite's script runner comes from the slot table, since it gets no effect
// reference to find its host by. The other entries are fixed functions shared by all hosts.
void Host::Impl::InstallLayerSuites(const SlotTable& bound) {
  pfInterfaceSuite = {&LayerSuites::GetEffectLayer, &LayerSuites::GetNewEffectForEffect};
  layerSuite = {&LayerSuites::GetLayerFlags, &LayerSuites::GetLayerParentComp};
  colorSettingsSuite = {&LayerSuites::NewWorkingSpaceProfile, &LayerSuites::ApproximateGamma,
                        &LayerSuites::DisposeProfile};
  streamSuite = {&LayerSuites::NewEffectStream, &LayerSuites::DisposeStream};
  dynamicStreamSuite = {&LayerSuites::SetDynamicStreamFlag};
  effectSuite = {&LayerSuites::DisposeEffect};
  utilitySuite = {bound.executeScript};
  host->AddSuite(kAEGPPFInterfaceSuite, kAEGPPFInterfaceSuiteVersion1, &pfInterfaceSuite);
  host->AddSuite(kAEGPLayerSuite, kAEGPLayerSuiteVersion13, &layerSuite);
  host->AddSuite(kPFColorSettingsSuite, kPFColorSettingsSuiteVersion3, &colorSettingsSuite);
  host->AddSuite(kAEGPStreamSuite, kAEGPStreamSuiteVersion7, &streamSuite);
  host->AddSuite(kAEGPDynamicStreamSuite, kAEGPDynamicStreamSuiteVersion2, &dynamicStreamSuite);
  host->AddSuite(kAEGPEffectSuite, kAEGPEffectSuiteVersion2, &effectSuite);
  host->AddSuite(kAEGPUtilitySuite, kAEGPUtilitySuiteVersion11, &utilitySuite);
}

}  // namespace sorvanel::host
