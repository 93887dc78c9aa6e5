// Pixel formats: there is one, the display's EGL config (RGBA, 8 bits each,
// with depth). Setting it gives the window its EGL surface, a pbuffer of the
// window's size; where pbuffers are refused the window goes without one and
// its contexts are made current surfaceless.

#include "state.h"

#include <EGL/egl.h>

using namespace sorvanel_platform::detail;

extern "C" {

int WINAPI ChoosePixelFormat(HDC deviceContext, const PIXELFORMATDESCRIPTOR* descriptor) {
  DisplayReport report;
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (ShouldFail(state, "ChoosePixelFormat")) {
    return Fail<int>(ERROR_INVALID_PIXEL_FORMAT, 0);
  }
  if (WindowOfDC(state, deviceContext) == nullptr) {
    return Fail<int>(ERROR_INVALID_HANDLE, 0);
  }
  if (descriptor == nullptr || descriptor->nSize != sizeof(PIXELFORMATDESCRIPTOR) ||
      descriptor->nVersion != 1) {
    return Fail<int>(ERROR_INVALID_PARAMETER, 0);
  }
  if ((descriptor->dwFlags & PFD_SUPPORT_OPENGL) == 0 || descriptor->iPixelType != PFD_TYPE_RGBA ||
      !EnsureDisplay(state)) {
    return Fail<int>(ERROR_INVALID_PIXEL_FORMAT, 0);
  }
  return 1;  // the one OpenGL format: RGBA 8 bits each with depth
}

BOOL WINAPI SetPixelFormat(HDC deviceContext, int format, const PIXELFORMATDESCRIPTOR*) {
  DisplayReport report;
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (ShouldFail(state, "SetPixelFormat")) {
    return Fail<BOOL>(ERROR_INVALID_PIXEL_FORMAT, FALSE);
  }
  WindowRecord* window = WindowOfDC(state, deviceContext);
  if (window == nullptr) {
    return Fail<BOOL>(ERROR_INVALID_HANDLE, FALSE);
  }
  if (format != 1 || !EnsureDisplay(state)) {
    return Fail<BOOL>(ERROR_INVALID_PIXEL_FORMAT, FALSE);
  }
  if (window->pixelFormat != 0) {
    // A window's pixel format is set once.
    return window->pixelFormat == format ? TRUE : Fail<BOOL>(ERROR_INVALID_PIXEL_FORMAT, FALSE);
  }
  const EGLint attributes[] = {EGL_WIDTH, window->width, EGL_HEIGHT, window->height, EGL_NONE};
  EGLSurface surface = eglCreatePbufferSurface(state.display, state.config, attributes);
  if (surface == EGL_NO_SURFACE && !state.surfacelessContexts) {
    return Fail<BOOL>(ERROR_INVALID_PIXEL_FORMAT, FALSE);
  }
  window->surface = surface;
  window->pixelFormat = format;
  return TRUE;
}

}  // extern "C"
