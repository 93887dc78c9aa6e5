// The one EGL display every window and context lives on, opened on first use.
// Mesa's surfaceless platform comes first because it needs no X server or
// device; the default display is the fallback for EGLs without it. The config
// asks for less (depth, then pbuffer support) until one matches: a window with
// no pbuffer still serves where contexts can be current without a surface.

#include "state.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <cstring>

namespace sorvanel_platform::detail {

namespace {

bool HasWord(const char* list, const char* word) {
  if (list == nullptr) {
    return false;
  }
  const std::size_t length = std::strlen(word);
  for (const char* at = std::strstr(list, word); at != nullptr; at = std::strstr(at + 1, word)) {
    const bool starts = at == list || at[-1] == ' ';
    const bool ends = at[length] == '\0' || at[length] == ' ';
    if (starts && ends) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool EnsureDisplay(State& state) {
  if (state.displayTried) {
    return state.display != EGL_NO_DISPLAY;
  }
  state.displayTried = true;

  EGLDisplay display = EGL_NO_DISPLAY;
  const char* clientExtensions = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  if (HasWord(clientExtensions, "EGL_MESA_platform_surfaceless")) {
    auto getPlatformDisplay = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
        eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (getPlatformDisplay != nullptr) {
      display = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
      if (display != EGL_NO_DISPLAY && eglInitialize(display, nullptr, nullptr) != EGL_TRUE) {
        display = EGL_NO_DISPLAY;
      }
    }
  }
  if (display == EGL_NO_DISPLAY) {
    display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
    if (display == EGL_NO_DISPLAY || eglInitialize(display, nullptr, nullptr) != EGL_TRUE) {
      return false;
    }
  }

  const EGLint wanted[][2] = {{EGL_DEPTH_SIZE, 24}, {EGL_DEPTH_SIZE, 8}, {EGL_DEPTH_SIZE, 0}};
  EGLConfig config = nullptr;
  for (const auto& depth : wanted) {
    for (EGLint surfaceType : {EGL_PBUFFER_BIT, 0}) {
      const EGLint attributes[] = {EGL_SURFACE_TYPE,
                                   surfaceType,
                                   EGL_RENDERABLE_TYPE,
                                   EGL_OPENGL_BIT,
                                   EGL_RED_SIZE,
                                   8,
                                   EGL_GREEN_SIZE,
                                   8,
                                   EGL_BLUE_SIZE,
                                   8,
                                   depth[0],
                                   depth[1],
                                   EGL_NONE};
      EGLint count = 0;
      if (eglChooseConfig(display, attributes, &config, 1, &count) == EGL_TRUE && count > 0) {
        break;
      }
      config = nullptr;
    }
    if (config != nullptr) {
      break;
    }
  }
  if (config == nullptr) {
    eglTerminate(display);
    return false;
  }
  state.display = display;
  state.config = config;
  state.surfacelessContexts =
      HasWord(eglQueryString(display, EGL_EXTENSIONS), "EGL_KHR_surfaceless_context");
  return true;
}

}  // namespace sorvanel_platform::detail
