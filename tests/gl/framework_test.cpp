// Framework objects, the host context guard, hidden windows and contexts.

#include "gl_test_support.h"

#include <glbinding/Meta.h>
#include <glbinding/gl/gl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace AESDK_OpenGL;
using namespace gl;
using gl_test::DebugCapture;
using gl_test::HostContext;
using gl_test::StreamCapture;
namespace sp = sorvanel_platform;

namespace {

// Splits text at each '\n' and drops the break itself. A trailing break adds no empty last
// element, so "a\nb\n" gives {"a", "b"} and "\nx" gives {"", "x"}. An empty string gives no lines
// at all.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string::size_type start = 0;
  for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (start < text.size()) {
    lines.push_back(text.substr(start));
  }
  return lines;
}

// Reads a string from whichever context is current and copies it into a std::string, so some
// context must be current when this is called.
std::string GlString(GLenum name) { return reinterpret_cast<const char*>(glGetString(name)); }

// Starts `data` as the effect does, with the report kept off the test output.
void StartQuietly(AESDK_OpenGL_EffectCommonData& data, AESDK_OpenGL_EffectCommonData* shareWith) {
  // The capture lives only for the start-up call, so whatever StartUpContext writes to std::cout
  // is held by it and not shown. If StartUpContext throws, the exception passes on to the test
  // after the capture is gone.
  StreamCapture capture(std::cout);
  StartUpContext(data, shareWith);
}

// Each test gets its own host context, made current in SetUp. The live-count snapshot is taken
// after that, so the host's own class, window, device context and context are already part of the
// baseline.
class FrameworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host = std::make_unique<HostContext>();
    // This must come after the host is built. Otherwise the host's four objects would show up as a
    // difference in every count comparison.
    baseline = sp::GetLiveCounts();
  }
  void TearDown() override {
    // Drops any failure request a test armed but never used up, so it cannot carry over into the
    // host's release or into the next test.
    sp::ClearFailures();
    host.reset();
  }
  std::unique_ptr<HostContext> host;
  sp::LiveCounts baseline;
};

// Covers codes 0 to 7, then one value just past them and one negative value. Both of the last two
// must give the same generic unknown-code text.
TEST(FaultText, NamesEveryCodeAndOnlyThose) {
  const std::vector<std::pair<std::int32_t, std::string>> table = {
      {0, "OK"},
      {1, "OS specific calls failed!"},
      {2, "OS specific unloading error!"},
      {3, "OpenGL resources failed to load!"},
      {4, "OpenGL resources failed to un-load!"},
      {5, "Appropriate OpenGL extensions not found!"},
      {6, "Shader Error!"},
      {7, "Unknown AESDK_OpenGL error!"},
      {8, "Unknown Error Code!"},
      {-1, "Unknown Error Code!"},
  };
  for (const auto& [code, text] : table) {
    EXPECT_EQ(FaultText(code), text) << code;
  }
}

// This test has no fixture, so no context is current when it starts and the guard saves null
// handles. Leaving the block must then clear the current context and device context, not keep the
// one StartUpContext made current.
TEST(HostContextGuardTest, WithNoContextAtTheStartLeavesNoneCurrent) {
  ASSERT_EQ(wglGetCurrentContext(), nullptr);
  auto data = std::shared_ptr<AESDK_OpenGL_EffectCommonData>(new AESDK_OpenGL_EffectCommonData);
  {
    HostContextGuard guard;
    StartQuietly(*data, nullptr);
    EXPECT_EQ(wglGetCurrentContext(), data->renderContext);
  }
  EXPECT_EQ(wglGetCurrentContext(), nullptr);
  EXPECT_EQ(wglGetCurrentDC(), nullptr);
}

// The first block checks that the guard records the host's handles when it is built, and that
// start-up switches away from them. The second block leaves its scope through a thrown int after
// switching contexts, so the host context must come back during unwinding.
TEST_F(FrameworkTest, GuardGivesTheHostContextBackOnEveryWayOut) {
  auto data = std::shared_ptr<AESDK_OpenGL_EffectCommonData>(new AESDK_OpenGL_EffectCommonData);
  {
    HostContextGuard guard;
    EXPECT_EQ(guard.savedRenderContext, host->context);
    EXPECT_EQ(guard.savedDeviceContext, host->deviceContext);
    StartQuietly(*data, nullptr);
    EXPECT_FALSE(host->IsCurrent());
  }
  EXPECT_TRUE(host->IsCurrent());

  try {
    HostContextGuard guard;
    MakeRenderContextCurrent(*data);
    throw 7;
  } catch (int) {
  }
  EXPECT_TRUE(host->IsCurrent());
}

TEST_F(FrameworkTest, GuardWhoseContextIsStillCurrentCallsNothing) {
  // Arms a failure for the next wglMakeCurrent only. The guard is then built and destroyed while
  // the host context is still current.
  sp::FailNextCall("wglMakeCurrent");
  { HostContextGuard guard; }
  // The failure request is still pending: the guard did not call wglMakeCurrent.
  EXPECT_FALSE(wglMakeCurrent(host->deviceContext, host->context));
  // The failed call above changed nothing, so the host context is expected to still be current.
  EXPECT_TRUE(host->IsCurrent());
}

TEST_F(FrameworkTest, StartUpWritesTheContextReport) {
  auto data = std::shared_ptr<AESDK_OpenGL_EffectCommonData>(new AESDK_OpenGL_EffectCommonData);
  HostContextGuard guard;
  std::string report;
  {
    StreamCapture capture(std::cout);
    StartUpContext(*data, nullptr);
    report = capture.Text();
  }
  EXPECT_EQ(wglGetCurrentContext(), data->renderContext);
  EXPECT_NE(data->window, nullptr);
  EXPECT_NE(data->deviceContext, nullptr);
  // The test expects StartUpContext to leave `started` false; the render-thread test sets it
  // itself after its own start-up.
  EXPECT_FALSE(data->started);

  // The version as "major.minor", read from the driver's own version text.
  const std::string versionText = GlString(GL_VERSION);
  // Keeps only the leading digits and dots, so a version text such as "4.6 build 7" gives "4.6".
  const std::string version = versionText.substr(0, versionText.find_first_not_of("0123456789."));
  // Given how Lines splits, this means the report text starts with a line break and ends with two,
  // with four labelled lines in between.
  const std::vector<std::string> expected = {
      "",
      "OpenGL Version:  " + version,
      "OpenGL Vendor:   " + GlString(GL_VENDOR),
      "OpenGL Renderer: " + GlString(GL_RENDERER),
      "OpenGL Revision: " + std::to_string(glbinding::Meta::glRevision()) + " (gl.xml)",
      "",
  };
  EXPECT_EQ(Lines(report), expected);
  const std::vector<std::string> lines = Lines(report);
  ASSERT_EQ(lines.size(), 6u);
  // For each labelled line, the first non-space after the colon must sit at column 17. For
  // example, "OpenGL Version:" is 15 characters, so two spaces follow it; "OpenGL Vendor:" is 14,
  // so three follow.
  for (int line = 1; line <= 4; ++line) {  // every label is 17 characters
    EXPECT_EQ(lines[line].find_first_not_of(' ', lines[line].find(':') + 1), 17u) << lines[line];
  }
}

// Two separate start-ups without sharing give two contexts. A texture name created while `first`
// is current must be a texture there but not in `second`.
TEST_F(FrameworkTest, MakeRenderContextCurrentRoutesCallsToThatContext) {
  auto first = std::shared_ptr<AESDK_OpenGL_EffectCommonData>(new AESDK_OpenGL_EffectCommonData);
  auto second = std::shared_ptr<AESDK_OpenGL_EffectCommonData>(new AESDK_OpenGL_EffectCommonData);
  HostContextGuard guard;
  StartQuietly(*first, nullptr);
  StartQuietly(*second, nullptr);

  MakeRenderContextCurrent(*first);
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  EXPECT_EQ(glIsTexture(texture), GL_TRUE);
  MakeRenderContextCurrent(*second);
  EXPECT_EQ(wglGetCurrentContext(), second->renderContext);
  EXPECT_EQ(glIsTexture(texture), GL_FALSE);
  MakeRenderContextCurrent(*first);
  EXPECT_EQ(glIsTexture(texture), GL_TRUE);

  ShutDownCommonData(first.get());
  // After ShutDownCommonData on `first`, the test still expects the handles kept in `first` to
  // make a context current.
  EXPECT_TRUE(wglMakeCurrent(first->deviceContext, first->renderContext));
}

// A render thread's context, started from the effect's, sees the effect's
// objects; set-down then releases it on another thread, before the effect's.
TEST_F(FrameworkTest, RenderThreadContextSharesTheEffectsObjects) {
  const float texels[4] = {0.25f, 0.5f, 0.75f, 1.0f};
  auto common = std::shared_ptr<AESDK_OpenGL_EffectCommonData>(new AESDK_OpenGL_EffectCommonData);
  GLuint texture = 0;
  {
    HostContextGuard guard;
    StartQuietly(*common, nullptr);
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    // Uploads one RGBA32F texel. The glFinish that follows waits until the upload is complete,
    // before another thread's context reads the texture.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, 1, 1, 0, GL_RGBA, GL_FLOAT, texels);
    glFinish();
  }
  ASSERT_TRUE(host->IsCurrent());

  auto render = std::shared_ptr<AESDK_OpenGL_EffectRenderData>(new AESDK_OpenGL_EffectRenderData);
  // The render data starts on a separate thread, under its own guard, sharing with `common`. The
  // thread is joined before the checks that come after it.
  std::thread([&] {
    HostContextGuard guard;
    StartQuietly(*render, common.get());
    render->started = true;
    MakeRenderContextCurrent(*render);
    EXPECT_TRUE(sp::ContextsShareObjects(common->renderContext, render->renderContext));
    GLint profile = 0;
    glGetIntegerv(GL_CONTEXT_PROFILE_MASK, &profile);
    EXPECT_EQ(profile, static_cast<GLint>(GL_CONTEXT_CORE_PROFILE_BIT));
    GLint major = 0;
    GLint minor = 0;
    glGetIntegerv(GL_MAJOR_VERSION, &major);
    glGetIntegerv(GL_MINOR_VERSION, &minor);
    // Packs the version as major*10+minor, so 3.3 gives 33 and 4.1 gives 41. The check therefore
    // asks for at least 3.3, and it only holds while the minor version stays below 10.
    EXPECT_GE(major * 10 + minor, 33);
    ASSERT_EQ(glIsTexture(texture), GL_TRUE);
    float read[4] = {};
    glBindTexture(GL_TEXTURE_2D, texture);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_FLOAT, read);
    for (int i = 0; i < 4; ++i) {
      // 0.25, 0.5, 0.75 and 1.0 are exact in float, so exact equality is the right test for the
      // values read back through the shared name.
      EXPECT_EQ(read[i], texels[i]);
    }
  }).join();
  // Each start-up registers a window class of its own, so the two data objects must hold different
  // class names.
  EXPECT_NE(render->windowClassName, common->windowClassName);

  // The handles are copied now because the data objects are destroyed below, and the expected log
  // lines are built from these handles afterwards.
  const HGLRC renderContext = render->renderContext;
  const HGLRC commonContext = common->renderContext;
  // Empties the log so that only the deletions made by the resets below are examined.
  sp::ClearEventLog();
  {
    HostContextGuard guard;
    // `render` is reset first, on the main thread rather than the thread that created its context,
    // and `common` follows it.
    render.reset();
    common.reset();
  }
  EXPECT_TRUE(host->IsCurrent());
  std::vector<std::string> deletions;
  for (const std::string& event : sp::EventLog()) {
    if (event.rfind("wglDeleteContext ", 0) == 0) {
      deletions.push_back(event);
    }
  }
  // The render thread's context must be deleted before the effect's context it shares with, and
  // each must be deleted exactly once.
  EXPECT_EQ(deletions, (std::vector<std::string>{
                           "wglDeleteContext " + std::to_string(sp::HandleId(renderContext)),
                           "wglDeleteContext " + std::to_string(sp::HandleId(commonContext))}));
  // Both start-ups' classes, windows, device contexts and contexts must all be released.
  gl_test::ExpectSameCounts(baseline, sp::GetLiveCounts());
}

// Destroying data that was never started must call no logged platform function and must leave
// every count as it was.
TEST_F(FrameworkTest, DestroyingNeverStartedDataReleasesNothing) {
  sp::ClearEventLog();
  { auto data = std::shared_ptr<AESDK_OpenGL_EffectCommonData>(new AESDK_OpenGL_EffectCommonData); }
  EXPECT_TRUE(sp::EventLog().empty());
  EXPECT_TRUE(host->IsCurrent());
  gl_test::ExpectSameCounts(baseline, sp::GetLiveCounts());
}

struct StartUpFailure {
  const char* function;
  // Set only for failures on the sharing path, where `common` is started in SetUp.
  bool sharing;  // fails on the sharing path, with a started effect context
  // Whether the window and device context handles are expected to be stored in the data by the
  // time the failing call is reached.
  bool windowRecorded;
};

class StartUpFailureTest : public FrameworkTest,
                           public ::testing::WithParamInterface<StartUpFailure> {
 protected:
  // The effect's context when the failure is on the sharing path, then the
  // counts before the render thread's start-up and the data it starts.
  void SetUp() override {
    FrameworkTest::SetUp();
    common.reset(new AESDK_OpenGL_EffectCommonData);
    // Only the sharing cases start the effect's context first. They do it under a guard, so the
    // host context is current again when the test body begins.
    if (GetParam().sharing) {
      HostContextGuard guard;
      StartQuietly(*common, nullptr);
    }
    // Taken after `common` has started, so comparisons count only what the render start-up adds.
    before = sp::GetLiveCounts();
    render.reset(new AESDK_OpenGL_EffectRenderData);
  }
  void TearDown() override {
    {
      HostContextGuard guard;
      render.reset();
      common.reset();
    }
    FrameworkTest::TearDown();
  }
  AESDK_OpenGL_EffectCommonData* ShareWith() const {
    return GetParam().sharing ? common.get() : nullptr;
  }

  // Both members are released in TearDown under a guard, render first. The tests reset them early
  // too, and resetting an empty pointer again does nothing.
  std::shared_ptr<AESDK_OpenGL_EffectCommonData> common;
  std::shared_ptr<AESDK_OpenGL_EffectRenderData> render;
  sp::LiveCounts before{};
};

TEST_P(StartUpFailureTest, ThrowsCodeOneSilentlyAndLeaksNothing) {
  const StartUpFailure failure = GetParam();
  sp::FailNextCall(failure.function);
  std::string written;
  {
    StreamCapture capture(std::cout);
    HostContextGuard guard;
    try {
      StartUpContext(*render, ShareWith());
      ADD_FAILURE() << "no fault";
    } catch (const AESDK_OpenGL_Fault& fault) {
      EXPECT_EQ(fault.code, 1);
    }
    written = capture.Text();
  }
  EXPECT_TRUE(host->IsCurrent());
  // A failed start-up must write nothing, so the context report appears only when start-up
  // succeeds.
  EXPECT_EQ(written, "");
  EXPECT_EQ(render->renderContext, nullptr);
  EXPECT_EQ(render->window != nullptr, failure.windowRecorded);
  EXPECT_EQ(render->deviceContext != nullptr, failure.windowRecorded);
  // The class name is recorded even when start-up fails, and it begins with "Sorvanel".
  EXPECT_EQ(render->windowClassName.rfind("Sorvanel", 0), 0u);
  // Only the context count is compared here. Class, window and device context counts go back to
  // baseline once the data is destroyed below.
  EXPECT_EQ(sp::GetLiveCounts().contexts, before.contexts);

  {
    HostContextGuard guard;
    render.reset();
    common.reset();
  }
  EXPECT_TRUE(host->IsCurrent());
  gl_test::ExpectSameCounts(baseline, sp::GetLiveCounts());
}

// A render thread tries its start-up again at its next render, on the same
// object: what the failed attempt left must not outlive the retry.
TEST_P(StartUpFailureTest, ARetryHoldsOneOfEachAndReleasesTheFailedAttempt) {
  const StartUpFailure failure = GetParam();
  AESDK_OpenGL_EffectCommonData* shareWith = ShareWith();
  sp::FailNextCall(failure.function);
  std::string failedClass;
  {
    HostContextGuard guard;
    // The first call uses up the armed failure and throws. The second call runs on the same object
    // with nothing armed and is expected to succeed.
    EXPECT_THROW(StartQuietly(*render, shareWith), AESDK_OpenGL_Fault);
    failedClass = render->windowClassName;
    StartQuietly(*render, shareWith);
    EXPECT_EQ(wglGetCurrentContext(), render->renderContext);
  }
  EXPECT_TRUE(host->IsCurrent());
  // The retry registers a class under a new name.
  EXPECT_NE(render->windowClassName, failedClass);
  const sp::LiveCounts now = sp::GetLiveCounts();
  // Exactly one more of each object than before either attempt, so whatever the failed attempt
  // created has been released by the time the retry finishes.
  EXPECT_EQ(now.classes, before.classes + 1);
  EXPECT_EQ(now.windows, before.windows + 1);
  EXPECT_EQ(now.deviceContexts, before.deviceContexts + 1);
  EXPECT_EQ(now.contexts, before.contexts + 1);
  const std::vector<std::string> classes = sp::RegisteredClassNames();
  EXPECT_EQ(std::count(classes.begin(), classes.end(), failedClass), 0);
  if (failure.sharing) {
    EXPECT_TRUE(sp::ContextsShareObjects(common->renderContext, render->renderContext));
  }

  {
    HostContextGuard guard;
    render.reset();
    common.reset();
  }
  gl_test::ExpectSameCounts(baseline, sp::GetLiveCounts());
}

// The first two calls fail before a window exists, so no handles are recorded. Every later call
// fails after the window and device context are stored. The sharing cases fail on the calls that
// make and share a context with an already started effect context.
INSTANTIATE_TEST_SUITE_P(Calls, StartUpFailureTest,
                         ::testing::Values(StartUpFailure{"RegisterClassExA", false, false},
                                           StartUpFailure{"CreateWindowExA", false, false},
                                           StartUpFailure{"ChoosePixelFormat", false, true},
                                           StartUpFailure{"SetPixelFormat", false, true},
                                           StartUpFailure{"wglCreateContext", false, true},
                                           StartUpFailure{"wglMakeCurrent", false, true},
                                           StartUpFailure{"wglGetProcAddress", false, true},
                                           StartUpFailure{"wglCreateContextAttribsARB", true, true},
                                           StartUpFailure{"wglMakeCurrent", true, true},
                                           StartUpFailure{"wglShareLists", true, true}),
                         [](const auto& info) {
                           // Builds names such as "Plain_wglMakeCurrent" and
                           // "Sharing_wglMakeCurrent". The prefix keeps the two wglMakeCurrent
                           // cases apart, since test names must be unique.
                           return std::string(info.param.sharing ? "Sharing_" : "Plain_") +
                                  info.param.function;
                         });

}  // namespace
