// Contexts with real Mesa contexts behind them: profiles and versions, handles
// and which thread a context is current on (platform/contexts.cpp).

#include "platform_test_support.h"

#include <algorithm>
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
  EXPECT_EQ(profile & kCompatibilityProfileBit, kCompatibilityProfileBit);

  const int attributes[] = {WGL_CONTEXT_MAJOR_VERSION_ARB, 3, WGL_CONTEXT_MINOR_VERSION_ARB, 3, 0};
  const HGLRC core = CreateContextAttribs()(window.deviceContext, nullptr, attributes);
  ASSERT_NE(core, nullptr);
  ASSERT_TRUE(wglMakeCurrent(window.deviceContext, core));
  int major = 0;
  int minor = 0;
  Gl<GetIntegervFn>("glGetIntegerv")(kGlMajorVersion, &major);
  Gl<GetIntegervFn>("glGetIntegerv")(kGlMinorVersion, &minor);
  EXPECT_GE(major * 10 + minor, 33);
  profile = 0;
  Gl<GetIntegervFn>("glGetIntegerv")(kGlContextProfileMask, &profile);
  EXPECT_EQ(profile, kCoreProfileBit);
  EXPECT_NE(Gl<GetStringFn>("glGetString")(kGlVersion), nullptr);

  const int badVersion[] = {WGL_CONTEXT_MAJOR_VERSION_ARB, 3, WGL_CONTEXT_MINOR_VERSION_ARB, 9, 0};
  EXPECT_EQ(CreateContextAttribs()(window.deviceContext, nullptr, badVersion), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_VERSION_ARB));

  EXPECT_TRUE(wglDeleteContext(core));  // current here: released first
  EXPECT_EQ(wglGetCurrentContext(), nullptr);
  EXPECT_TRUE(wglDeleteContext(plain));
  EXPECT_FALSE(wglDeleteContext(plain));
}

TEST_F(PlatformTest, ContextHandlesAreNeverReused) {
  TestWindow window;
  std::vector<HGLRC> seen;
  for (int i = 0; i < 3; ++i) {
    const HGLRC context = wglCreateContext(window.deviceContext);
    ASSERT_NE(context, nullptr);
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
    EXPECT_EQ(Gl<GetStringFn>("glGetString")(kGlVersion) != nullptr, true);
  }).join();

  // The thread ended holding it; the context is free again.
  ASSERT_TRUE(wglMakeCurrent(window.deviceContext, context));
  std::thread([&] {
    EXPECT_FALSE(wglMakeCurrent(window.deviceContext, context));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BUSY));
    EXPECT_FALSE(wglDeleteContext(context));
  }).join();
  EXPECT_TRUE(wglMakeCurrent(nullptr, nullptr));
  EXPECT_EQ(wglGetCurrentContext(), nullptr);
  EXPECT_TRUE(wglDeleteContext(context));
}

}  // namespace
}  // namespace platform_test
