#include "global.h"

#include <atomic>
#include <map>
#include <mutex>

#include "effect_version.h"

using AESDK_OpenGL::AESDK_OpenGL_EffectCommonData;
using AESDK_OpenGL::AESDK_OpenGL_EffectRenderData;
using AESDK_OpenGL::HostContextGuard;

// Constructed in this order at load and destroyed in the reverse order at
// unload, so that the common data goes before the render data that share with it.
std::map<A_long, std::shared_ptr<AESDK_OpenGL_EffectRenderData>> renderDataByThread;
std::recursive_mutex renderDataMutex;
std::shared_ptr<AESDK_OpenGL_EffectCommonData> commonData;

namespace {
thread_local A_long renderThreadIndex = -1;
std::atomic<A_long> nextRenderThreadIndex{0};
}  // namespace

PF_Err GlobalSetup(PF_InData*, PF_OutData* out_data, PF_ParamDef*[], PF_LayerDef*) {
  // Reported even when the context cannot be started.
  out_data->my_version = kEffectVersion;
  out_data->out_flags = kEffectOutFlags;
  out_data->out_flags2 = kEffectOutFlags2;
  try {
    HostContextGuard guard;
    commonData =
        std::shared_ptr<AESDK_OpenGL_EffectCommonData>(new AESDK_OpenGL_EffectCommonData());
    AESDK_OpenGL::StartUpContext(*commonData, nullptr);
  } catch (PF_Err err) {
    return err;
  } catch (...) {
    return PF_Err_OUT_OF_MEMORY;
  }
  return PF_Err_NONE;
}

PF_Err GlobalSetdown(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef*[], PF_LayerDef*) {
  try {
    HostContextGuard guard;
    {
      // Every render thread's context goes before the context it shares with.
      std::lock_guard<std::recursive_mutex> lock(renderDataMutex);
      renderDataByThread.clear();
    }
    AESDK_OpenGL::ShutDownCommonData(commonData.get());
    commonData.reset();
    if (in_data->sequence_data) {
      in_data->utils->host_dispose_handle(in_data->sequence_data);
      out_data->sequence_data = nullptr;
    }
  } catch (PF_Err err) {
    return err;
  } catch (...) {
    return PF_Err_OUT_OF_MEMORY;
  }
  return PF_Err_NONE;
}

std::shared_ptr<AESDK_OpenGL_EffectRenderData> GetRenderDataForThisThread() {
  std::lock_guard<std::recursive_mutex> lock(renderDataMutex);
  if (renderThreadIndex == -1) renderThreadIndex = nextRenderThreadIndex.fetch_add(1);
  auto entry = renderDataByThread.find(renderThreadIndex);
  if (entry == renderDataByThread.end()) {
    std::shared_ptr<AESDK_OpenGL_EffectRenderData> created(new AESDK_OpenGL_EffectRenderData());
    entry = renderDataByThread.emplace(renderThreadIndex, std::move(created)).first;
  }
  return entry->second;
}
