/*
 * Every suite function is a capture-free lambda in a static table, so it reaches the live instance
 * through the static current_ pointer that the constructor sets and the destructor clears.
 * AcquireSuite hands out a table only when both the name and the version match exactly. Most
 * functions first pass through Count, which tallies the call under a name and returns an injected
 * error when a Fail entry matches, and only then check their arguments. Effect, stream and profile
 * handles are heap ints kept in sets: creation inserts one, and Dispose erases and deletes it. A
 * test reads log, hidden, updated, scripts and the counters after the effect has run, and builds
 * the effect's parameter array with DefaultParams.
 */
#pragma once

// A small stand-in for the host, for the settings and panel tests: it serves
// only the suites those two call, fails chosen calls, records what the effect
// asked for, and counts the objects it hands out so a test can see any that
// were never disposed of. One instance at a time.

#include <array>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ae_suites.h"
#include "params.h"

class FakeHost {
 public:
  // Makes this the instance that every static suite function reaches, and wires the basic suite
  // into in_data so the effect can acquire suites from it; effect_ref points at a member, which
  // gives a non-null reference that no fake function reads.
  FakeHost() {
    current_ = this;
    basic_.AcquireSuite = &AcquireSuite;
    basic_.ReleaseSuite = &ReleaseSuite;
    // Suite names are compared by content, not by pointer.
    basic_.IsEqual = [](const char* a, const char* b) -> A_Boolean { return std::strcmp(a, b) == 0; };
    in_data.pica_basicP = &basic_;
    in_data.effect_ref = reinterpret_cast<PF_ProgPtr>(&effect_ref_token_);
    in_data.downsample_x = {1, 1};
    in_data.downsample_y = {1, 1};
  }
  ~FakeHost() { current_ = nullptr; }
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  // The nth call (1-based; 0 every call) of the named operation returns `code`.
  void Fail(const std::string& op, A_Err code, int nth = 0) { failures_[op] = {nth, code}; }
  // A removed suite is refused before the table lookup, whatever version is asked for.
  void RemoveSuite(const std::string& name) { missing_suites_.insert(name); }

  // A call counts even when it returns an injected error or is rejected for bad arguments, because
  // Count runs before those checks (unknown streams given to the dynamic-stream call are the
  // exception).
  int Calls(const std::string& op) const {
    auto it = calls_.find(op);
    return it == calls_.end() ? 0 : it->second;
  }
  // Objects created and not yet disposed of; a nonzero value after the effect ran means the effect
  // kept a handle.
  int LiveObjects() const {
    return static_cast<int>(effects_.size() + streams_.size() + profiles_.size());
  }
  // Stays true after the suite is released.
  bool Acquired(const std::string& suite) const { return ever_acquired_.count(suite) > 0; }

  PF_InData in_data{};
  A_FpShort gamma = 2.2f;               // the composition's working-space gamma
  PF_PixelFloat tint_color{1, 1, 0, 0};  // what the colour suite reports
  // Goes up on each successful acquisition and down on each release, whatever name the release
  // gives, so zero means the two balanced in number only.
  int live_suites = 0;
  int bad_disposals = 0;                // unknown or already disposed objects
  std::vector<std::string> log;         // "hide 57 1", "update 18", "dispose effect", ...
  // Latest HIDDEN state per parameter index, written only by calls that passed every check.
  std::map<PF_ParamIndex, bool> hidden;
  // A copy of the definition passed to each successful UpdateParamUI call, the last one per index.
  std::map<PF_ParamIndex, PF_ParamDef> updated;
  // Scripts stored only when the call passed its checks.
  std::vector<std::string> scripts;

 private:
  // One entry per operation name, so a second Fail for the same name replaces the first.
  struct Failure {
    int nth;
    A_Err code;
  };

  // Needs a live instance: the pointer is null before the first construction and after each
  // destruction.
  static FakeHost& Host() { return *current_; }

  // The count is raised before the lookup, so calls are numbered from 1. For example, after
  // Fail("x", 5, 2) the first call returns NONE, the second returns 5 and the third NONE again,
  // while nth 0 fails every call.
  A_Err Count(const std::string& op) {
    const int n = ++calls_[op];
    auto it = failures_.find(op);
    if (it != failures_.end() && (it->second.nth == 0 || it->second.nth == n)) return it->second.code;
    return A_Err_NONE;
  }

  // Counted and logged under "dispose " plus `what`, so a test fails a disposal with a name such
  // as "dispose stream". The object is erased and deleted even when an injected error is returned,
  // so a failed disposal leaves nothing live. An unknown or repeated handle raises bad_disposals
  // and returns the injected error if there is one, otherwise PARAMETER.
  static A_Err Dispose(std::set<void*>& live, void* object, const char* what) {
    FakeHost& h = Host();
    const A_Err err = h.Count(std::string("dispose ") + what);
    h.log.push_back(std::string("dispose ") + what);
    if (live.erase(object) == 0) {
      ++h.bad_disposals;
      return err ? err : A_Err_PARAMETER;
    }
    // Every handle was made with new int, so it is deleted as one.
    delete static_cast<int*>(object);
    return err;
  }

  static SPErr AcquireSuite(const char* name, A_long version, const void** suite);
  // Name and version are ignored, so a release of a suite that was never acquired still lowers the
  // count.
  static SPErr ReleaseSuite(const char*, A_long) {
    --Host().live_suites;
    return kSPNoError;
  }

  inline static FakeHost* current_ = nullptr;
  int effect_ref_token_ = 0;
  SPBasicSuite basic_{};
  std::map<std::string, Failure> failures_;
  std::set<std::string> missing_suites_;
  std::map<std::string, int> calls_;
  std::set<std::string> ever_acquired_;
  std::set<void*> effects_, streams_, profiles_;
  // Static so the capture-free lambdas can compare addresses: the layer from GetEffectLayer is the
  // only one GetLayerParentComp accepts, and the comp it returns is the only one the profile call
  // accepts.
  inline static int layer_token_ = 0, comp_token_ = 0;

  inline static const PF_ColorParamSuite1 kColorParam{
      [](PF_ProgPtr, const PF_ParamDef*, PF_PixelFloat* color) -> PF_Err {
        // Writes the colour even when failing, so a test sees what follows a failure.
        *color = Host().tint_color;
        return Host().Count("PF_GetFloatingPointColorFromColorDef");
      }};
  // The log entry is pushed before Count, so a failing update still shows in the log, while the
  // definition is kept only on success.
  inline static const PF_ParamUtilsSuite3 kParamUtils{
      [](PF_ProgPtr, PF_ParamIndex index, const PF_ParamDef* def) -> PF_Err {
        FakeHost& h = Host();
        h.log.push_back("update " + std::to_string(index));
        const A_Err err = h.Count("PF_UpdateParamUI");
        if (!err) h.updated[index] = *def;
        return err;
      }};
  inline static const PF_ColorSettingsSuite3 kColorSettings{
      [](AEGP_PluginID id, AEGP_CompH comp, AEGP_ColorProfileP* profile) -> A_Err {
        FakeHost& h = Host();
        // Requires plug-in ID 0 and the comp handed out by GetLayerParentComp; each profile is a
        // new live object that the effect must dispose of.
        const A_Err err = h.Count("AEGP_GetNewWorkingSpaceColorProfile");
        if (err) return err;
        if (id != 0 || comp != reinterpret_cast<AEGP_CompH>(&comp_token_)) return A_Err_PARAMETER;
        void* object = new int(0);
        h.profiles_.insert(object);
        *profile = static_cast<AEGP_ColorProfileP>(object);
        return A_Err_NONE;
      },
      [](AEGP_ConstColorProfileP profile, A_FpShort* gamma) -> A_Err {
        FakeHost& h = Host();
        const A_Err err = h.Count("AEGP_GetColorProfileApproximateGamma");
        if (err) return err;
        // Gamma is answered only for a profile that is still live, and the reply is the gamma
        // field.
        if (!h.profiles_.count(const_cast<AEGP_ColorProfile*>(profile))) return A_Err_PARAMETER;
        *gamma = h.gamma;
        return A_Err_NONE;
      },
      [](AEGP_ColorProfileP profile) -> A_Err {
        return Dispose(Host().profiles_, profile, "profile");
      }};
  inline static const AEGP_PFInterfaceSuite1 kPFInterface{
      [](PF_ProgPtr, AEGP_LayerH* layer) -> A_Err {
        // The effect reference is not checked, so the same layer token comes back for any.
        const A_Err err = Host().Count("AEGP_GetEffectLayer");
        if (!err) *layer = reinterpret_cast<AEGP_LayerH>(&layer_token_);
        return err;
      },
      [](AEGP_PluginID id, PF_ProgPtr, AEGP_EffectRefH* effect) -> A_Err {
        FakeHost& h = Host();
        const A_Err err = h.Count("AEGP_GetNewEffectForEffect");
        if (err) return err;
        if (id != 0) return A_Err_PARAMETER;
        void* object = new int(0);
        h.effects_.insert(object);
        *effect = static_cast<AEGP_EffectRefH>(object);
        return A_Err_NONE;
      }};
  inline static const AEGP_LayerSuite13 kLayer{
      [](AEGP_LayerH, AEGP_LayerFlags* flags) -> A_Err {
        *flags = AEGP_LayerFlag_NONE;
        // NONE is written before counting, so a failing call still leaves the flags set.
        return Host().Count("AEGP_GetLayerFlags");
      },
      [](AEGP_LayerH layer, AEGP_CompH* comp) -> A_Err {
        const A_Err err = Host().Count("AEGP_GetLayerParentComp");
        if (err) return err;
        if (layer != reinterpret_cast<AEGP_LayerH>(&layer_token_)) return A_Err_PARAMETER;
        *comp = reinterpret_cast<AEGP_CompH>(&comp_token_);
        return A_Err_NONE;
      }};
  inline static const AEGP_StreamSuite7 kStream{
      [](AEGP_PluginID id, AEGP_EffectRefH effect, PF_ParamIndex index,
         AEGP_StreamRefH* stream) -> A_Err {
        FakeHost& h = Host();
        const A_Err err = h.Count("AEGP_GetNewEffectStreamByIndex");
        if (err) return err;
        // The effect handle must be one that is still live, as well as plug-in ID 0.
        if (id != 0 || !h.effects_.count(effect)) return A_Err_PARAMETER;
        // The int stores the parameter index, which SetDynamicStreamFlag later reads back for its
        // log entry and the hidden map.
        void* object = new int(index);
        h.streams_.insert(object);
        *stream = static_cast<AEGP_StreamRefH>(object);
        return A_Err_NONE;
      },
      [](AEGP_StreamRefH stream) -> A_Err { return Dispose(Host().streams_, stream, "stream"); }};
  inline static const AEGP_DynamicStreamSuite2 kDynamicStream{
      [](AEGP_StreamRefH stream, AEGP_DynStreamFlags flag, A_Boolean undoable,
         A_Boolean set) -> A_Err {
        FakeHost& h = Host();
        // An unknown stream is turned away before logging or counting, so it shows in neither log
        // nor Calls.
        if (!h.streams_.count(stream)) return A_Err_PARAMETER;
        const PF_ParamIndex index = *reinterpret_cast<int*>(stream);
        // Logged before Count, so a failed call or one with a wrong flag or undoable set still
        // appears as "hide INDEX SET" but changes nothing in hidden.
        h.log.push_back("hide " + std::to_string(index) + " " + std::to_string(set));
        const A_Err err = h.Count("AEGP_SetDynamicStreamFlag");
        if (err) return err;
        if (flag != AEGP_DynStreamFlag_HIDDEN || undoable) return A_Err_PARAMETER;
        h.hidden[index] = set != 0;
        return A_Err_NONE;
      }};
  inline static const AEGP_EffectSuite2 kEffect{
      [](AEGP_EffectRefH effect) -> A_Err { return Dispose(Host().effects_, effect, "effect"); }};
  inline static const AEGP_UtilitySuite11 kUtility{
      [](AEGP_PluginID id, const A_char* script, const A_Boolean platform_encoding,
         AEGP_MemHandle* result, AEGP_MemHandle* error) -> A_Err {
        FakeHost& h = Host();
        const A_Err err = h.Count("AEGP_ExecuteScript");
        if (err) return err;
        // Any result or error handle, platform_encoding false or a nonzero ID is rejected, and the
        // script is copied only after these checks.
        if (id != 0 || !platform_encoding || result || error) return A_Err_PARAMETER;
        h.scripts.push_back(script);
        return A_Err_NONE;
      }};
};

inline SPErr FakeHost::AcquireSuite(const char* name, A_long version, const void** suite) {
  FakeHost& h = Host();
  const std::string n = name;
  // Refusal takes precedence over the version match. On success the static table is shared by all
  // instances, live_suites goes up and the name is recorded for Acquired.
  if (h.missing_suites_.count(n)) return kSPSuiteNotFoundError;
  const void* table = nullptr;
  if (n == kPFColorParamSuite && version == kPFColorParamSuiteVersion1) table = &kColorParam;
  if (n == kPFParamUtilsSuite && version == kPFParamUtilsSuiteVersion3) table = &kParamUtils;
  if (n == kPFColorSettingsSuite && version == kPFColorSettingsSuiteVersion3) table = &kColorSettings;
  if (n == kAEGPPFInterfaceSuite && version == kAEGPPFInterfaceSuiteVersion1) table = &kPFInterface;
  if (n == kAEGPLayerSuite && version == kAEGPLayerSuiteVersion13) table = &kLayer;
  if (n == kAEGPStreamSuite && version == kAEGPStreamSuiteVersion7) table = &kStream;
  if (n == kAEGPDynamicStreamSuite && version == kAEGPDynamicStreamSuiteVersion2) table = &kDynamicStream;
  if (n == kAEGPEffectSuite && version == kAEGPEffectSuiteVersion2) table = &kEffect;
  if (n == kAEGPUtilitySuite && version == kAEGPUtilitySuiteVersion11) table = &kUtility;
  if (!table) return kSPSuiteNotFoundError;
  ++h.live_suites;
  h.ever_acquired_.insert(n);
  *suite = table;
  return kSPNoError;
}

// The effect's parameters at their defaults, as the host hands them back
// after parameter set-up (only the fields the effect reads later).
inline std::array<PF_ParamDef, kParamCount> DefaultParams() {
  // Value-initialised, so every field not set below is zero.
  std::array<PF_ParamDef, kParamCount> p{};
  // Each helper sets the type and the union member the effect reads for that type.
  auto slider = [&p](int i, double v) {
    p[i].param_type = PF_Param_FLOAT_SLIDER;
    p[i].u.fs_d.value = v;
  };
  auto popup = [&p](int i, A_long v) {
    p[i].param_type = PF_Param_POPUP;
    p[i].u.pd.value = v;
  };
  auto checkbox = [&p](int i, A_long v) {
    p[i].param_type = PF_Param_CHECKBOX;
    p[i].u.bd.value = v;
  };
  // Layer parameters carry only their type.
  p[kParamInput].param_type = PF_Param_LAYER;
  p[kParamMaskLayer].param_type = PF_Param_LAYER;
  slider(kParamRadius, 500);
  slider(kParamExposure, 1);
  slider(kParamThreshold, 0);
  slider(kParamThresholdSmooth, 0);
  popup(kParamMaskMode, kMaskAlpha);
  checkbox(kParamMaskInvert, 0);
  popup(kParamBlendMode, kBlendScreen);
  checkbox(kParamSmoothBlending, 0);
  slider(kParamSpread, 33);
  checkbox(kParamAutoDetectGamma, 1);
  checkbox(kParamGammaCorrection, 0);
  p[kParamGammaInfo].param_type = PF_Param_BUTTON;
  slider(kParamAspectRatio, 1);
  checkbox(kParamEnableAngle, 0);
  // The angle has type only, so its value is zero degrees.
  p[kParamAspectAngle].param_type = PF_Param_ANGLE;
  checkbox(kParamChromaticEnable, 0);
  popup(kParamChromaticChannels, kChannelsRedBlue);
  slider(kParamChromaticAmount, 0.25);
  checkbox(kParamTintEnable, 0);
  p[kParamTintColor].param_type = PF_Param_COLOR;
  // In alpha, red, green, blue order: the 8-bit match of the tint_color default {1, 1, 0, 0}.
  p[kParamTintColor].u.cd.value = {255, 255, 0, 0};
  popup(kParamTintMode, kTintMultiply);
  slider(kParamTintMix, 100);
  checkbox(kParamFixedSteps, 0);
  slider(kParamNumberOfSteps, 1);
  slider(kParamDownsample, 80);
  slider(kParamStepsMultiplier, 1);
  checkbox(kParamAutoIterations, 1);
  slider(kParamGlowIterations, 6);
  checkbox(kParamDitherEnable, 1);
  checkbox(kParamDitherMonochromatic, 0);
  slider(kParamDitherAmount, 50);
  popup(kParamView, kViewFinalRender);
  slider(kParamSourceOpacity, 100);
  checkbox(kParamUnmult, 1);
  popup(kParamEdgeBehaviour, 2);
  for (int i : {kParamLeft, kParamTop, kParamRight, kParamBottom}) slider(i, 0);
  // Only the type is set for each group boundary, so the order of these lists has no effect.
  for (int i : {kParamInputGroup, kParamMaskGroup, kParamStyleGroup, kParamGammaGroup,
                kParamAspectGroup, kParamChromaticGroup, kParamTintGroup, kParamStepsGroup,
                kParamQualityGroup, kParamDitherGroup}) {
    p[i].param_type = PF_Param_GROUP_START;
  }
  for (int i : {kParamMaskGroupEnd, kParamInputGroupEnd, kParamGammaGroupEnd, kParamAspectGroupEnd,
                kParamChromaticGroupEnd, kParamTintGroupEnd, kParamStepsGroupEnd,
                kParamStyleGroupEnd, kParamDitherGroupEnd, kParamQualityGroupEnd}) {
    p[i].param_type = PF_Param_GROUP_END;
  }
  return p;
}
