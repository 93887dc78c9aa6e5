// The one EGL display every window and context lives on, opened on first use.
// Where the EGL lists its devices (EGL_EXT_device_enumeration and
// EGL_EXT_platform_device), the display is opened on one of them, as headless
// GPU renderers do: the GPUs of most render nodes are driven by their vendor's
// own EGL, which reaches them without a window system only through its devices.
// The device is the one SORVANEL_GPU names, so that a farm can give each task
// its own GPU; else the first hardware device, because Mesa lists its CPU
// renderer (EGL_MESA_device_software) beside the GPUs; else that software
// device. EGLs that list no devices open Mesa's surfaceless platform, which
// needs no X server, and failing that the default display. The config asks for
// less (depth, then pbuffer support) until one matches: a window with no
// pbuffer still serves where contexts can be current without a surface.

#include <win32_gl_testing.h>

#include "state.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace sorvanel_platform::detail {

namespace {

thread_local std::string t_displayReport;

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

PFNEGLGETPLATFORMDISPLAYEXTPROC PlatformDisplayCall() {
  return reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
      eglGetProcAddress("eglGetPlatformDisplayEXT"));
}

struct ListedDevice {
  EGLDeviceEXT handle = nullptr;
  EglDevice facts;
};

// None where the EGL cannot both list devices and open a display on one.
std::vector<ListedDevice> QueryDevices() {
  const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  const bool base = HasWord(client, "EGL_EXT_device_base");
  if (!(base || HasWord(client, "EGL_EXT_device_enumeration")) ||
      !(base || HasWord(client, "EGL_EXT_device_query")) ||
      !HasWord(client, "EGL_EXT_platform_device") || PlatformDisplayCall() == nullptr) {
    return {};
  }
  auto queryDevices =
      reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
  auto queryString = reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(
      eglGetProcAddress("eglQueryDeviceStringEXT"));
  EGLint count = 0;
  if (queryDevices == nullptr || queryString == nullptr ||
      queryDevices(0, nullptr, &count) != EGL_TRUE || count <= 0) {
    return {};
  }
  std::vector<EGLDeviceEXT> handles(static_cast<std::size_t>(count));
  if (queryDevices(count, handles.data(), &count) != EGL_TRUE) {
    return {};
  }
  handles.resize(static_cast<std::size_t>(std::max(count, 0)));
  std::vector<ListedDevice> devices;
  for (EGLDeviceEXT handle : handles) {
    ListedDevice device;
    device.handle = handle;
    const char* extensions = queryString(handle, EGL_EXTENSIONS);
    device.facts.software = HasWord(extensions, "EGL_MESA_device_software");
    if (HasWord(extensions, "EGL_EXT_device_drm_render_node")) {
      if (const char* node = queryString(handle, EGL_DRM_RENDER_NODE_FILE_EXT)) {
        device.facts.renderNode = node;
      }
    }
    devices.push_back(std::move(device));
  }
  return devices;
}

std::vector<EglDevice> FactsOf(const std::vector<ListedDevice>& devices) {
  std::vector<EglDevice> facts;
  for (const auto& device : devices) {
    facts.push_back(device.facts);
  }
  return facts;
}

// SORVANEL_GPU's value, or null when it is unset or empty.
const char* NamedDevice() {
  const char* named = std::getenv(kGpuVariable);
  return named != nullptr && named[0] != '\0' ? named : nullptr;
}

std::string Describe(const std::vector<EglDevice>& devices, int index) {
  const EglDevice& device = devices[static_cast<std::size_t>(index)];
  return "EGL device " + std::to_string(index) + " of " + std::to_string(devices.size()) + " (" +
         (device.software ? "software" : "hardware") +
         (device.renderNode.empty() ? "" : ", " + device.renderNode) + ")";
}

EGLConfig ChooseConfig(EGLDisplay display) {
  const EGLint wanted[][2] = {{EGL_DEPTH_SIZE, 24}, {EGL_DEPTH_SIZE, 8}, {EGL_DEPTH_SIZE, 0}};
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
      EGLConfig config = nullptr;
      EGLint count = 0;
      if (eglChooseConfig(display, attributes, &config, 1, &count) == EGL_TRUE && count > 0) {
        return config;
      }
    }
  }
  return nullptr;
}

EGLDisplay Initialized(EGLDisplay display) {
  if (display != EGL_NO_DISPLAY && eglInitialize(display, nullptr, nullptr) != EGL_TRUE) {
    return EGL_NO_DISPLAY;
  }
  return display;
}

// The display of a device chosen for the process; `report` says which and why.
EGLDisplay OpenDevice(const std::vector<ListedDevice>& devices, const char* named,
                      std::string& report) {
  const std::vector<EglDevice> facts = FactsOf(devices);
  const DeviceChoice choice = ChooseEglDevice(facts, named);
  if (choice.index < 0) {
    report = "no EGL display: " + choice.reason;
    return EGL_NO_DISPLAY;
  }
  EGLDisplay display = Initialized(PlatformDisplayCall()(
      EGL_PLATFORM_DEVICE_EXT, devices[static_cast<std::size_t>(choice.index)].handle, nullptr));
  report = Describe(facts, choice.index) +
           (display == EGL_NO_DISPLAY ? " would not open (" + choice.reason + ")"
                                      : " through EGL_EXT_platform_device: " + choice.reason);
  return display;
}

// GL_RENDERER of a context made on `display` for the question and dropped.
std::string AskRenderer(EGLDisplay display, EGLConfig config) {
  using GetStringFn = const unsigned char* (*)(unsigned int);
  constexpr unsigned int kGlRenderer = 0x1F01;
  eglBindAPI(EGL_OPENGL_API);
  const EGLDisplay savedDisplay = eglGetCurrentDisplay();
  const EGLSurface savedDraw = eglGetCurrentSurface(EGL_DRAW);
  const EGLSurface savedRead = eglGetCurrentSurface(EGL_READ);
  const EGLContext savedContext = eglGetCurrentContext();
  const EGLint none[] = {EGL_NONE};
  EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, none);
  if (context == EGL_NO_CONTEXT) {
    return {};
  }
  EGLSurface surface = EGL_NO_SURFACE;
  if (!HasWord(eglQueryString(display, EGL_EXTENSIONS), "EGL_KHR_surfaceless_context")) {
    const EGLint size[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
    surface = eglCreatePbufferSurface(display, config, size);
  }
  std::string renderer;
  if (eglMakeCurrent(display, surface, surface, context) == EGL_TRUE) {
    auto getString = reinterpret_cast<GetStringFn>(eglGetProcAddress("glGetString"));
    const auto* text = getString != nullptr ? getString(kGlRenderer) : nullptr;
    renderer = text != nullptr ? reinterpret_cast<const char*>(text) : "";
    if (savedContext != EGL_NO_CONTEXT) {
      eglMakeCurrent(savedDisplay, savedDraw, savedRead, savedContext);
    } else {
      eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    }
  }
  if (surface != EGL_NO_SURFACE) {
    eglDestroySurface(display, surface);
  }
  eglDestroyContext(display, context);
  return renderer;
}

}  // namespace

DisplayReport::~DisplayReport() {
  if (t_displayReport.empty()) {
    return;
  }
  const std::string line = std::move(t_displayReport) + "\n";
  t_displayReport.clear();
  OutputDebugStringA(line.c_str());
}

bool EnsureDisplay(State& state) {
  if (state.displayTried) {
    return state.display != EGL_NO_DISPLAY;
  }
  state.displayTried = true;

  std::string report;
  EGLDisplay display = EGL_NO_DISPLAY;
  const std::vector<ListedDevice> devices = QueryDevices();
  const char* named = NamedDevice();
  if (!devices.empty() || named != nullptr) {
    display = OpenDevice(devices, named, report);
    // The device the user named, or none: not another one in its place.
    if (display == EGL_NO_DISPLAY && named != nullptr) {
      t_displayReport = "Sorvanel platform: " + report;
      return false;
    }
  }
  const std::string why = devices.empty() ? "the EGL lists no devices" : report;
  const char* clientExtensions = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  if (display == EGL_NO_DISPLAY && HasWord(clientExtensions, "EGL_MESA_platform_surfaceless") &&
      PlatformDisplayCall() != nullptr) {
    display = Initialized(
        PlatformDisplayCall()(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr));
    report = "Mesa's surfaceless platform (EGL_MESA_platform_surfaceless): " + why;
  }
  if (display == EGL_NO_DISPLAY) {
    display = Initialized(eglGetDisplay(EGL_DEFAULT_DISPLAY));
    report = "the default display: " + why + ", and no surfaceless platform opened";
    if (display == EGL_NO_DISPLAY) {
      t_displayReport = "Sorvanel platform: no EGL display: " + why +
                        ", and neither the surfaceless platform nor the default display opened";
      return false;
    }
  }

  const EGLConfig config = ChooseConfig(display);
  if (config == nullptr) {
    eglTerminate(display);
    t_displayReport = "Sorvanel platform: " + report + "; but it has no OpenGL config";
    return false;
  }
  t_displayReport = "Sorvanel platform: opened " + report;
  state.display = display;
  state.config = config;
  state.surfacelessContexts =
      HasWord(eglQueryString(display, EGL_EXTENSIONS), "EGL_KHR_surfaceless_context");
  return true;
}

}  // namespace sorvanel_platform::detail

using namespace sorvanel_platform::detail;

namespace sorvanel_platform {

DeviceChoice ChooseEglDevice(const std::vector<EglDevice>& devices, const char* named) {
  const int count = static_cast<int>(devices.size());
  DeviceChoice choice;
  if (named != nullptr && named[0] != '\0') {
    const std::string text(named);
    const bool digits =
        text.size() <= 9 && text.find_first_not_of("0123456789") == std::string::npos;
    const int index = digits ? std::stoi(text) : -1;
    if (index >= 0 && index < count) {
      choice.index = index;
      choice.reason = std::string("named by ") + kGpuVariable;
    } else {
      choice.reason = std::string(kGpuVariable) + "=" + text + " names no device of the " +
                      std::to_string(count) + " listed";
    }
    return choice;
  }
  for (int k = 0; k < count && choice.index < 0; ++k) {
    if (!devices[static_cast<std::size_t>(k)].software) {
      choice = {k, "the first hardware device"};
    }
  }
  if (choice.index < 0 && count > 0) {
    choice = {0, "no hardware device is listed"};
  }
  if (count == 0) {
    choice.reason = "the EGL lists no devices";
  }
  return choice;
}

std::vector<EglDevice> ListEglDevices(bool withRenderers) {
  const std::vector<ListedDevice> devices = QueryDevices();
  std::vector<EglDevice> facts = FactsOf(devices);
  if (!withRenderers) {
    return facts;
  }
  // Under the tables' lock: the display of a device is the process's own
  // display when it is open on it, which must then neither be initialized
  // again by another thread meanwhile nor terminated here.
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  for (std::size_t k = 0; k < devices.size(); ++k) {
    const EGLDisplay display =
        PlatformDisplayCall()(EGL_PLATFORM_DEVICE_EXT, devices[k].handle, nullptr);
    if (display == EGL_NO_DISPLAY) {
      continue;
    }
    if (display == state.display) {
      facts[k].renderer = AskRenderer(display, state.config);
      continue;
    }
    if (Initialized(display) == EGL_NO_DISPLAY) {
      continue;
    }
    if (const EGLConfig config = ChooseConfig(display)) {
      facts[k].renderer = AskRenderer(display, config);
    }
    eglTerminate(display);
  }
  return facts;
}

}  // namespace sorvanel_platform
