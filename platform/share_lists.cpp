// wglShareLists. EGL shares objects only when a context is created. A second
// context not yet needed has no EGL context (contexts.cpp): it is created here,
// once, with a context of the first one's group as its partner. One that has
// its EGL context is created anew and the old one destroyed; its HGLRC stays.
// That loses nothing only while the second context holds no objects, shares
// with no other and is current on no other thread, so otherwise the call fails
// with ERROR_BUSY (the system too refuses a second context that already has
// objects).

#include "state.h"

#include <EGL/egl.h>

#include <algorithm>
#include <string>

namespace sorvanel_platform::detail {

namespace {

int ShareGroupSize(const State& state, int group) {
  return static_cast<int>(
      std::count_if(state.contexts.begin(), state.contexts.end(),
                    [group](const auto& entry) { return entry.second.shareGroup == group; }));
}

// Whether the context that is current on this thread has created objects that
// a re-creation would lose. Shared object names are handed out from 1 upwards,
// so the first few names tell.
bool CurrentContextHoldsObjects() {
  using IsObject = unsigned char (*)(unsigned int);
  const char* names[] = {"glIsTexture", "glIsBuffer", "glIsRenderbuffer", "glIsProgram",
                         "glIsShader"};
  for (const char* name : names) {
    auto isObject = reinterpret_cast<IsObject>(eglGetProcAddress(name));
    if (isObject == nullptr) {
      continue;
    }
    for (unsigned int id = 1; id <= 16; ++id) {
      if (isObject(id) != 0) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

}  // namespace sorvanel_platform::detail

using namespace sorvanel_platform::detail;

extern "C" {

BOOL WINAPI wglShareLists(HGLRC first, HGLRC second) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (ShouldFail(state, "wglShareLists")) {
    return Fail<BOOL>(ERROR_GEN_FAILURE, FALSE);
  }
  auto source = state.contexts.find(ValueOf(first));
  auto target = state.contexts.find(ValueOf(second));
  if (source == state.contexts.end() || target == state.contexts.end() || source == target) {
    return Fail<BOOL>(ERROR_INVALID_HANDLE, FALSE);
  }
  ContextRecord& record = target->second;
  if (record.shareGroup == source->second.shareGroup) {
    return TRUE;
  }
  const std::thread::id self = std::this_thread::get_id();
  // The second context must hold no objects and share with nothing yet: EGL
  // shares only at creation, so it is created anew in the first one's group.
  if (ShareGroupSize(state, record.shareGroup) > 1 ||
      (record.currentThread != std::thread::id() && record.currentThread != self)) {
    return Fail<BOOL>(ERROR_BUSY, FALSE);
  }
  eglBindAPI(EGL_OPENGL_API);
  const bool currentHere = record.currentThread == self;
  const int ownGroup = record.shareGroup;
  if (record.egl == EGL_NO_CONTEXT) {
    record.shareGroup = source->second.shareGroup;
    if (!MakeEglContext(state, record)) {
      record.shareGroup = ownGroup;
      return Fail<BOOL>(ERROR_GEN_FAILURE, FALSE);
    }
    if (currentHere && !BindOnThisThread(state, target->first, record, t_current.deviceContext)) {
      eglDestroyContext(state.display, record.egl);
      record.egl = EGL_NO_CONTEXT;
      record.shareGroup = ownGroup;
      return Fail<BOOL>(ERROR_GEN_FAILURE, FALSE);
    }
    LogEvent(state, "wglShareLists " + std::to_string(ValueOf(first)) + " " +
                        std::to_string(ValueOf(second)));
    return TRUE;
  }
  EGLSurface surface = EGL_NO_SURFACE;
  if (currentHere) {
    if (WindowRecord* window = WindowOfDC(state, HandleOf<HDC>(t_current.deviceContext))) {
      surface = window->surface;
    }
  }
  if (record.everCurrent) {
    bool holdsObjects = false;
    if (currentHere) {
      holdsObjects = CurrentContextHoldsObjects();
    } else if (state.surfacelessContexts) {
      EGLContext savedContext = eglGetCurrentContext();
      EGLSurface savedDraw = eglGetCurrentSurface(EGL_DRAW);
      EGLSurface savedRead = eglGetCurrentSurface(EGL_READ);
      if (eglMakeCurrent(state.display, EGL_NO_SURFACE, EGL_NO_SURFACE, record.egl) == EGL_TRUE) {
        holdsObjects = CurrentContextHoldsObjects();
      }
      eglMakeCurrent(state.display, savedDraw, savedRead, savedContext);
    }
    if (holdsObjects) {
      return Fail<BOOL>(ERROR_BUSY, FALSE);
    }
  }
  if (PartnerIn(state, source->second.shareGroup) == EGL_NO_CONTEXT) {
    // No context of that group has an EGL context yet: theirs are made later
    // with this one as their partner.
    record.shareGroup = source->second.shareGroup;
    LogEvent(state, "wglShareLists " + std::to_string(ValueOf(first)) + " " +
                        std::to_string(ValueOf(second)));
    return TRUE;
  }
  ContextRecord created = record;
  created.egl = EGL_NO_CONTEXT;
  created.shareGroup = source->second.shareGroup;
  if (!MakeEglContext(state, created)) {
    return Fail<BOOL>(ERROR_GEN_FAILURE, FALSE);
  }
  if (currentHere && eglMakeCurrent(state.display, surface, surface, created.egl) != EGL_TRUE) {
    eglDestroyContext(state.display, created.egl);
    return Fail<BOOL>(ERROR_GEN_FAILURE, FALSE);
  }
  eglDestroyContext(state.display, record.egl);
  record.egl = created.egl;
  record.shareGroup = created.shareGroup;
  LogEvent(state, "wglShareLists " + std::to_string(ValueOf(first)) + " " +
                      std::to_string(ValueOf(second)));
  return TRUE;
}

}  // extern "C"
