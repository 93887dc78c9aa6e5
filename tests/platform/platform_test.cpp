// The Win32/WGL layer on EGL, exercised directly with real Mesa contexts.

#include <win32_gl.h>
#include <win32_gl_testing.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace sp = sorvanel_platform;

// Raw OpenGL entry points, reached the way a WGL program reaches them.
using GetStringFn = const unsigned char* (*)(unsigned int);
using GetIntegervFn = void (*)(unsigned int, int*);
using GenTexturesFn = void (*)(int, unsigned int*);
using BindTextureFn = void (*)(unsigned int, unsigned int);
using IsTextureFn = unsigned char (*)(unsigned int);
using DeleteTexturesFn = void (*)(int, const unsigned int*);

// Enum values passed to `glGetString`, `glGetIntegerv` and `glBindTexture`. The two profile bits
// are compared against what `glGetIntegerv` writes for the profile mask.
constexpr unsigned int kGlVersion = 0x1F02;
constexpr unsigned int kGlMajorVersion = 0x821B;
constexpr unsigned int kGlMinorVersion = 0x821C;
constexpr unsigned int kGlContextProfileMask = 0x9126;
constexpr int kCoreProfileBit = 0x1;
constexpr int kCompatibilityProfileBit = 0x2;
constexpr unsigned int kGlTexture2D = 0x0DE1;

// Looks an entry point up by name and casts it to `Fn`. A failed lookup records a non-fatal
// failure naming the function but still returns null to the caller.
template <typename Fn>
Fn Gl(const char* name) {
  auto function = reinterpret_cast<Fn>(wglGetProcAddress(name));
  EXPECT_NE(function, nullptr) << name;
  return function;
}

// Only window drawing, OpenGL support, RGBA, 32 colour bits and 8 depth bits are asked for. Every
// other field stays zero from value-initialisation.
PIXELFORMATDESCRIPTOR OpenGLFormat() {
  PIXELFORMATDESCRIPTOR descriptor{};
  descriptor.nSize = sizeof(PIXELFORMATDESCRIPTOR);
  descriptor.nVersion = 1;
  descriptor.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL;
  descriptor.iPixelType = PFD_TYPE_RGBA;
  descriptor.cColorBits = 32;
  descriptor.cDepthBits = 8;
  return descriptor;
}

std::string UniqueClassName() {
  static std::atomic<int> next{0};
  return "PlatformTest" + std::to_string(next++);
}

// A class, window and device context with the OpenGL pixel format set.
struct TestWindow {
  // Initialised before the constructor body runs, so `lpszClassName` can point into this string.
  // The string lives as long as the object.
  std::string className = UniqueClassName();
  HWND window = nullptr;
  HDC deviceContext = nullptr;

  // Steps run in order: register the class, create a window of it, take its DC, then choose and
  // set the pixel format. Checks use `EXPECT`, so a failed step leaves null handles rather than
  // ending the test.
  TestWindow() {
    WNDCLASSEXA windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = DefWindowProcA;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = className.c_str();
    EXPECT_NE(RegisterClassExA(&windowClass), 0);
    window = CreateWindowExA(0, className.c_str(), "test", 0, 0, 0, 8, 8, nullptr, nullptr, nullptr,
                             nullptr);
    EXPECT_NE(window, nullptr);
    deviceContext = GetDC(window);
    EXPECT_NE(deviceContext, nullptr);
    const PIXELFORMATDESCRIPTOR descriptor = OpenGLFormat();
    const int format = ChoosePixelFormat(deviceContext, &descriptor);
    EXPECT_NE(format, 0);
    EXPECT_TRUE(SetPixelFormat(deviceContext, format, &descriptor));
  }
  // The DC is released before the window is destroyed. The class is unregistered last, since a
  // class with a live window refuses it. `EventLogRecordsReleasesInOrder` checks this sequence.
  ~TestWindow() {
    ReleaseDC(window, deviceContext);
    DestroyWindow(window);
    UnregisterClassA(className.c_str(), nullptr);
  }
};

// Yields null when no context is current or when the extension is hidden, as
// `ExtensionListCanLeaveOutCreateContext` shows. Callers make a context current first.
PFNWGLCREATECONTEXTATTRIBSARBPROC CreateContextAttribs() {
  return reinterpret_cast<PFNWGLCREATECONTEXTATTRIBSARBPROC>(
      wglGetProcAddress("wglCreateContextAttribsARB"));
}

class PlatformTest : public ::testing::Test {
 protected:
  // Live counts are recorded before the test, so `ExpectNothingLeaked` compares against what
  // earlier tests left, not against zero.
  void SetUp() override { baseline = sp::GetLiveCounts(); }
  void TearDown() override {
    // The context is released first, so no context stays current on the main thread into the next
    // test.
    wglMakeCurrent(nullptr, nullptr);
    sp::ClearFailures();
    sp::HideCreateContextExtension(false);
    sp::SetDebugListener(nullptr);
  }
  void ExpectNothingLeaked() {
    const sp::LiveCounts now = sp::GetLiveCounts();
    EXPECT_EQ(now.classes, baseline.classes);
    EXPECT_EQ(now.windows, baseline.windows);
    EXPECT_EQ(now.deviceContexts, baseline.deviceContexts);
    EXPECT_EQ(now.contexts, baseline.contexts);
  }
  sp::LiveCounts baseline;
};

TEST_F(PlatformTest, ClassCannotBeUnregisteredWhileItHasAWindow) {
  {
    // Scoped, so the window's destructor has run before `ExpectNothingLeaked` below.
    TestWindow window;
    EXPECT_EQ(sp::GetLiveCounts().windows, baseline.windows + 1);

    WNDCLASSEXA again{};
    again.cbSize = sizeof again;
    again.lpszClassName = window.className.c_str();
    EXPECT_EQ(RegisterClassExA(&again), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_ALREADY_EXISTS));

    // Refused while the window exists; the same call succeeds in the destructor once the window is
    // gone.
    EXPECT_FALSE(UnregisterClassA(window.className.c_str(), nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_HAS_WINDOWS));
  }
  ExpectNothingLeaked();
  // An empty class name and null handles are rejected with failure, not ignored.
  EXPECT_FALSE(UnregisterClassA("", nullptr));
  EXPECT_FALSE(ReleaseDC(nullptr, nullptr));
}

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
  // Folds the version into one number for comparison: 3.3 gives 33, 4.6 gives 46. This is sound
  // because minor versions stay below 10.
  EXPECT_GE(major * 10 + minor, 33);
  profile = 0;
  Gl<GetIntegervFn>("glGetIntegerv")(kGlContextProfileMask, &profile);
  EXPECT_EQ(profile, kCoreProfileBit);
  EXPECT_NE(Gl<GetStringFn>("glGetString")(kGlVersion), nullptr);

  // 3.9 is not an OpenGL version, so creation fails and the last error says why.
  const int badVersion[] = {WGL_CONTEXT_MAJOR_VERSION_ARB, 3, WGL_CONTEXT_MINOR_VERSION_ARB, 9, 0};
  EXPECT_EQ(CreateContextAttribs()(window.deviceContext, nullptr, badVersion), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_VERSION_ARB));

  // Deleting the current context releases it first. The second delete of `plain` fails because its
  // handle is already gone.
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
    // Each context is deleted before the next is made, so this shows a freed handle is not handed
    // out again.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), context), 0);
    seen.push_back(context);
    wglDeleteContext(context);
  }
}

TEST_F(PlatformTest, ContextIsCurrentOnOneThreadAtATimeAndThreadEndReleasesIt) {
  TestWindow window;
  const HGLRC context = wglCreateContext(window.deviceContext);
  ASSERT_NE(context, nullptr);

  // The thread ends without releasing the context; the main thread's successful `wglMakeCurrent`
  // below shows thread exit freed it.
  std::thread([&] {
    EXPECT_EQ(wglGetCurrentContext(), nullptr);  // current context is per thread
    EXPECT_TRUE(wglMakeCurrent(window.deviceContext, context));
    EXPECT_EQ(Gl<GetStringFn>("glGetString")(kGlVersion) != nullptr, true);
  }).join();

  // The thread ended holding it; the context is free again.
  ASSERT_TRUE(wglMakeCurrent(window.deviceContext, context));
  std::thread([&] {
    // While the main thread holds it, another thread can neither make it current (`ERROR_BUSY`)
    // nor delete it.
    EXPECT_FALSE(wglMakeCurrent(window.deviceContext, context));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BUSY));
    EXPECT_FALSE(wglDeleteContext(context));
  }).join();
  EXPECT_TRUE(wglMakeCurrent(nullptr, nullptr));
  EXPECT_EQ(wglGetCurrentContext(), nullptr);
  EXPECT_TRUE(wglDeleteContext(context));
}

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
  // Before sharing, the second context does not see the first context's texture, and the platform
  // reports no shared objects.
  EXPECT_FALSE(Gl<IsTextureFn>("glIsTexture")(texture));
  EXPECT_FALSE(sp::ContextsShareObjects(first, second));

  ASSERT_TRUE(wglShareLists(first, second));
  // Sharing leaves the second context current, and the first context's texture becomes visible
  // through it.
  EXPECT_EQ(wglGetCurrentContext(), second);
  EXPECT_TRUE(Gl<IsTextureFn>("glIsTexture")(texture));
  EXPECT_TRUE(sp::ContextsShareObjects(first, second));

  // A context that holds objects of its own cannot take on another's.
  const HGLRC third = wglCreateContext(window.deviceContext);
  ASSERT_TRUE(wglMakeCurrent(window.deviceContext, third));
  unsigned int own = 0;
  Gl<GenTexturesFn>("glGenTextures")(1, &own);
  Gl<BindTextureFn>("glBindTexture")(kGlTexture2D, own);
  // `third` made and bound a texture of its own, so sharing into it is refused and nothing is
  // joined.
  EXPECT_FALSE(wglShareLists(first, third));
  EXPECT_FALSE(sp::ContextsShareObjects(first, third));

  wglMakeCurrent(nullptr, nullptr);
  for (HGLRC context : {first, second, third}) {
    EXPECT_TRUE(wglDeleteContext(context));
  }
}

TEST_F(PlatformTest, RequestedFailureFiresOnceOnTheChosenCall) {
  TestWindow window;
  // With a count of 1, one call passes before the failure: the first `wglCreateContext` succeeds,
  // the second fails, the third succeeds again.
  sp::FailNextCall("wglCreateContext", 1);
  const HGLRC first = wglCreateContext(window.deviceContext);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(wglCreateContext(window.deviceContext), nullptr);
  const HGLRC third = wglCreateContext(window.deviceContext);
  EXPECT_NE(third, nullptr);
  wglDeleteContext(first);
  wglDeleteContext(third);

  // Without a count, the very next call fails; the call after it succeeds.
  sp::FailNextCall("GetDC");
  EXPECT_EQ(GetDC(window.window), nullptr);
  const HDC second = GetDC(window.window);
  EXPECT_NE(second, nullptr);
  ReleaseDC(window.window, second);
}

TEST_F(PlatformTest, ExtensionListCanLeaveOutCreateContext) {
  TestWindow window;
  const HGLRC context = wglCreateContext(window.deviceContext);
  // With no context current, `wglGetProcAddress` gives null even for the extension-string query.
  EXPECT_EQ(wglGetProcAddress("wglGetExtensionsStringARB"), nullptr);  // nothing current yet
  ASSERT_TRUE(wglMakeCurrent(window.deviceContext, context));
  auto extensions = reinterpret_cast<PFNWGLGETEXTENSIONSSTRINGARBPROC>(
      wglGetProcAddress("wglGetExtensionsStringARB"));
  ASSERT_NE(extensions, nullptr);
  EXPECT_NE(std::strstr(extensions(window.deviceContext), "WGL_ARB_create_context"), nullptr);
  EXPECT_NE(CreateContextAttribs(), nullptr);

  // Hiding takes the name out of the extension string and also makes its entry point unreachable.
  sp::HideCreateContextExtension(true);
  EXPECT_EQ(std::strstr(extensions(window.deviceContext), "WGL_ARB_create_context"), nullptr);
  EXPECT_EQ(CreateContextAttribs(), nullptr);
  wglMakeCurrent(nullptr, nullptr);
  wglDeleteContext(context);
}

TEST_F(PlatformTest, DebugOutputReachesOnlyAnAttachedListener) {
  // Output sent with no listener attached is dropped. An empty string is still delivered while a
  // listener is attached.
  OutputDebugStringA("dropped");
  std::vector<std::string> received;
  sp::SetDebugListener([&received](const char* text) { received.emplace_back(text); });
  OutputDebugStringA("a");
  OutputDebugStringA("");
  sp::SetDebugListener(nullptr);
  OutputDebugStringA("dropped too");
  EXPECT_EQ(received, (std::vector<std::string>{"a", ""}));
}

TEST_F(PlatformTest, EventLogRecordsReleasesInOrder) {
  // Cleared so that index 0 of the log is this test's first creation.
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
  // Four context events come first, then the three releases from the `TestWindow` destructor in
  // its order. `HandleId` gives the number a handle is logged under.
  ASSERT_GE(log.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 4), expected);
  EXPECT_EQ(log[4].rfind("ReleaseDC ", 0), 0u);
  EXPECT_EQ(log[5].rfind("DestroyWindow ", 0), 0u);
  EXPECT_EQ(log[6], "UnregisterClassA " + className);
  ExpectNothingLeaked();
}

}  // namespace
