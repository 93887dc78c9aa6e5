// WGL contexts: create (plain and through WGL_ARB_create_context), delete, make
// current, and the entry points wglGetProcAddress hands out. EGL keeps the
// bound API per thread and starts each thread on OpenGL ES, and which context
// eglMakeCurrent releases depends on it, so every call here that creates,
// switches or drops a context binds OpenGL first on the thread it runs on.

#include "state.h"

#include <EGL/egl.h>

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
    eglBindAPI(EGL_OPENGL_API);
    eglMakeCurrent(state.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    found->second.currentThread = std::thread::id();
  }
  context = 0;
  deviceContext = 0;
  eglReleaseThread();
}

namespace {

HGLRC AddContext(State& state, EGLContext egl, std::vector<EGLint> attributes, int shareGroup,
                 int pixelFormat, const char* creator) {
  const HandleValue value = state.nextHandle++;
  ContextRecord record;
  record.egl = egl;
  record.attributes = std::move(attributes);
  record.shareGroup = shareGroup;
  record.pixelFormat = pixelFormat;
  state.contexts.emplace(value, std::move(record));
  LogEvent(state, std::string(creator) + " " + std::to_string(value));
  return HandleOf<HGLRC>(value);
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

  eglBindAPI(EGL_OPENGL_API);
  EGLContext egl =
      eglCreateContext(state.display, state.config, share != nullptr ? share->egl : EGL_NO_CONTEXT,
                       attributes.data());
  if (egl == EGL_NO_CONTEXT) {
    return Fail<HGLRC>(ERROR_INVALID_VERSION_ARB, nullptr);
  }
  const int group = share != nullptr ? share->shareGroup : state.nextShareGroup++;
  return AddContext(state, egl, std::move(attributes), group, window->pixelFormat,
                    "wglCreateContextAttribsARB");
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
  eglBindAPI(EGL_OPENGL_API);
  std::vector<EGLint> attributes = {EGL_NONE};  // the driver's compatibility profile
  EGLContext egl = eglCreateContext(state.display, state.config, EGL_NO_CONTEXT, attributes.data());
  if (egl == EGL_NO_CONTEXT) {
    return Fail<HGLRC>(ERROR_GEN_FAILURE, nullptr);
  }
  return AddContext(state, egl, std::move(attributes), state.nextShareGroup++, window->pixelFormat,
                    "wglCreateContext");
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
    eglMakeCurrent(state.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    t_current.context = 0;
    t_current.deviceContext = 0;
  }
  eglDestroyContext(state.display, record.egl);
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
      eglMakeCurrent(state.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
      previous->second.currentThread = std::thread::id();
    }
    t_current.context = 0;
    t_current.deviceContext = 0;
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
  if (eglMakeCurrent(state.display, window->surface, window->surface, record.egl) != EGL_TRUE) {
    return Fail<BOOL>(ERROR_GEN_FAILURE, FALSE);
  }
  if (previous != state.contexts.end() && previous != found) {
    previous->second.currentThread = std::thread::id();
  }
  record.currentThread = std::this_thread::get_id();
  record.everCurrent = true;
  t_current.context = ValueOf(context);
  t_current.deviceContext = ValueOf(deviceContext);
  return TRUE;
}

HGLRC WINAPI wglGetCurrentContext() { return HandleOf<HGLRC>(t_current.context); }

HDC WINAPI wglGetCurrentDC() { return HandleOf<HDC>(t_current.deviceContext); }

PROC WINAPI wglGetProcAddress(LPCSTR name) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (ShouldFail(state, "wglGetProcAddress")) {
    return Fail<PROC>(127, nullptr);
  }
  if (name == nullptr || t_current.context == 0) {
    return Fail<PROC>(127, nullptr);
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
