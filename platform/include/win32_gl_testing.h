#pragma once

// Controls and observations of the platform layer for tests and the host.
// Not part of the system's interface: the effect itself never includes this.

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

}  // namespace sorvanel_platform
