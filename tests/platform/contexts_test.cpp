// Contexts with real Mesa contexts behind them: profiles and versions, handles
// and which thread a context is current on (platform/contexts.cpp).

#include "platform_test_support.h"

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace platform_test {
namespace {

TEST_F(PlatformTest, PlainContextIsCompatibilityAndAskedForThreeThreeIsCore) {
  TestWindow window;
  const HGLRC plain = wglCreateContext(window.deviceContext);
  ASSERT_NE(plain, nullptr);
  ASSERT_TRUE(wglMakeCurrent(window.deviceContext, plain));
  EXPECT_EQ(wglGetCurrentContext(), plain);
  EXPECT_EQ(wglGetCurrentDC(), window.deviceContext);
  int profile = 0;
  Gl<GetIntegervFn>("glGetIntegerv")(kGlContextProfileMask, &profile);
  // A context made without attributes reports the compatibility bit.
  EXPECT_EQ(profile & kCompatibilityProfileBit, kCompatibilityProfileBit);

  const int attributes[] = {WGL_CONTEXT_MAJOR_VERSION_ARB, 3, WGL_CONTEXT_MINOR_VERSION_ARB, 3, 0};
  const HGLRC core = CreateContextAttribs()(window.deviceContext, nullptr, attributes);
  ASSERT_NE(core, nullptr);
  ASSERT_TRUE(wglMakeCurrent(window.deviceContext, core));
  int major = 0;
  int minor = 0;
  Gl<GetIntegervFn>("glGetIntegerv")(kGlMajorVersion, &major);
  Gl<GetIntegervFn>("glGetIntegerv")(kGlMinorVersion, &minor);
  // Major and minor are combined so that, for example, 4.5 gives 45, compared with 33 for version
  // 3.3.
  EXPECT_GE(major * 10 + minor, 33);
  profile = 0;
  Gl<GetIntegervFn>("glGetIntegerv")(kGlContextProfileMask, &profile);
  // Asking for 3.3 gives exactly the core bit and nothing else.
  EXPECT_EQ(profile, kCoreProfileBit);
  EXPECT_NE(Gl<GetStringFn>("glGetString")(kGlVersion), nullptr);

  const int badVersion[] = {WGL_CONTEXT_MAJOR_VERSION_ARB, 3, WGL_CONTEXT_MINOR_VERSION_ARB, 9, 0};
  // No version 3.9 exists, so creation fails with ERROR_INVALID_VERSION_ARB rather than returning
  // a context.
  EXPECT_EQ(CreateContextAttribs()(window.deviceContext, nullptr, badVersion), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_VERSION_ARB));

  EXPECT_TRUE(wglDeleteContext(core));  // current here: released first
  EXPECT_EQ(wglGetCurrentContext(), nullptr);
  EXPECT_TRUE(wglDeleteContext(plain));
  // Deleting the same handle twice fails, since it is gone after the first delete.
  EXPECT_FALSE(wglDeleteContext(plain));
}

TEST_F(PlatformTest, ContextHandlesAreNeverReused) {
  TestWindow window;
  std::vector<HGLRC> seen;
  for (int i = 0; i < 3; ++i) {
    const HGLRC context = wglCreateContext(window.deviceContext);
    ASSERT_NE(context, nullptr);
    // Each context is deleted before the next is made, so reuse of a freed handle would show up as
    // a count above zero.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), context), 0);
    seen.push_back(context);
    wglDeleteContext(context);
  }
}

TEST_F(PlatformTest, ContextIsCurrentOnOneThreadAtATimeAndThreadEndReleasesIt) {
  TestWindow window;
  const HGLRC context = wglCreateContext(window.deviceContext);
  ASSERT_NE(context, nullptr);

  std::thread([&] {
    EXPECT_EQ(wglGetCurrentContext(), nullptr);  // current context is per thread
    EXPECT_TRUE(wglMakeCurrent(window.deviceContext, context));
    // The context is usable on the thread that made it current.
    EXPECT_EQ(Gl<GetStringFn>("glGetString")(kGlVersion) != nullptr, true);
  }).join();

  // The thread ended holding it; the context is free again.
  ASSERT_TRUE(wglMakeCurrent(window.deviceContext, context));
  std::thread([&] {
    // While the main thread holds the context, another thread can neither make it current, getting
    // ERROR_BUSY, nor delete it.
    EXPECT_FALSE(wglMakeCurrent(window.deviceContext, context));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BUSY));
    EXPECT_FALSE(wglDeleteContext(context));
  }).join();
  EXPECT_TRUE(wglMakeCurrent(nullptr, nullptr));
  EXPECT_EQ(wglGetCurrentContext(), nullptr);
  // Once released by the main thread, the context can be deleted.
  EXPECT_TRUE(wglDeleteContext(context));
}

// After wglMakeCurrent of a context never current before, each call a program
// makes before it draws gives the context its EGL context: OpenGL through a
// pointer fetched earlier then reaches it.
class BindingCallTest : public PlatformTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(BindingCallTest, CallBeforeDrawingMakesTheContextUsable) {
  TestWindow window;
  const HGLRC earlier = wglCreateContext(window.deviceContext);
  ASSERT_TRUE(wglMakeCurrent(window.deviceContext, earlier));
  // The function pointer is fetched while a different context is current.
  const auto getString = Gl<GetStringFn>("glGetString");
  const HGLRC context = wglCreateContext(window.deviceContext);
  const unsigned long long before = sp::EglContextsCreated();
  ASSERT_TRUE(wglMakeCurrent(window.deviceContext, context));
  // Making the new context current creates no EGL context yet.
  EXPECT_EQ(sp::EglContextsCreated(), before);

  const std::string call = GetParam();
  if (call == "wglGetProcAddress") {
    EXPECT_NE(wglGetProcAddress("glGetIntegerv"), nullptr);
  } else if (call == "wglGetCurrentContext") {
    EXPECT_EQ(wglGetCurrentContext(), context);
  } else {
    EXPECT_EQ(wglGetCurrentDC(), window.deviceContext);
  }
  // Exactly one EGL context is created by the single call tested.
  EXPECT_EQ(sp::EglContextsCreated(), before + 1);
  EXPECT_NE(getString(kGlVersion), nullptr);

  wglMakeCurrent(nullptr, nullptr);
  EXPECT_TRUE(wglDeleteContext(context));
  EXPECT_TRUE(wglDeleteContext(earlier));
}

// Each instance is named after the call it tests.
INSTANTIATE_TEST_SUITE_P(Calls, BindingCallTest,
                         ::testing::Values("wglGetProcAddress", "wglGetCurrentContext",
                                           "wglGetCurrentDC"),
                         [](const auto& info) { return std::string(info.param); });

// A version no higher than the driver has given is made when first needed; a
// higher one is asked for at once, so a driver without it refuses at creation.
TEST_F(PlatformTest, VersionBeyondWhatTheDriverShowedIsRefusedAtCreation) {
  TestWindow window;
  const HGLRC plain = wglCreateContext(window.deviceContext);
  ASSERT_TRUE(wglMakeCurrent(window.deviceContext, plain));
  const auto* text = reinterpret_cast<const char*>(Gl<GetStringFn>("glGetString")(kGlVersion));
  ASSERT_NE(text, nullptr);
  // The digits at positions 0 and 2 of text such as "4.5 ..." give major 4 and minor 5.
  const int major = text[0] - '0';
  const int minor = text[2] - '0';
  // Indexed by major, this gives the largest minor accepted for it; index 0 is unused.
  const int highestMinor[] = {-1, 5, 1, 3, 6};
  ASSERT_TRUE(major >= 1 && major <= 4 && minor >= 0 && minor <= highestMinor[major]) << text;

  const unsigned long long before = sp::EglContextsCreated();
  const int shown[] = {WGL_CONTEXT_MAJOR_VERSION_ARB, major, WGL_CONTEXT_MINOR_VERSION_ARB, minor,
                       0};
  const HGLRC same = CreateContextAttribs()(window.deviceContext, nullptr, shown);
  ASSERT_NE(same, nullptr);
  // A version the driver has already shown creates no EGL context until the context is used.
  EXPECT_EQ(sp::EglContextsCreated(), before);
  ASSERT_TRUE(wglMakeCurrent(window.deviceContext, same));
  EXPECT_NE(Gl<GetStringFn>("glGetString")(kGlVersion), nullptr);
  EXPECT_EQ(sp::EglContextsCreated(), before + 1);

  const bool nextMinor = minor < highestMinor[major];
  if (!nextMinor && major == 4) {
    wglMakeCurrent(nullptr, nullptr);
    wglDeleteContext(same);
    wglDeleteContext(plain);
    GTEST_SKIP() << "the driver has the highest version there is: " << text;
  }
  // From 4.5, the next step is 4.6; from 3.3, it is 4.0.
  const int beyond[] = {WGL_CONTEXT_MAJOR_VERSION_ARB, nextMinor ? major : major + 1,
                        WGL_CONTEXT_MINOR_VERSION_ARB, nextMinor ? minor + 1 : 0, 0};
  const HGLRC higher = CreateContextAttribs()(window.deviceContext, nullptr, beyond);
  if (higher == nullptr) {
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_VERSION_ARB));
  } else {
    // The driver has more in this profile than it gave: asked for at once all the same.
    EXPECT_EQ(sp::EglContextsCreated(), before + 2);
    EXPECT_TRUE(wglDeleteContext(higher));
  }
  wglMakeCurrent(nullptr, nullptr);
  EXPECT_TRUE(wglDeleteContext(same));
  EXPECT_TRUE(wglDeleteContext(plain));
}

}  // namespace
}  // namespace platform_test
