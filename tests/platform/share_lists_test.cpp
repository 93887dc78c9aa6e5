// wglShareLists, emulated by re-creating the second context in the first one's
// share group (platform/share_lists.cpp).

#include "platform_test_support.h"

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

}  // namespace
}  // namespace platform_test
