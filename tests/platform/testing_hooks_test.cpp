// The hooks of win32_gl_testing.h that tests of other areas rely on: requested
// failures, the hidden create-context extension and the event log
// (platform/testing_hooks.cpp).

#include "platform_test_support.h"

#include <cstring>
#include <string>
#include <vector>

namespace platform_test {
namespace {

// The count 1 lets one call through before the failure: the first creation succeeds, the second
// returns null and the third succeeds, so a requested failure is spent on exactly one call.
TEST_F(PlatformTest, RequestedFailureFiresOnceOnTheChosenCall) {
  TestWindow window;
  sp::FailNextCall("wglCreateContext", 1);
  const HGLRC first = wglCreateContext(window.deviceContext);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(wglCreateContext(window.deviceContext), nullptr);
  const HGLRC third = wglCreateContext(window.deviceContext);
  EXPECT_NE(third, nullptr);
  wglDeleteContext(first);
  wglDeleteContext(third);

  // With no count given, the very next GetDC fails and the one after it succeeds again.
  sp::FailNextCall("GetDC");
  EXPECT_EQ(GetDC(window.window), nullptr);
  const HDC second = GetDC(window.window);
  EXPECT_NE(second, nullptr);
  ReleaseDC(window.window, second);
}

TEST_F(PlatformTest, ExtensionListCanLeaveOutCreateContext) {
  TestWindow window;
  const HGLRC context = wglCreateContext(window.deviceContext);
  // With no context current, the lookup returns null; the function is only found after
  // wglMakeCurrent below.
  EXPECT_EQ(wglGetProcAddress("wglGetExtensionsStringARB"), nullptr);  // nothing current yet
  ASSERT_TRUE(wglMakeCurrent(window.deviceContext, context));
  auto extensions = reinterpret_cast<PFNWGLGETEXTENSIONSSTRINGARBPROC>(
      wglGetProcAddress("wglGetExtensionsStringARB"));
  ASSERT_NE(extensions, nullptr);
  EXPECT_NE(std::strstr(extensions(window.deviceContext), "WGL_ARB_create_context"), nullptr);
  EXPECT_NE(CreateContextAttribs(), nullptr);

  // Hiding takes effect on the function pointer already fetched: the same call now returns a
  // string without the name, and CreateContextAttribs gives null.
  sp::HideCreateContextExtension(true);
  EXPECT_EQ(std::strstr(extensions(window.deviceContext), "WGL_ARB_create_context"), nullptr);
  EXPECT_EQ(CreateContextAttribs(), nullptr);
  wglMakeCurrent(nullptr, nullptr);
  wglDeleteContext(context);
}

TEST_F(PlatformTest, EventLogRecordsReleasesInOrder) {
  sp::ClearEventLog();
  HGLRC a = nullptr;
  HGLRC b = nullptr;
  std::string className;
  {
    TestWindow window;
    className = window.className;
    a = wglCreateContext(window.deviceContext);
    b = wglCreateContext(window.deviceContext);
    wglDeleteContext(b);
    wglDeleteContext(a);
  }
  const std::vector<std::string> log = sp::EventLog();
  const std::vector<std::string> expected = {
      "wglCreateContext " + std::to_string(sp::HandleId(a)),
      "wglCreateContext " + std::to_string(sp::HandleId(b)),
      "wglDeleteContext " + std::to_string(sp::HandleId(b)),
      "wglDeleteContext " + std::to_string(sp::HandleId(a)),
  };
  // The four context events come first; closing the window's scope then logs ReleaseDC,
  // DestroyWindow and UnregisterClassA in that order, and more entries may follow.
  ASSERT_GE(log.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 4), expected);
  // rfind with position 0 tests only the prefix, so the handle number that follows is not pinned.
  EXPECT_EQ(log[4].rfind("ReleaseDC ", 0), 0u);
  EXPECT_EQ(log[5].rfind("DestroyWindow ", 0), 0u);
  EXPECT_EQ(log[6], "UnregisterClassA " + className);
  ExpectNothingLeaked();
}

}  // namespace
}  // namespace platform_test
