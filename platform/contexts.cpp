// WGL contexts: create (plain and through WGL_ARB_create_context), delete, make
// current, and the entry points wglGetProcAddress hands out. EGL keeps the
// bound API per thread and starts each thread on OpenGL ES, and which context
// eglMakeCurrent releases depends on it, so every call here that creates,
// switches or drops a context binds OpenGL first on the thread it runs on.
//
// A context gets its EGL context when first needed: wglMakeCurrent of a
// context that has none only records it as current, and the thread's next
// wglGetProcAddress, wglGetCurrentContext or wglGetCurrentDC (what a program
// calls before it draws) or a wglShareLists naming it makes and binds it. A
// context made, made current and then shared is so created once, already
// among its partners.

#include "state.h"

#include <EGL/egl.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace sorvanel_platform::detail {

thread_local ThreadCurrent t_current;

// A thread that ends leaves no context current, as on the system.
ThreadCurrent::~ThreadCurrent() {
  if (context == 0) {
    return;
  }
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  auto found = state.contexts.find(context);
  if (found != state.contexts.end() && found->second.currentThread == std::this_thread::get_id()) {
    if (!unbound) {
      eglBindAPI(EGL_OPENGL_API);
      eglMakeCurrent(state.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    }
    found->second.currentThread = std::thread::id();
  }
  context = 0;
  deviceContext = 0;
  unbound = false;
  eglReleaseThread();
}

namespace {

// "4.5 (Core Profile) Mesa 22.3.6" gives 45; 0 when it does not parse.
int VersionOf(const char* text) {
  if (text == nullptr || text[0] < '0' || text[0] > '9' || text[1] != '.' || text[2] < '0' ||
      text[2] > '9') {
    return 0;
  }
  return (text[0] - '0') * 10 + (text[2] - '0');
}

// What the driver gave the context just bound: the versions a later request
// can be held to without creating a context at once, and the renderer.
void NoteDriverVersion(State& state, const ContextRecord& record) {
  using GetStringFn = const unsigned char* (*)(unsigned int);
  constexpr unsigned int kGlRenderer = 0x1F01;
  constexpr unsigned int kGlVersion = 0x1F02;
  auto getString = reinterpret_cast<GetStringFn>(eglGetProcAddress("glGetString"));
  if (getString == nullptr) {
    return;
  }
  if (const auto* renderer = getString(kGlRenderer)) {
    state.renderers[record.module] = reinterpret_cast<const char*>(renderer);
  }
  const char* text = reinterpret_cast<const char*>(getString(kGlVersion));
  const int version = VersionOf(text);
  const bool core = text != nullptr && std::strstr(text, "Core Profile") != nullptr;
  int& highest = core || record.core ? state.highestCore : state.highestCompatibility;
  highest = std::max(highest, version);
}

HGLRC AddContext(State& state, ContextRecord record, const char* creator) {
  const HandleValue value = state.nextHandle++;
  state.contexts.emplace(value, std::move(record));
  LogEvent(state, std::string(creator) + " " + std::to_string(value));
  return HandleOf<HGLRC>(value);
}

// Makes the calling thread's current context usable: creates its EGL context
// if it has none and binds it. On failure the thread is left with no current
// context and the last error set.
bool BindUnbound(State& state) {
  auto found = state.contexts.find(t_current.context);
  if (found != state.contexts.end() &&
      BindOnThisThread(state, found->first, found->second, t_current.deviceContext)) {
    return true;
  }
  if (found != state.contexts.end()) {
    found->second.currentThread = std::thread::id();
  }
  t_current = {};
  t_lastError = ERROR_GEN_FAILURE;
  return false;
}

void BindUnboundOnThisThread() {
  if (!t_current.unbound) {
    return;
  }
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (t_current.unbound) {
    BindUnbound(state);
  }
}

// The window behind a device context that can take a new context: it exists
// and has its pixel format. Null, with the last error set, otherwise.
WindowRecord* WindowForNewContext(State& state, HDC deviceContext) {
  WindowRecord* window = WindowOfDC(state, deviceContext);
  if (window == nullptr) {
    return Fail<WindowRecord*>(ERROR_INVALID_HANDLE, nullptr);
  }
  if (window->pixelFormat == 0) {
    return Fail<WindowRecord*>(ERROR_INVALID_PIXEL_FORMAT, nullptr);
  }
  return window;
}

HGLRC WINAPI CreateContextAttribs(HDC deviceContext, HGLRC shareContext, const int* attributeList) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (ShouldFail(state, "wglCreateContextAttribsARB")) {
    return Fail<HGLRC>(ERROR_GEN_FAILURE, nullptr);
  }
  WindowRecord* window = WindowForNewContext(state, deviceContext);
  if (window == nullptr) {
    return nullptr;
  }
  const ContextRecord* share = nullptr;
  if (shareContext != nullptr) {
    auto found = state.contexts.find(ValueOf(shareContext));
    if (found == state.contexts.end()) {
      return Fail<HGLRC>(ERROR_INVALID_HANDLE, nullptr);
    }
    share = &found->second;
  }

  int major = 1;
  int minor = 0;
  int flags = 0;
  int profile = WGL_CONTEXT_CORE_PROFILE_BIT_ARB;
  for (const int* at = attributeList; at != nullptr && at[0] != 0; at += 2) {
    switch (at[0]) {
      case WGL_CONTEXT_MAJOR_VERSION_ARB: major = at[1]; break;
      case WGL_CONTEXT_MINOR_VERSION_ARB: minor = at[1]; break;
      case WGL_CONTEXT_FLAGS_ARB: flags = at[1]; break;
      case WGL_CONTEXT_PROFILE_MASK_ARB: profile = at[1]; break;
      case WGL_CONTEXT_LAYER_PLANE_ARB:
        if (at[1] != 0) {
          return Fail<HGLRC>(ERROR_INVALID_PARAMETER, nullptr);
        }
        break;
      default: return Fail<HGLRC>(ERROR_INVALID_PARAMETER, nullptr);
    }
  }
  const int highestMinor[] = {-1, 5, 1, 3, 6};
  if (major < 1 || major > 4 || minor < 0 || minor > highestMinor[major]) {
    return Fail<HGLRC>(ERROR_INVALID_VERSION_ARB, nullptr);
  }
  if ((flags & ~(WGL_CONTEXT_DEBUG_BIT_ARB | WGL_CONTEXT_FORWARD_COMPATIBLE_BIT_ARB)) != 0) {
    return Fail<HGLRC>(ERROR_INVALID_PARAMETER, nullptr);
  }
  const bool profiled = major > 3 || (major == 3 && minor >= 2);
  if (profiled && profile != WGL_CONTEXT_CORE_PROFILE_BIT_ARB &&
      profile != WGL_CONTEXT_COMPATIBILITY_PROFILE_BIT_ARB) {
    return Fail<HGLRC>(ERROR_INVALID_PROFILE_ARB, nullptr);
  }

  std::vector<EGLint> attributes = {EGL_CONTEXT_MAJOR_VERSION, major, EGL_CONTEXT_MINOR_VERSION,
                                    minor};
  if (profiled) {
    attributes.insert(attributes.end(), {EGL_CONTEXT_OPENGL_PROFILE_MASK,
                                         profile == WGL_CONTEXT_CORE_PROFILE_BIT_ARB
                                             ? EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT
                                             : EGL_CONTEXT_OPENGL_COMPATIBILITY_PROFILE_BIT});
  }
  if ((flags & WGL_CONTEXT_DEBUG_BIT_ARB) != 0) {
    attributes.insert(attributes.end(), {EGL_CONTEXT_OPENGL_DEBUG, EGL_TRUE});
  }
  if ((flags & WGL_CONTEXT_FORWARD_COMPATIBLE_BIT_ARB) != 0) {
    attributes.insert(attributes.end(), {EGL_CONTEXT_OPENGL_FORWARD_COMPATIBLE, EGL_TRUE});
  }
  attributes.push_back(EGL_NONE);

  ContextRecord record;
  record.attributes = std::move(attributes);
  record.core = profiled && profile == WGL_CONTEXT_CORE_PROFILE_BIT_ARB;
  record.shareGroup = share != nullptr ? share->shareGroup : state.nextShareGroup;
  record.pixelFormat = window->pixelFormat;
  record.module = window->classKey.first;
  // A version the driver has not yet shown it has is asked for at once, so
  // that a driver without it refuses here, as the system does.
  const int version = major * 10 + minor;
  const int known = record.core ? std::max(state.highestCore, state.highestCompatibility)
                                : state.highestCompatibility;
  const bool forwardCompatible = (flags & WGL_CONTEXT_FORWARD_COMPATIBLE_BIT_ARB) != 0;
  if (version > known || (forwardCompatible && major < 3)) {
    if (!MakeEglContext(state, record)) {
      return Fail<HGLRC>(ERROR_INVALID_VERSION_ARB, nullptr);
    }
    int& highest = record.core ? state.highestCore : state.highestCompatibility;
    highest = std::max(highest, version);
  }
  if (share == nullptr) {
    ++state.nextShareGroup;
  }
  return AddContext(state, std::move(record), "wglCreateContextAttribsARB");
}

const char* WINAPI GetExtensionsString(HDC) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (ShouldFail(state, "wglGetExtensionsStringARB")) {
    return Fail<const char*>(ERROR_GEN_FAILURE, nullptr);
  }
  return state.hideCreateContext ? "WGL_ARB_extensions_string WGL_ARB_pixel_format"
                                 : "WGL_ARB_extensions_string WGL_ARB_create_context "
                                   "WGL_ARB_create_context_profile WGL_ARB_pixel_format";
}

}  // namespace

EGLContext PartnerIn(const State& state, int group, const ContextRecord* self) {
  for (const auto& [value, other] : state.contexts) {
    if (&other != self && other.shareGroup == group && other.egl != EGL_NO_CONTEXT) {
      return other.egl;
    }
  }
  return EGL_NO_CONTEXT;
}

bool MakeEglContext(State& state, ContextRecord& record) {
  if (record.egl != EGL_NO_CONTEXT) {
    return true;
  }
  eglBindAPI(EGL_OPENGL_API);
  record.egl =
      eglCreateContext(state.display, state.config, PartnerIn(state, record.shareGroup, &record),
                       record.attributes.data());
  if (record.egl == EGL_NO_CONTEXT) {
    return false;
  }
  ++state.eglContextsCreated;
  return true;
}

bool BindOnThisThread(State& state, HandleValue value, ContextRecord& record,
                      HandleValue deviceContext) {
  if (!MakeEglContext(state, record)) {
    return false;
  }
  EGLSurface surface = EGL_NO_SURFACE;
  if (WindowRecord* window = WindowOfDC(state, HandleOf<HDC>(deviceContext))) {
    surface = window->surface;
  }
  eglBindAPI(EGL_OPENGL_API);
  if (eglMakeCurrent(state.display, surface, surface, record.egl) != EGL_TRUE) {
    return false;
  }
  const bool first = !record.everCurrent;
  record.currentThread = std::this_thread::get_id();
  record.everCurrent = true;
  t_current.context = value;
  t_current.deviceContext = deviceContext;
  t_current.unbound = false;
  if (first) {
    NoteDriverVersion(state, record);
  }
  return true;
}

}  // namespace sorvanel_platform::detail

using namespace sorvanel_platform::detail;

extern "C" {

HGLRC WINAPI wglCreateContext(HDC deviceContext) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (ShouldFail(state, "wglCreateContext")) {
    return Fail<HGLRC>(ERROR_GEN_FAILURE, nullptr);
  }
  WindowRecord* window = WindowForNewContext(state, deviceContext);
  if (window == nullptr) {
    return nullptr;
  }
  ContextRecord record;
  record.attributes = {EGL_NONE};  // the driver's compatibility profile
  record.shareGroup = state.nextShareGroup++;
  record.pixelFormat = window->pixelFormat;
  record.module = window->classKey.first;
  return AddContext(state, std::move(record), "wglCreateContext");
}

BOOL WINAPI wglDeleteContext(HGLRC context) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (ShouldFail(state, "wglDeleteContext")) {
    return Fail<BOOL>(ERROR_GEN_FAILURE, FALSE);
  }
  auto found = state.contexts.find(ValueOf(context));
  if (found == state.contexts.end()) {
    return Fail<BOOL>(ERROR_INVALID_HANDLE, FALSE);
  }
  ContextRecord& record = found->second;
  if (record.currentThread != std::thread::id() &&
      record.currentThread != std::this_thread::get_id()) {
    return Fail<BOOL>(ERROR_BUSY, FALSE);
  }
  eglBindAPI(EGL_OPENGL_API);
  if (record.currentThread == std::this_thread::get_id()) {
    if (!t_current.unbound) {
      eglMakeCurrent(state.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    }
    t_current = {};
  }
  if (record.egl != EGL_NO_CONTEXT) {
    eglDestroyContext(state.display, record.egl);
  }
  state.contexts.erase(found);
  LogEvent(state, "wglDeleteContext " + std::to_string(ValueOf(context)));
  return TRUE;
}

BOOL WINAPI wglMakeCurrent(HDC deviceContext, HGLRC context) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (ShouldFail(state, "wglMakeCurrent")) {
    return Fail<BOOL>(ERROR_GEN_FAILURE, FALSE);
  }
  eglBindAPI(EGL_OPENGL_API);
  auto previous = state.contexts.find(t_current.context);
  if (context == nullptr) {
    if (previous != state.contexts.end()) {
      if (!t_current.unbound) {
        eglMakeCurrent(state.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
      }
      previous->second.currentThread = std::thread::id();
    }
    t_current = {};
    return TRUE;
  }
  auto found = state.contexts.find(ValueOf(context));
  if (found == state.contexts.end()) {
    return Fail<BOOL>(ERROR_INVALID_HANDLE, FALSE);
  }
  WindowRecord* window = WindowOfDC(state, deviceContext);
  if (window == nullptr) {
    return Fail<BOOL>(ERROR_INVALID_HANDLE, FALSE);
  }
  ContextRecord& record = found->second;
  if (window->pixelFormat != record.pixelFormat) {
    return Fail<BOOL>(ERROR_INVALID_PIXEL_FORMAT, FALSE);
  }
  if (record.currentThread != std::thread::id() &&
      record.currentThread != std::this_thread::get_id()) {
    return Fail<BOOL>(ERROR_BUSY, FALSE);
  }
  if (record.egl == EGL_NO_CONTEXT) {
    // Made when first needed (see the top of this file); until then the
    // thread's previous context must not take the thread's drawing.
    if (previous != state.contexts.end() && previous != found && !t_current.unbound) {
      eglMakeCurrent(state.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    }
  } else if (!BindOnThisThread(state, ValueOf(context), record, ValueOf(deviceContext))) {
    return Fail<BOOL>(ERROR_GEN_FAILURE, FALSE);
  }
  if (previous != state.contexts.end() && previous != found) {
    previous->second.currentThread = std::thread::id();
  }
  record.currentThread = std::this_thread::get_id();
  t_current.context = ValueOf(context);
  t_current.deviceContext = ValueOf(deviceContext);
  t_current.unbound = record.egl == EGL_NO_CONTEXT;
  return TRUE;
}

HGLRC WINAPI wglGetCurrentContext() {
  BindUnboundOnThisThread();
  return HandleOf<HGLRC>(t_current.context);
}

HDC WINAPI wglGetCurrentDC() {
  BindUnboundOnThisThread();
  return HandleOf<HDC>(t_current.deviceContext);
}

PROC WINAPI wglGetProcAddress(LPCSTR name) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (ShouldFail(state, "wglGetProcAddress")) {
    return Fail<PROC>(127, nullptr);
  }
  if (name == nullptr || t_current.context == 0) {
    return Fail<PROC>(127, nullptr);
  }
  if (t_current.unbound && !BindUnbound(state)) {
    return nullptr;
  }
  if (std::strcmp(name, "wglGetExtensionsStringARB") == 0) {
    return reinterpret_cast<PROC>(&GetExtensionsString);
  }
  if (std::strcmp(name, "wglCreateContextAttribsARB") == 0) {
    return state.hideCreateContext ? Fail<PROC>(127, nullptr)
                                   : reinterpret_cast<PROC>(&CreateContextAttribs);
  }
  if (std::strncmp(name, "gl", 2) == 0) {
    return reinterpret_cast<PROC>(eglGetProcAddress(name));
  }
  return Fail<PROC>(127, nullptr);
}

}  // extern "C"
