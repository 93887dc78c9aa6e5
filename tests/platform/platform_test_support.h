/*
 * Shared helpers for the platform test files: typed OpenGL lookups, a window whose device context
 * already has an OpenGL pixel format, and the `PlatformTest` fixture. A fixture test runs in this
 * order. `SetUp` records the live object counts. The test builds `TestWindow`s and contexts on
 * them and releases them. It may then call `ExpectNothingLeaked`, and `TearDown` resets every
 * process-wide testing hook. The helpers are inline or templates, so each test file that includes
 * this header gets the same definitions.
 */
#pragma once

// Shared pieces of the platform tests: OpenGL entry points reached the way a
// WGL program reaches them, a window with the OpenGL pixel format, and a
// fixture that restores the testing hooks and counts what a test left alive.

#include <win32_gl.h>
#include <win32_gl_testing.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace platform_test {

namespace sp = sorvanel_platform;

// Raw OpenGL entry points, reached the way a WGL program reaches them.
using GetStringFn = const unsigned char* (*)(unsigned int);
using GetIntegervFn = void (*)(unsigned int, int*);
using GenTexturesFn = void (*)(int, unsigned int*);
using BindTextureFn = void (*)(unsigned int, unsigned int);
using IsTextureFn = unsigned char (*)(unsigned int);
using DeleteTexturesFn = void (*)(int, const unsigned int*);

constexpr unsigned int kGlVersion = 0x1F02;
constexpr unsigned int kGlMajorVersion = 0x821B;
constexpr unsigned int kGlMinorVersion = 0x821C;
constexpr unsigned int kGlContextProfileMask = 0x9126;
constexpr int kCoreProfileBit = 0x1;
constexpr int kCompatibilityProfileBit = 0x2;
constexpr unsigned int kGlTexture2D = 0x0DE1;

template <typename Fn>
Fn Gl(const char* name) {
  auto function = reinterpret_cast<Fn>(wglGetProcAddress(name));
  EXPECT_NE(function, nullptr) << name;
  return function;
}

inline PIXELFORMATDESCRIPTOR OpenGLFormat() {
  PIXELFORMATDESCRIPTOR descriptor{};
  descriptor.nSize = sizeof(PIXELFORMATDESCRIPTOR);
  descriptor.nVersion = 1;
  descriptor.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL;
  descriptor.iPixelType = PFD_TYPE_RGBA;
  descriptor.cColorBits = 32;
  descriptor.cDepthBits = 8;
  return descriptor;
}

// The counter is static and atomic, so every call in the process yields a new name
// ("PlatformTest0", "PlatformTest1", …). A window built in one test can never meet a class name
// that is still registered.
inline std::string UniqueClassName() {
  static std::atomic<int> next{0};
  return "PlatformTest" + std::to_string(next++);
}

// A class, window and device context with the OpenGL pixel format set.
struct TestWindow {
  std::string className = UniqueClassName();
  HWND window = nullptr;
  HDC deviceContext = nullptr;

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
  // Release runs in the reverse order of construction. The class goes last because it cannot be
  // unregistered while it still has a window.
  ~TestWindow() {
    ReleaseDC(window, deviceContext);
    DestroyWindow(window);
    UnregisterClassA(className.c_str(), nullptr);
  }
};

inline PFNWGLCREATECONTEXTATTRIBSARBPROC CreateContextAttribs() {
  return reinterpret_cast<PFNWGLCREATECONTEXTATTRIBSARBPROC>(
      wglGetProcAddress("wglCreateContextAttribsARB"));
}

class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override { baseline = sp::GetLiveCounts(); }
  // Besides the hooks `platform_test.cpp` resets, this clears any made-up EGL device list and any
  // device named by a host option. Without that, a failing test would leave later device choices
  // forced.
  void TearDown() override {
    wglMakeCurrent(nullptr, nullptr);
    sp::ClearFailures();
    sp::HideCreateContextExtension(false);
    sp::SetDebugListener(nullptr);
    sp::FakeEglDevices(std::nullopt);
    sp::NameEglDevice(-1, "");
  }
  // Only gives a useful answer after every object the test made has been released, so callers let
  // their `TestWindow` leave scope first.
  void ExpectNothingLeaked() {
    const sp::LiveCounts now = sp::GetLiveCounts();
    EXPECT_EQ(now.classes, baseline.classes);
    EXPECT_EQ(now.windows, baseline.windows);
    EXPECT_EQ(now.deviceContexts, baseline.deviceContexts);
    EXPECT_EQ(now.contexts, baseline.contexts);
  }
  sp::LiveCounts baseline;
};

}  // namespace platform_test
