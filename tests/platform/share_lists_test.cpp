// wglShareLists, emulated by creating the second context in the first one's
// share group (platform/share_lists.cpp).

#include "platform_test_support.h"

#include <future>
#include <thread>

namespace platform_test {
namespace {

TEST_F(PlatformTest, ShareListsGivesTheSecondContextTheFirstOnesObjectsAndKeepsItCurrent) {
  TestWindow window;
  const HGLRC first = wglCreateContext(window.deviceContext);
  ASSERT_TRUE(wglMakeCurrent(window.deviceContext, first));
  unsigned int texture = 0;
  Gl<GenTexturesFn>("glGenTextures")(1, &texture);
  Gl<BindTextureFn>("glBindTexture")(kGlTexture2D, texture);

  const int attributes[] = {WGL_CONTEXT_MAJOR_VERSION_ARB, 3, WGL_CONTEXT_MINOR_VERSION_ARB, 3, 0};
  const HGLRC second = CreateContextAttribs()(window.deviceContext, nullptr, attributes);
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(wglMakeCurrent(window.deviceContext, second));
  EXPECT_FALSE(Gl<IsTextureFn>("glIsTexture")(texture));
  EXPECT_FALSE(sp::ContextsShareObjects(first, second));

  ASSERT_TRUE(wglShareLists(first, second));
  EXPECT_EQ(wglGetCurrentContext(), second);
  EXPECT_TRUE(Gl<IsTextureFn>("glIsTexture")(texture));
  EXPECT_TRUE(sp::ContextsShareObjects(first, second));

  // A context that holds objects of its own cannot take on another's.
  const HGLRC third = wglCreateContext(window.deviceContext);
  ASSERT_TRUE(wglMakeCurrent(window.deviceContext, third));
  unsigned int own = 0;
  Gl<GenTexturesFn>("glGenTextures")(1, &own);
  Gl<BindTextureFn>("glBindTexture")(kGlTexture2D, own);
  EXPECT_FALSE(wglShareLists(first, third));
  EXPECT_FALSE(sp::ContextsShareObjects(first, third));

  wglMakeCurrent(nullptr, nullptr);
  for (HGLRC context : {first, second, third}) {
    EXPECT_TRUE(wglDeleteContext(context));
  }
}

// The order the effect's render threads use: create, make current, share. The
// context's EGL context is made once, already among its partner's.
TEST_F(PlatformTest, ContextMadeCurrentThenSharedIsCreatedOnce) {
  TestWindow window;
  const HGLRC first = wglCreateContext(window.deviceContext);
  ASSERT_TRUE(wglMakeCurrent(window.deviceContext, first));
  unsigned int texture = 0;
  Gl<GenTexturesFn>("glGenTextures")(1, &texture);
  Gl<BindTextureFn>("glBindTexture")(kGlTexture2D, texture);

  const unsigned long long before = sp::EglContextsCreated();
  const int attributes[] = {WGL_CONTEXT_MAJOR_VERSION_ARB, 3, WGL_CONTEXT_MINOR_VERSION_ARB, 3, 0};
  const HGLRC second = CreateContextAttribs()(window.deviceContext, nullptr, attributes);
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(wglMakeCurrent(window.deviceContext, second));
  ASSERT_TRUE(wglShareLists(first, second));
  ASSERT_TRUE(wglMakeCurrent(window.deviceContext, second));
  EXPECT_EQ(wglGetCurrentContext(), second);
  EXPECT_TRUE(Gl<IsTextureFn>("glIsTexture")(texture));
  int profile = 0;
  Gl<GetIntegervFn>("glGetIntegerv")(kGlContextProfileMask, &profile);
  EXPECT_EQ(profile, kCoreProfileBit);
  EXPECT_EQ(sp::EglContextsCreated() - before, 1u);

  // Shared before it was ever current: created once too.
  const HGLRC third = CreateContextAttribs()(window.deviceContext, nullptr, attributes);
  ASSERT_TRUE(wglShareLists(second, third));
  EXPECT_TRUE(sp::ContextsShareObjects(first, third));
  EXPECT_EQ(sp::EglContextsCreated() - before, 2u);
  ASSERT_TRUE(wglMakeCurrent(window.deviceContext, third));
  EXPECT_TRUE(Gl<IsTextureFn>("glIsTexture")(texture));

  wglMakeCurrent(nullptr, nullptr);
  for (HGLRC context : {first, second, third}) {
    EXPECT_TRUE(wglDeleteContext(context));
  }
}

// A second context current on another thread, or already sharing with a third,
// is refused whether or not it has its EGL context yet.
TEST_F(PlatformTest, ShareListsRefusesASecondContextInUseBeforeItIsNeeded) {
  TestWindow window;
  const HGLRC first = wglCreateContext(window.deviceContext);
  const HGLRC busy = wglCreateContext(window.deviceContext);
  std::promise<void> held;
  std::promise<void> release;
  std::thread holder([&] {
    EXPECT_TRUE(wglMakeCurrent(window.deviceContext, busy));
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  EXPECT_FALSE(wglShareLists(first, busy));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BUSY));
  release.set_value();
  holder.join();

  const HGLRC second = wglCreateContext(window.deviceContext);
  const HGLRC partner = wglCreateContext(window.deviceContext);
  ASSERT_TRUE(wglShareLists(partner, second));
  EXPECT_FALSE(wglShareLists(first, second));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BUSY));
  EXPECT_FALSE(sp::ContextsShareObjects(first, second));
  for (HGLRC context : {first, busy, second, partner}) {
    EXPECT_TRUE(wglDeleteContext(context));
  }
}

}  // namespace
}  // namespace platform_test
