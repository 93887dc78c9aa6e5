// The host and OpenGL, with the effect's module, which draws every frame with
// it: a render with or without the host's own context, the contexts a render
// creates, two copies of the module in one process, and the driver's limits,
// refused before the effect meets them.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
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

std::unique_ptr<Host> EffectHost(HostOptions options,
                                 const std::string& path = SORVANEL_PLUGIN_PATH) {
  options.warningsToStderr = false;
  options.pluginCoutToStderr = true;
  auto host = std::make_unique<Host>(PluginModule::Load(path), options);
  EXPECT_EQ(host->Start(), PF_Err_NONE);
  auto radius = ResolveParam(host->Params(), "Radius");
  EXPECT_EQ(host->SetValue(radius.value(), 6), PF_Err_NONE);
  return host;
}

// A float frame with light in its middle, enough for a glow.
World Spot(A_long width, A_long height) {
  World world(width, height, PF_PixelFormat_ARGB128);
  for (A_long y = 0; y < height; ++y)
    for (A_long x = 0; x < width; ++x) {
      const bool lit =
          x >= width / 4 && x < width - width / 4 && y >= height / 4 && y < height - height / 4;
      world.At<PF_PixelFloat>(x, y) = {1.0f, lit ? 2.0f : 0.1f, lit ? 1.5f : 0.1f, 0.2f};
    }
  return world;
}

// Two float frames of one size, bit for bit.
void AssertSamePixels(const World& a, const World& b) {
  ASSERT_EQ(a.width(), b.width());
  ASSERT_EQ(a.height(), b.height());
  for (A_long y = 0; y < a.height(); ++y)
    ASSERT_EQ(std::memcmp(PixelAt<char>(a.def(), 0, y), PixelAt<char>(b.def(), 0, y),
                          size_t(a.width()) * sizeof(PF_PixelFloat)),
              0)
        << "row " << y;
}

// What the effect writes on the debugger channel during a scope.
class DebugChannel {
 public:
  DebugChannel() {
    sp::SetDebugListener([this](const char* text) {
      std::lock_guard<std::mutex> lock(mutex_);
      text_ += text;
    });
  }
  ~DebugChannel() { sp::SetDebugListener({}); }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

// Both ways the same frames, the same objects given back; the host's own
// context is one more EGL context, and the effect's render thread's is made
// once though it is shared with the effect's.
TEST(HostGLContext, RendersAlikeWithAndWithoutTheHostsOwnContext) {
  GetDriverLimits();  // asked once per process, outside what is counted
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
    SCOPED_TRACE("frame " + std::to_string(k));
    ASSERT_NO_FATAL_FAILURE(AssertSamePixels(frames[true][k], frames[false][k]));
  }
}

// The same plug-in file copied under another name is a second module with
// its own copy of the effect, whose hidden windows' classes have the names
// the first copy's have: both set up and render alike, turn about, and
// leave nothing behind.
TEST(HostGLContext, TwoCopiesOfThePluginRenderInOneProcess) {
  struct Copy {
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("SorvanelCopy-" + std::to_string(::getpid()) + ".aex");
    ~Copy() { std::filesystem::remove(path); }
  } copy;
  std::filesystem::copy_file(SORVANEL_PLUGIN_PATH, copy.path,
                             std::filesystem::copy_options::overwrite_existing);
  const World input = Spot(40, 24);
  RenderRequest request;
  request.input = input.get();
  const sp::LiveCounts before = sp::GetLiveCounts();
  {
    std::unique_ptr<Host> hosts[] = {EffectHost({}), EffectHost({}, copy.path.string())};
    const std::vector<std::string> names = sp::RegisteredClassNames();
    EXPECT_GE(std::count(names.begin(), names.end(), "Sorvanel0"), 2);
    std::vector<World> frames[2];
    for (int round = 0; round < 2; ++round)
      for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE("copy " + std::to_string(k) + ", round " + std::to_string(round));
        RenderResult result = hosts[k]->RenderFrame(request);
        ASSERT_EQ(result.err, PF_Err_NONE);
        ASSERT_TRUE(result.output);
        EXPECT_EQ(hosts[k]->LeakReport(), "");
        frames[k].push_back(std::move(result.output));
      }
    for (size_t n = 0; n < 2; ++n) {
      SCOPED_TRACE("round " + std::to_string(n));
      ASSERT_NO_FATAL_FAILURE(AssertSamePixels(frames[0][n], frames[1][n]));
    }
  }
  const sp::LiveCounts after = sp::GetLiveCounts();
  EXPECT_EQ(after.contexts, before.contexts);
  EXPECT_EQ(after.windows, before.windows);
  EXPECT_EQ(after.classes, before.classes);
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

TEST(HostGLContext, DriverLimitsFromTheHostsContextAndFromAShortLivedOne) {
  const sp::LiveCounts before = sp::GetLiveCounts();
  const DriverLimits asked = AskDriverLimits();
  const sp::LiveCounts after = sp::GetLiveCounts();
  EXPECT_EQ(after.contexts, before.contexts);
  EXPECT_EQ(after.windows, before.windows);
  EXPECT_EQ(after.classes, before.classes);
  ASSERT_TRUE(asked.Known());
  EXPECT_GE(asked.MaxWidth(), 1024);  // the least OpenGL 3.3 allows
  EXPECT_EQ(asked.MaxWidth(),
            std::min({asked.maxTextureSize, asked.maxRenderbufferSize, asked.maxViewportWidth}));

  HostOptions options;
  options.warningsToStderr = false;
  Host host(PluginModule::Load(SORVANEL_PLUGIN_PATH), options);
  const DriverLimits own = host.GetDriverLimits();
  EXPECT_EQ(own.maxTextureSize, asked.maxTextureSize);
  EXPECT_EQ(own.maxRenderbufferSize, asked.maxRenderbufferSize);
  EXPECT_EQ(own.maxViewportWidth, asked.maxViewportWidth);
  EXPECT_EQ(own.maxViewportHeight, asked.maxViewportHeight);
  EXPECT_EQ(wglGetCurrentContext(), nullptr);
}

// An adjustment layer's output is its whole composition: one pixel past the
// driver's limit either way is refused before the effect runs, naming the
// limit; at the limit it renders, every target complete. Unchecked, the
// effect's framebuffers are incomplete and it reports success all the same.
struct LimitCase {
  const char* name;
  int extraWidth, extraHeight;  // added to the limit (the other side is 2 pixels)
  bool refused;
};

class DriverLimitTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(DriverLimitTest, AdjustmentLayerCanvasBeyondTheLimitIsRefusedBeforeRendering) {
  const LimitCase& c = GetParam();
  std::unique_ptr<Host> host = EffectHost({});
  const DriverLimits limits = host->GetDriverLimits();
  ASSERT_TRUE(limits.Known());
  const World input = Spot(8, 2);
  RenderRequest request;
  request.input = input.get();
  request.adjustmentLayer = true;
  request.compWidth = c.extraWidth < 0 ? 2 : limits.MaxWidth() + c.extraWidth;
  request.compHeight = c.extraHeight < 0 ? 2 : limits.MaxHeight() + c.extraHeight;
  const int renders = host->Calls("checkout_output");
  DebugChannel channel;
  if (c.refused) {
    try {
      host->RenderFrame(request);
      ADD_FAILURE() << "rendered";
    } catch (const Error& e) {
      const std::string expected = "the output (the adjustment layer's composition) is " +
                                   std::to_string(request.compWidth) + " x " +
                                   std::to_string(request.compHeight) +
                                   " pixels; this OpenGL driver renders at most ";
      EXPECT_EQ(std::string(e.what()).rfind(expected, 0), 0u) << e.what();
      EXPECT_NE(std::string(e.what()).find("GL_MAX_TEXTURE_SIZE " +
                                           std::to_string(limits.maxTextureSize)),
                std::string::npos)
          << e.what();
    }
    EXPECT_EQ(host->Calls("checkout_output"), renders);
  } else {
    const RenderResult result = host->RenderFrame(request);
    EXPECT_EQ(result.err, PF_Err_NONE);
    ASSERT_TRUE(result.output);
    EXPECT_EQ(result.output.width(), request.compWidth);
    EXPECT_EQ(result.output.height(), request.compHeight);
  }
  EXPECT_EQ(channel.Text().find("Framebuffer bad."), std::string::npos) << channel.Text();
  EXPECT_EQ(host->LeakReport(), "");
}

INSTANTIATE_TEST_SUITE_P(Sizes, DriverLimitTest,
                         ::testing::Values(LimitCase{"WidthAtTheLimit", 0, -1, false},
                                           LimitCase{"WidthOnePixelOver", 1, -1, true},
                                           LimitCase{"HeightAtTheLimit", -1, 0, false},
                                           LimitCase{"HeightOnePixelOver", -1, 1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// What the check spares the user: unchecked, the frame one pixel over comes
// back as a success with no glow drawn.
TEST(HostGLContext, UncheckedTheEffectMeetsAnIncompleteFramebuffer) {
  HostOptions options;
  options.checkDriverLimits = false;
  std::unique_ptr<Host> host = EffectHost(options);
  const DriverLimits limits = host->GetDriverLimits();
  ASSERT_TRUE(limits.Known());
  const World input = Spot(8, 2);
  RenderRequest request;
  request.input = input.get();
  request.adjustmentLayer = true;
  request.compWidth = limits.MaxWidth() + 1;
  request.compHeight = 2;
  DebugChannel channel;
  const RenderResult result = host->RenderFrame(request);
  EXPECT_EQ(result.err, PF_Err_NONE);
  EXPECT_NE(channel.Text().find("Framebuffer bad."), std::string::npos);
}

}  // namespace
}  // namespace sorvanel::host
