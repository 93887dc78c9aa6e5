// The host and OpenGL, with the effect's module, which draws every frame with
// it: a render with or without the host's own context, and the contexts a
// render creates.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <win32_gl_testing.h>

#include "fake_effect.h"
#include "host.h"
#include "host_impl.h"
#include "param_text.h"

namespace sorvanel::host {
namespace {

namespace sp = sorvanel_platform;

std::unique_ptr<Host> EffectHost(HostOptions options) {
  options.warningsToStderr = false;
  options.pluginCoutToStderr = true;
  auto host = std::make_unique<Host>(PluginModule::Load(SORVANEL_PLUGIN_PATH), options);
  EXPECT_EQ(host->Start(), PF_Err_NONE);
  auto radius = ResolveParam(host->Params(), "Radius");
  EXPECT_EQ(host->SetValue(std::get<PF_ParamIndex>(radius), 6), PF_Err_NONE);
  return host;
}

// A float frame with light in its middle, enough for a glow.
World Spot(A_long width, A_long height) {
  World world(width, height, PF_PixelFormat_ARGB128);
  for (A_long y = 0; y < height; ++y)
    for (A_long x = 0; x < width; ++x) {
      const bool lit = x >= width / 4 && x < width - width / 4 && y >= height / 4 &&
                       y < height - height / 4;
      world.At<PF_PixelFloat>(x, y) = {1.0f, lit ? 2.0f : 0.1f, lit ? 1.5f : 0.1f, 0.2f};
    }
  return world;
}

// Both ways the same frames, the same objects given back; the host's own
// context is one more EGL context, and the effect's render thread's is made
// once though it is shared with the effect's.
TEST(HostGLContext, RendersAlikeWithAndWithoutTheHostsOwnContext) {
  const World input = Spot(40, 24);
  RenderRequest request;
  request.input = input.get();
  request.compWidth = 56;
  request.compHeight = 40;
  request.layerX = 6;
  request.layerY = 4;
  request.adjustmentLayer = true;

  const sp::LiveCounts before = sp::GetLiveCounts();
  std::map<bool, std::vector<World>> frames;
  for (bool own : {true, false}) {
    SCOPED_TRACE(own ? "own context" : "no context of the host's");
    HostOptions options;
    options.ownGLContext = own;
    const unsigned long long created = sp::EglContextsCreated();
    {
      std::unique_ptr<Host> host = EffectHost(options);
      EXPECT_EQ(host->GLContext() != nullptr, own);
      for (int frame = 0; frame < 2; ++frame) {
        RenderResult result = host->RenderFrame(request);
        ASSERT_EQ(result.err, PF_Err_NONE);
        ASSERT_TRUE(result.output);
        EXPECT_TRUE(host->ContextCurrentAfterLastCall());
        frames[own].push_back(std::move(result.output));
      }
      EXPECT_EQ(wglGetCurrentContext(), nullptr);
      EXPECT_EQ(host->LeakReport(), "");
      EXPECT_EQ(host->Warnings(), std::vector<std::string>{});
    }
    EXPECT_EQ(sp::EglContextsCreated() - created, own ? 3u : 2u);
    const sp::LiveCounts after = sp::GetLiveCounts();
    EXPECT_EQ(after.contexts, before.contexts);
    EXPECT_EQ(after.windows, before.windows);
    EXPECT_EQ(after.classes, before.classes);
  }
  for (size_t k = 0; k < 2; ++k) {
    const World& a = frames[true][k];
    const World& b = frames[false][k];
    ASSERT_EQ(a.width(), b.width());
    ASSERT_EQ(a.height(), b.height());
    for (A_long y = 0; y < a.height(); ++y)
      ASSERT_EQ(std::memcmp(PixelAt<char>(a.def(), 0, y), PixelAt<char>(b.def(), 0, y),
                            size_t(a.width()) * sizeof(PF_PixelFloat)),
                0)
          << "frame " << k << " row " << y;
  }
}

// A plug-in that leaves a context of its own current when it returns.
HiddenGLContext* strayContext = nullptr;
PF_Err LeavesItsContextCurrent(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data,
                               PF_ParamDef* params[], PF_LayerDef* output, void* extra) {
  if (cmd == PF_Cmd_ABOUT) wglMakeCurrent(strayContext->dc, strayContext->context);
  return fake::FakeEntryPoint(cmd, in_data, out_data, params, output, extra);
}

// The context current when a command begins (the host's own, else the
// caller's) must be current when it returns; the host notes the plug-in that
// leaves another and gives the caller theirs back.
TEST(HostGLContext, ContextLeftCurrentByThePluginIsNotedAndTheCallersRestored) {
  HiddenGLContext caller, stray;
  ASSERT_EQ(caller.Make("HostGLContextTestCaller"), nullptr);
  ASSERT_EQ(stray.Make("HostGLContextTestStray"), nullptr);
  strayContext = &stray;
  for (bool own : {true, false}) {
    SCOPED_TRACE(own ? "own context" : "no context of the host's");
    ASSERT_TRUE(wglMakeCurrent(caller.dc, caller.context));
    HostOptions options;
    options.warningsToStderr = false;
    options.ownGLContext = own;
    Host host(&LeavesItsContextCurrent, options);
    EXPECT_EQ(host.Call(PF_Cmd_PARAMS_SETUP), PF_Err_NONE);
    EXPECT_TRUE(host.ContextCurrentAfterLastCall());
    EXPECT_EQ(host.LeakReport(), "");

    EXPECT_EQ(host.Call(PF_Cmd_ABOUT), PF_Err_NONE);
    EXPECT_FALSE(host.ContextCurrentAfterLastCall());
    const std::string report = host.LeakReport();
    EXPECT_NE(report.find("was not current after"), std::string::npos) << report;
    EXPECT_NE(report.find("PF_Cmd_ABOUT"), std::string::npos) << report;
    EXPECT_EQ(wglGetCurrentContext(), caller.context);
    EXPECT_EQ(wglGetCurrentDC(), caller.dc);
  }
  wglMakeCurrent(nullptr, nullptr);
  strayContext = nullptr;
}

}  // namespace
}  // namespace sorvanel::host
