#pragma once

// Calls into global set-up and set-down as the host makes them, and a render
// thread's start of its render data as the pass sequence does it.

#include "gl_test_support.h"
#include "global.h"

#include <map>
#include <memory>
#include <vector>

// The registry itself, to read the keys it hands out.
extern std::map<A_long, std::shared_ptr<AESDK_OpenGL::AESDK_OpenGL_EffectRenderData>>
    renderDataByThread;

namespace global_test {

// One command's in_data/out_data, with a utility callback table whose
// host_dispose_handle records what it frees.
struct Command {
  PF_InData in_data{};
  PF_OutData out_data{};
  PF_UtilCallbacks utils{};
  static inline std::vector<PF_Handle> disposed;

  Command() {
    in_data.utils = &utils;
    utils.host_dispose_handle = [](PF_Handle handle) { disposed.push_back(handle); };
  }
  PF_Err Setup() { return GlobalSetup(&in_data, &out_data, nullptr, nullptr); }
  PF_Err Setdown() { return GlobalSetdown(&in_data, &out_data, nullptr, nullptr); }
};

// Global set-up with its context report kept; returns the result.
inline PF_Err SetupQuietly(std::string* report = nullptr) {
  Command command;
  gl_test::StreamCapture capture(std::cout);
  const PF_Err err = command.Setup();
  if (report != nullptr) {
    *report = capture.Text();
  }
  return err;
}

inline PF_Err Setdown() {
  Command command;
  return command.Setdown();
}

// What a render does first on its thread: take the thread's render data and
// start its context (sharing with the effect's) on first use.
inline std::shared_ptr<AESDK_OpenGL::AESDK_OpenGL_EffectRenderData> StartRenderData() {
  AESDK_OpenGL::HostContextGuard guard;
  auto data = GetRenderDataForThisThread();
  if (!data->started) {
    gl_test::StreamCapture quiet(std::cout);
    AESDK_OpenGL::StartUpContext(*data, commonData.get());
    data->started = true;
  }
  AESDK_OpenGL::MakeRenderContextCurrent(*data);
  return data;
}

inline A_long KeyOf(const std::shared_ptr<AESDK_OpenGL::AESDK_OpenGL_EffectRenderData>& data) {
  for (const auto& [key, entry] : renderDataByThread) {
    if (entry == data) {
      return key;
    }
  }
  return -1;
}

}  // namespace global_test
