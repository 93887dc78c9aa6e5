#pragma once

// Host::Impl, the host's side the plug-in reaches through callbacks and
// suites: the suite tables, every object handed out, the running command's
// parameters and the frame being rendered. Internal to host/.
//
// Each suite family is a struct nested in Impl and defined in its own file
// under suites/ (nested, so its functions reach the Host's parameter store and
// layer); Install* fills the family's tables and offers them.

#include <cstdarg>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame.h"
#include "host.h"
#include "iterate.h"
#include "registry.h"
#include "test_equipment.h"

namespace sorvanel::host {

// A hidden window with its class and device context, and an OpenGL context
// on it (host.cpp): the host's own, or a short-lived one to ask the driver.
struct HiddenGLContext {
  std::string className;
  HWND window = nullptr;
  HDC dc = nullptr;
  HGLRC context = nullptr;

  // Null when made; else what failed, with everything made so far released.
  const char* Make(const std::string& name);
  void Drop();
  ~HiddenGLContext() { Drop(); }
};

struct Host::Impl {
  // Host objects handed to the plug-in. The plug-in gets their addresses as
  // opaque handles; every handle is looked up in its host's live set before use,
  // so a stale or foreign handle is refused instead of dereferenced.
  struct EffectRec {
    PF_ParamIndex unused = 0;
  };
  struct StreamRec {
    EffectRec* effect = nullptr;
    PF_ParamIndex index = 0;
  };
  struct ProfileRec {
    float gamma = 0;
  };
  struct Tag {
    char unused = 0;
  };

  Host* host = nullptr;
  int slot = -1;  // in the registry of live hosts

  // Opaque identities handed out: the effect reference, the layer, the composition.
  Tag progTag, layerTag, compTag;

  SPBasicSuite basic{};
  PF_UtilCallbacks utils{};
  PF_ANSICallbacksSuite1 ansiSuite{};
  PF_HandleSuite2 handleSuite{};
  PF_ColorParamSuite1 colorParamSuite{};
  PF_ParamUtilsSuite3 paramUtilsSuite{};
  PF_ColorSettingsSuite3 colorSettingsSuite{};
  AEGP_PFInterfaceSuite1 pfInterfaceSuite{};
  AEGP_LayerSuite13 layerSuite{};
  AEGP_StreamSuite7 streamSuite{};
  AEGP_DynamicStreamSuite2 dynamicStreamSuite{};
  AEGP_EffectSuite2 effectSuite{};
  AEGP_UtilitySuite11 utilitySuite{};
  PF_WorldSuite2 worldSuite{};
  PF_WorldTransformSuite1 transformSuite{};
  PF_Iterate8Suite1 iterate8Suite{};
  PF_iterate16Suite1 iterate16Suite{};
  PF_iterateFloatSuite1 iterateFloatSuite{};
  std::map<std::pair<std::string, A_long>, const void*> suites;
  std::map<std::string, int, std::less<>> acquired, released;

  TestEquipment equipment;

  std::map<EffectRec*, std::unique_ptr<EffectRec>> effects;
  std::map<StreamRec*, std::unique_ptr<StreamRec>> streams;
  std::map<ProfileRec*, std::unique_ptr<ProfileRec>> profiles;
  HandleTable handles;
  std::map<void*, PF_EffectWorld> worlds;  // made by PF_NewWorld, keyed by their pixels
  std::multiset<const PF_ParamDef*> paramCheckouts;
  // Records handed out and given back in the current command: a second
  // check-in of one is misuse. Any other record the host never handed out
  // (an effect checks in its whole, zero-filled array after a failed
  // check-out) is accepted silently, as the real host does.
  std::set<const PF_ParamDef*> paramCheckedIn;

  // The parameters of the running command: copies, and pointers to them.
  std::vector<PF_ParamDef> commandParams;
  std::vector<PF_ParamDef*> commandParamPtrs;
  PF_LayerDef output{};

  // The frame RenderFrame is rendering, else null.
  Frame* frame = nullptr;

  // The host's own OpenGL context (HostOptions::ownGLContext).
  HiddenGLContext gl;

  // Every callback and suite function enters through the test equipment.
  A_long Enter(std::string_view function, std::string_view args = {}) {
    return equipment.Enter(function, args);
  }
  std::string Args(std::initializer_list<long long> values) const { return equipment.Args(values); }
  void ProtocolError(std::string message) { host->protocol_errors_.push_back(std::move(message)); }

  PF_ProgPtr EffectRef() { return reinterpret_cast<PF_ProgPtr>(&progTag); }
  AEGP_LayerH Layer() { return reinterpret_cast<AEGP_LayerH>(&layerTag); }
  AEGP_CompH Comp() { return reinterpret_cast<AEGP_CompH>(&compTag); }

  bool ValidIndex(PF_ParamIndex index) const { return index >= 0 && index < host->ParamCount(); }

  // ---- the suite families, and the wiring of each into the records
  struct ParameterSuites;                          // suites/parameters.cpp
  struct LayerSuites;                              // suites/layers.cpp
  struct WorldSuites;                              // suites/worlds.cpp
  struct IterateAndHandleSuites;                   // suites/iterate_handles.cpp
  void InstallBasicSuite(const SlotTable& bound);  // suites/basic.cpp
  void InstallParameterSuites(const SlotTable& bound);
  void InstallLayerSuites(const SlotTable& bound);
  void InstallWorldSuites();
  void InstallIterateAndHandleSuites(const SlotTable& bound);

  // ---- functions that get no effect reference or handle: the registry binds
  // them per slot (SlotTable); each is defined with its suite family.
  SPErr Acquire(const char* name, A_long version, const void** suite);
  SPErr Release(const char* name, A_long version);
  A_long Sprintf(A_char* buffer, const A_char* format, va_list args);
  A_char* Strcpy(A_char* dest, const A_char* src);
  static PF_Handle NewHandleIn(Impl* i, A_u_longlong size);  // null `i`: no handle
  A_Err ExecuteScript(AEGP_PluginID plugin, const A_char* script, A_Boolean platformEncoding,
                      AEGP_MemHandle* result, AEGP_MemHandle* error);
};

}  // namespace sorvanel::host
