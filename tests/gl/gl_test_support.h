/*
 * Helpers shared by the OpenGL tests. HostContext registers its own window class and creates a
 * small window, a device context and a legacy OpenGL context, then makes that context current,
 * standing in for the context a host keeps current; its destructor releases them in reverse order.
 * DebugCapture installs a listener with the platform layer for its lifetime and, under a mutex,
 * appends each string it receives, so strings sent from other threads are kept and can be read
 * safely. ExpectSameCounts compares two live-count snapshots field by field.
 */
#pragma once

// Shared pieces of the framework tests: a host context of the test's own,
// capture of standard streams and of the debugger channel.

#include "gl_base.h"
#include "output_capture.h"

#include <win32_gl.h>
#include <win32_gl_testing.h>

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace gl_test {

// An OpenGL context that the test holds current, as the host does while it
// calls the effect.
struct HostContext {
  std::string className;
  HWND window = nullptr;
  HDC deviceContext = nullptr;
  HGLRC context = nullptr;

  HostContext() {
    // Shared by all hosts, so each host gets a distinct class name such as "TestHost0" or
    // "TestHost1", and two hosts never register the same class.
    static std::atomic<int> next{0};
    className = "TestHost" + std::to_string(next++);
    WNDCLASSEXA windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = DefWindowProcA;
    windowClass.lpszClassName = className.c_str();
    EXPECT_NE(RegisterClassExA(&windowClass), 0);
    window = CreateWindowExA(0, className.c_str(), "host", 0, 0, 0, 8, 8, nullptr, nullptr, nullptr,
                             nullptr);
    deviceContext = GetDC(window);
    PIXELFORMATDESCRIPTOR descriptor{};
    descriptor.nSize = sizeof descriptor;
    descriptor.nVersion = 1;
    // Asks only for a window-drawable pixel format with OpenGL support; no depth, colour size or
    // double buffering is requested.
    descriptor.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL;
    descriptor.iPixelType = PFD_TYPE_RGBA;
    EXPECT_TRUE(
        SetPixelFormat(deviceContext, ChoosePixelFormat(deviceContext, &descriptor), &descriptor));
    context = wglCreateContext(deviceContext);
    EXPECT_NE(context, nullptr);
    MakeCurrent();
  }
  ~HostContext() {
    wglDeleteContext(context);
    ReleaseDC(window, deviceContext);
    DestroyWindow(window);
    UnregisterClassA(className.c_str(), nullptr);
  }
  void MakeCurrent() { EXPECT_TRUE(wglMakeCurrent(deviceContext, context)); }
  bool IsCurrent() const {
    // Checks both handles, because the same context current on a different device context must not
    // count as the host being current.
    return wglGetCurrentContext() == context && wglGetCurrentDC() == deviceContext;
  }
};

using test_support::StreamCapture;

// The strings sent to OutputDebugStringA within the object's lifetime.
class DebugCapture {
 public:
  DebugCapture() {
    sorvanel_platform::SetDebugListener([this](const char* text) {
      std::lock_guard<std::mutex> lock(mutex_);
      sent_.emplace_back(text);
    });
  }
  ~DebugCapture() { sorvanel_platform::SetDebugListener(nullptr); }
  std::vector<std::string> Sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> sent_;
};

inline void ExpectSameCounts(const sorvanel_platform::LiveCounts& expected,
                             const sorvanel_platform::LiveCounts& now) {
  EXPECT_EQ(now.classes, expected.classes);
  EXPECT_EQ(now.windows, expected.windows);
  EXPECT_EQ(now.deviceContexts, expected.deviceContexts);
  EXPECT_EQ(now.contexts, expected.contexts);
}

}  // namespace gl_test
