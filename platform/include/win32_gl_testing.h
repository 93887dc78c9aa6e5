#pragma once

// Controls and observations of the platform layer for tests and the host.
// Not part of the system's interface: the effect itself never includes this.
// The EGL devices are here too: the host lists them and checks a device named
// by the user before the platform opens its display.

#include <win32_gl.h>

#include <functional>
#include <string>
#include <vector>

namespace sorvanel_platform {

// Makes the (skip + 1)-th next call of the named function fail as the system
// would (null, 0 or FALSE, with GetLastError set). Names are the exported
// ones, e.g. "wglCreateContext", "RegisterClassExA", "wglCreateContextAttribsARB",
// "wglGetExtensionsStringARB". Each request fires once.
SORVANEL_WINAPI_EXPORT void FailNextCall(const std::string& function, int skip = 0);
// Forgets every pending failure request.
SORVANEL_WINAPI_EXPORT void ClearFailures();

// Leaves WGL_ARB_create_context (and _profile) out of the extension list and
// makes wglGetProcAddress refuse "wglCreateContextAttribsARB".
SORVANEL_WINAPI_EXPORT void HideCreateContextExtension(bool hide);

// A debugger attached to OutputDebugStringA: receives every string sent.
// Without a listener the strings are dropped. An empty function detaches.
using DebugListener = std::function<void(const char* text)>;
SORVANEL_WINAPI_EXPORT void SetDebugListener(DebugListener listener);

struct LiveCounts {
  int classes = 0;
  int windows = 0;
  int deviceContexts = 0;
  int contexts = 0;
};
SORVANEL_WINAPI_EXPORT LiveCounts GetLiveCounts();

// EGL contexts created since the process began (a context gets its EGL context
// when first needed; wglShareLists may create it anew).
SORVANEL_WINAPI_EXPORT unsigned long long EglContextsCreated();

// Names of the registered window classes, in registration order.
SORVANEL_WINAPI_EXPORT std::vector<std::string> RegisteredClassNames();

// One entry per event, oldest first: "wglCreateContext <id>",
// "wglCreateContextAttribsARB <id>", "wglShareLists <id> <id>",
// "wglDeleteContext <id>", "ReleaseDC <id>", "DestroyWindow <id>",
// "UnregisterClassA <name>" (successful calls only). <id> is the handle's
// value in decimal, see HandleId.
SORVANEL_WINAPI_EXPORT std::vector<std::string> EventLog();
SORVANEL_WINAPI_EXPORT void ClearEventLog();

template <typename Handle>
unsigned long long HandleId(Handle handle) {
  return static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(handle));
}

// Whether two contexts share their objects (a context shares with itself).
SORVANEL_WINAPI_EXPORT bool ContextsShareObjects(HGLRC first, HGLRC second);

// GL_RENDERER, e.g. "llvmpipe (LLVM 15.0.6, 256 bits)", of the latest context
// made for a window of `module`'s classes (null: the program's) and made
// current; empty while the module has made none current.
SORVANEL_WINAPI_EXPORT std::string RendererOf(HINSTANCE module);

// The environment variable that names the EGL device by its index in
// ListEglDevices; the platform reads it when it opens its display.
constexpr const char* kGpuVariable = "SORVANEL_GPU";

struct EglDevice {
  bool software = false;   // EGL_MESA_device_software: Mesa's renderer on the CPU
  std::string renderNode;  // its DRM render node (/dev/dri/renderD128); empty when none
  std::string renderer;    // GL_RENDERER of a context on it; empty when not asked or none was made
};

// The devices the EGL lists (EGL_EXT_device_enumeration), in its order; none
// where it cannot list them or cannot open a display on one
// (EGL_EXT_platform_device). `withRenderers` makes a context on each to ask
// its renderer, then drops it; the thread's current context is kept.
SORVANEL_WINAPI_EXPORT std::vector<EglDevice> ListEglDevices(bool withRenderers = false);

struct DeviceChoice {
  int index = -1;      // into the list; -1 when none
  std::string reason;  // why that one, or why none
};

// The device the display is opened on: the one `named` gives the index of
// (SORVANEL_GPU's value; null or empty when unset), else the first hardware
// device, else the first software one. A name that is not the index of a
// listed device chooses none.
SORVANEL_WINAPI_EXPORT DeviceChoice ChooseEglDevice(const std::vector<EglDevice>& devices,
                                                    const char* named);

}  // namespace sorvanel_platform
