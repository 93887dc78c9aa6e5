#pragma once

// Reaches the host's function suites for the span of one command: a suite is
// acquired by name and version on its first use, kept, and every acquired
// suite is released when the handler is destroyed, on every way out.

#include <string>
#include <vector>

#include "ae_suites.h"

class SuiteHandler {
 public:
  // Throws PF_Err_BAD_CALLBACK_PARAM when the host gives no basic suite.
  explicit SuiteHandler(SPBasicSuite* basic);
  ~SuiteHandler();
  SuiteHandler(const SuiteHandler&) = delete;
  SuiteHandler& operator=(const SuiteHandler&) = delete;

  // The suite's table; throws PF_Err_BAD_CALLBACK_PARAM when the host cannot supply it.
  const void* Acquire(const char* name, A_long version);

  template <class Suite>
  const Suite* Get(const char* name, A_long version) {
    return static_cast<const Suite*>(Acquire(name, version));
  }

  const PF_WorldSuite2* WorldSuite() {
    return Get<PF_WorldSuite2>(kPFWorldSuite, kPFWorldSuiteVersion2);
  }
  const PF_WorldTransformSuite1* WorldTransformSuite() {
    return Get<PF_WorldTransformSuite1>(kPFWorldTransformSuite, kPFWorldTransformSuiteVersion1);
  }
  const PF_Iterate8Suite1* Iterate8Suite() {
    return Get<PF_Iterate8Suite1>(kPFIterate8Suite, kPFIterate8SuiteVersion1);
  }
  const PF_iterate16Suite1* Iterate16Suite() {
    return Get<PF_iterate16Suite1>(kPFIterate16Suite, kPFIterate16SuiteVersion1);
  }
  const PF_iterateFloatSuite1* IterateFloatSuite() {
    return Get<PF_iterateFloatSuite1>(kPFIterateFloatSuite, kPFIterateFloatSuiteVersion1);
  }
  const PF_HandleSuite2* HandleSuite() {
    return Get<PF_HandleSuite2>(kPFHandleSuite, kPFHandleSuiteVersion2);
  }
  const PF_ANSICallbacksSuite1* ANSISuite() {
    return Get<PF_ANSICallbacksSuite1>(kPFANSISuite, kPFANSISuiteVersion1);
  }
  const PF_ColorParamSuite1* ColorParamSuite() {
    return Get<PF_ColorParamSuite1>(kPFColorParamSuite, kPFColorParamSuiteVersion1);
  }
  const PF_ParamUtilsSuite3* ParamUtilsSuite() {
    return Get<PF_ParamUtilsSuite3>(kPFParamUtilsSuite, kPFParamUtilsSuiteVersion3);
  }
  const PF_ColorSettingsSuite3* ColorSettingsSuite() {
    return Get<PF_ColorSettingsSuite3>(kPFColorSettingsSuite, kPFColorSettingsSuiteVersion3);
  }
  const AEGP_PFInterfaceSuite1* PFInterfaceSuite() {
    return Get<AEGP_PFInterfaceSuite1>(kAEGPPFInterfaceSuite, kAEGPPFInterfaceSuiteVersion1);
  }
  const AEGP_LayerSuite13* LayerSuite() {
    return Get<AEGP_LayerSuite13>(kAEGPLayerSuite, kAEGPLayerSuiteVersion13);
  }
  const AEGP_StreamSuite7* StreamSuite() {
    return Get<AEGP_StreamSuite7>(kAEGPStreamSuite, kAEGPStreamSuiteVersion7);
  }
  const AEGP_DynamicStreamSuite2* DynamicStreamSuite() {
    return Get<AEGP_DynamicStreamSuite2>(kAEGPDynamicStreamSuite, kAEGPDynamicStreamSuiteVersion2);
  }
  const AEGP_EffectSuite2* EffectSuite() {
    return Get<AEGP_EffectSuite2>(kAEGPEffectSuite, kAEGPEffectSuiteVersion2);
  }
  const AEGP_UtilitySuite11* UtilitySuite() {
    return Get<AEGP_UtilitySuite11>(kAEGPUtilitySuite, kAEGPUtilitySuiteVersion11);
  }

 private:
  struct Acquired {
    std::string name;
    A_long version;
    const void* suite;
  };
  SPBasicSuite* basic_;
  std::vector<Acquired> acquired_;
};
