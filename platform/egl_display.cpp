// The one EGL display every window and context lives on, opened on first use.
// Where the EGL lists its devices (EGL_EXT_device_enumeration and
// EGL_EXT_platform_device), the display is opened on one of them, as headless
// GPU renderers do: the GPUs of most render nodes are driven by their vendor's
// own EGL, which reaches them without a window system only through its devices.
// The device is the one the user names (SORVANEL_GPU, or the host's option),
// else the one a farm's queue gave the task (ChooseEglDevice's rules: the GPU
// CUDA_VISIBLE_DEVICES shows first, render nodes the task may open), else the
// first hardware device, because Mesa lists its CPU renderer
// (EGL_MESA_device_software) beside the GPUs; else that software device. EGLs
// that list no devices open Mesa's surfaceless platform, which needs no X
// server, and failing that the default display. The config asks for less
// (depth, then pbuffer support) until one matches: a window with no pbuffer
// still serves where contexts can be current without a surface.

#include <win32_gl_testing.h>

#include "state.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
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

// Why this process cannot open a render node as Mesa's drivers do (to read
// and write); empty when it can.
std::string OpenRefused(const std::string& path) {
  const int file = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (file < 0) {
    return std::error_code(errno, std::generic_category()).message();
  }
  close(file);
  return {};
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
  auto queryAttribute = reinterpret_cast<PFNEGLQUERYDEVICEATTRIBEXTPROC>(
      eglGetProcAddress("eglQueryDeviceAttribEXT"));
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
        device.facts.renderNodeRefused = OpenRefused(node);
      }
    }
    EGLAttrib cuda = -1;
    if (HasWord(extensions, "EGL_NV_device_cuda") && queryAttribute != nullptr &&
        queryAttribute(handle, EGL_CUDA_DEVICE_NV, &cuda) == EGL_TRUE && cuda >= 0) {
      device.facts.cudaDevice = static_cast<int>(cuda);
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

// The process's request, read under the tables' lock.
DeviceRequest RequestOf(const State& state) {
  DeviceRequest request;
  if (state.namedIndex >= 0) {
    request.named = std::to_string(state.namedIndex);
    request.namedBy = state.namedBy;
  } else if (const char* named = std::getenv(kGpuVariable); named != nullptr && named[0] != '\0') {
    request.named = named;
  }
  if (const char* visible = std::getenv(kCudaVisibleVariable)) {
    request.cudaVisible = visible;
  }
  return request;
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
EGLDisplay OpenDevice(State& state, const std::vector<ListedDevice>& devices,
                      const DeviceChoice& choice, std::string& report) {
  if (choice.index < 0) {
    report = choice.reason;
    return EGL_NO_DISPLAY;
  }
  const std::vector<EglDevice> facts = FactsOf(devices);
  EGLDisplay display = Initialized(PlatformDisplayCall()(
      EGL_PLATFORM_DEVICE_EXT, devices[static_cast<std::size_t>(choice.index)].handle, nullptr));
  state.displayName = Describe(facts, choice.index);
  report = state.displayName + (display == EGL_NO_DISPLAY
                                    ? " would not open (" + choice.reason + ")"
                                    : " through EGL_EXT_platform_device: " + choice.reason);
  return display;
}

template <typename Function>
Function GlCall(const char* name) {
  return reinterpret_cast<Function>(eglGetProcAddress(name));
}

// Whether a GL_RGBA32F texture is a complete framebuffer in the current context.
bool FloatTargetsComplete() {
  using GenFn = void (*)(int, unsigned int*);
  using DeleteFn = void (*)(int, const unsigned int*);
  using BindFn = void (*)(unsigned int, unsigned int);
  using TexImageFn =
      void (*)(unsigned int, int, int, int, int, int, unsigned int, unsigned int, const void*);
  using AttachFn = void (*)(unsigned int, unsigned int, unsigned int, unsigned int, int);
  using StatusFn = unsigned int (*)(unsigned int);
  constexpr unsigned int kTexture2D = 0x0DE1, kRgba32f = 0x8814, kRgba = 0x1908, kFloat = 0x1406,
                         kFramebuffer = 0x8D40, kColor0 = 0x8CE0, kComplete = 0x8CD5;
  const auto genTextures = GlCall<GenFn>("glGenTextures");
  const auto deleteTextures = GlCall<DeleteFn>("glDeleteTextures");
  const auto bindTexture = GlCall<BindFn>("glBindTexture");
  const auto texImage = GlCall<TexImageFn>("glTexImage2D");
  const auto genFramebuffers = GlCall<GenFn>("glGenFramebuffers");
  const auto deleteFramebuffers = GlCall<DeleteFn>("glDeleteFramebuffers");
  const auto bindFramebuffer = GlCall<BindFn>("glBindFramebuffer");
  const auto attach = GlCall<AttachFn>("glFramebufferTexture2D");
  const auto status = GlCall<StatusFn>("glCheckFramebufferStatus");
  if (genTextures == nullptr || deleteTextures == nullptr || bindTexture == nullptr ||
      texImage == nullptr || genFramebuffers == nullptr || deleteFramebuffers == nullptr ||
      bindFramebuffer == nullptr || attach == nullptr || status == nullptr) {
    return false;
  }
  unsigned int texture = 0;
  unsigned int framebuffer = 0;
  genTextures(1, &texture);
  bindTexture(kTexture2D, texture);
  texImage(kTexture2D, 0, static_cast<int>(kRgba32f), 4, 4, 0, kRgba, kFloat, nullptr);
  genFramebuffers(1, &framebuffer);
  bindFramebuffer(kFramebuffer, framebuffer);
  attach(kFramebuffer, kColor0, kTexture2D, texture, 0);
  const bool complete = status(kFramebuffer) == kComplete;
  bindFramebuffer(kFramebuffer, 0);
  bindTexture(kTexture2D, 0);
  deleteFramebuffers(1, &framebuffer);
  deleteTextures(1, &texture);
  return complete;
}

// What contexts made on `display` for the question, and dropped, give: a core
// context of the version wanted, else a plain one to learn what the driver
// has. The thread's current context is kept.
OpenGLSupport Probe(EGLDisplay display, EGLConfig config, GlVersion wanted) {
  using GetStringFn = const unsigned char* (*)(unsigned int);
  constexpr unsigned int kGlRenderer = 0x1F01;
  constexpr unsigned int kGlVersion = 0x1F02;
  OpenGLSupport support;
  eglBindAPI(EGL_OPENGL_API);
  const EGLDisplay savedDisplay = eglGetCurrentDisplay();
  const EGLSurface savedDraw = eglGetCurrentSurface(EGL_DRAW);
  const EGLSurface savedRead = eglGetCurrentSurface(EGL_READ);
  const EGLContext savedContext = eglGetCurrentContext();
  const EGLint core[] = {EGL_CONTEXT_MAJOR_VERSION,
                         wanted.major,
                         EGL_CONTEXT_MINOR_VERSION,
                         wanted.minor,
                         EGL_CONTEXT_OPENGL_PROFILE_MASK,
                         EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                         EGL_NONE};
  const EGLint plain[] = {EGL_NONE};
  EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, core);
  support.core = context != EGL_NO_CONTEXT;
  if (!support.core) {
    context = eglCreateContext(display, config, EGL_NO_CONTEXT, plain);
  }
  if (context == EGL_NO_CONTEXT) {
    return support;
  }
  EGLSurface surface = EGL_NO_SURFACE;
  if (!HasWord(eglQueryString(display, EGL_EXTENSIONS), "EGL_KHR_surfaceless_context")) {
    const EGLint size[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
    surface = eglCreatePbufferSurface(display, config, size);
  }
  if (eglMakeCurrent(display, surface, surface, context) == EGL_TRUE) {
    const auto getString = GlCall<GetStringFn>("glGetString");
    const auto text = [&](unsigned int name) {
      const auto* value = getString != nullptr ? getString(name) : nullptr;
      return value != nullptr ? std::string(reinterpret_cast<const char*>(value)) : std::string();
    };
    support.renderer = text(kGlRenderer);
    support.version = text(kGlVersion);
    support.floatTargets = support.core && FloatTargetsComplete();
    if (savedContext != EGL_NO_CONTEXT) {
      eglMakeCurrent(savedDisplay, savedDraw, savedRead, savedContext);
    } else {
      eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    }
  } else {
    support.core = false;
  }
  if (surface != EGL_NO_SURFACE) {
    eglDestroySurface(display, surface);
  }
  eglDestroyContext(display, context);
  return support;
}

// "SORVANEL_GPU=7", "--gpu 7": a name as the user wrote it.
std::string Named(const DeviceRequest& request) {
  const bool option = request.namedBy.rfind("--", 0) == 0;
  return request.namedBy + (option ? " " : "=") + *request.named;
}

DeviceChoice ChooseNamed(int count, const DeviceRequest& request) {
  // Anything else may be any text: only an index is repeated.
  const std::optional<int> index = ReadDeviceIndex(*request.named);
  if (!index) {
    return {-1, request.namedBy + " is not a device index"};
  }
  if (*index >= count) {
    return {-1, Named(request) + " names no device of the " + std::to_string(count) + " listed"};
  }
  return {*index, "named by " + request.namedBy};
}

struct CudaVisible {
  int shown = 0;                  // the GPUs it shows
  std::optional<int> firstIndex;  // the first of them, when given by its index
};

// As CUDA reads the variable: the list ends at the first entry that is
// neither an index nor a GPU or MIG UUID, so "" and "-1" show none.
CudaVisible ReadCudaVisible(const std::string& text) {
  CudaVisible visible;
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    std::string entry = text.substr(at, comma - at);
    entry.erase(0, entry.find_first_not_of(' '));
    entry.erase(entry.find_last_not_of(' ') + 1);
    const std::optional<int> index = ReadDeviceIndex(entry);
    if (!index && entry.rfind("GPU-", 0) != 0 && entry.rfind("MIG-", 0) != 0) {
      break;
    }
    if (visible.shown++ == 0) {
      visible.firstIndex = index;
    }
    at = comma + 1;
  }
  return visible;
}

std::string IndexList(const std::vector<int>& indices) {
  std::string list;
  for (int index : indices) {
    list += (list.empty() ? "" : ", ") + std::to_string(index);
  }
  return list;
}

// What the CUDA rule chose, or why it chose none (`decided`); else which
// devices it leaves to the other rules and a note on why it did not apply.
struct CudaRule {
  bool decided = false;
  DeviceChoice choice;
  std::vector<bool> left;
  std::string note;
};

CudaRule ApplyCudaVisible(const std::vector<EglDevice>& devices, const DeviceRequest& request) {
  CudaRule rule;
  rule.left.assign(devices.size(), true);
  if (!request.cudaVisible) {
    return rule;
  }
  const int numbered = static_cast<int>(std::count_if(
      devices.begin(), devices.end(), [](const EglDevice& d) { return d.cudaDevice >= 0; }));
  const CudaVisible visible = ReadCudaVisible(*request.cudaVisible);
  const std::string variable = kCudaVisibleVariable;
  if (numbered == 0) {
    rule.note = variable + " is set, but no EGL device has a CUDA number";
    return rule;
  }
  if (visible.shown == 0) {
    for (std::size_t k = 0; k < devices.size(); ++k) {
      rule.left[k] = devices[k].cudaDevice < 0;
    }
    rule.note = variable + " shows no GPU: the devices with a CUDA number are left out";
    return rule;
  }
  // An EGL that numbers more devices than the variable shows does not number
  // them as CUDA does in this process, but as the machine does.
  const bool machineNumbers = numbered > visible.shown;
  if (machineNumbers && !visible.firstIndex) {
    rule.note = variable + " names its first GPU by UUID, which the EGL does not give";
    return rule;
  }
  const int wanted = machineNumbers ? *visible.firstIndex : 0;
  rule.decided = true;
  for (std::size_t k = 0; k < devices.size(); ++k) {
    if (devices[k].cudaDevice == wanted) {
      rule.choice = {static_cast<int>(k),
                     "CUDA device " + std::to_string(wanted) + ", the first GPU " + variable +
                         " shows" +
                         (machineNumbers ? " (the EGL numbers the machine's GPUs)" : "")};
      return rule;
    }
  }
  rule.choice.reason = variable + " gives CUDA device " + std::to_string(wanted) +
                       ", and no EGL device has that number";
  return rule;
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
  const DeviceRequest request = RequestOf(state);
  const DeviceChoice choice = ChooseEglDevice(FactsOf(devices), request);
  if (!devices.empty() || request.named) {
    display = OpenDevice(state, devices, choice, report);
    // The device the user named or the queue gave, or none: not another one
    // in its place. Only a listed device that would not open gives way.
    if (display == EGL_NO_DISPLAY && (request.named || choice.index < 0)) {
      state.displayName = report;
      t_displayReport = "Sorvanel platform: no EGL display: " + report;
      return false;
    }
  }
  const std::string why = devices.empty() ? "the EGL lists no devices" : report;
  const char* clientExtensions = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  if (display == EGL_NO_DISPLAY && HasWord(clientExtensions, "EGL_MESA_platform_surfaceless") &&
      PlatformDisplayCall() != nullptr) {
    display = Initialized(
        PlatformDisplayCall()(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr));
    state.displayName = "Mesa's surfaceless platform";
    report = state.displayName + " (EGL_MESA_platform_surfaceless): " + why;
  }
  if (display == EGL_NO_DISPLAY) {
    display = Initialized(eglGetDisplay(EGL_DEFAULT_DISPLAY));
    state.displayName = "the default display";
    report = state.displayName + ": " + why + ", and no surfaceless platform opened";
    if (display == EGL_NO_DISPLAY) {
      state.displayName =
          why + ", and neither the surfaceless platform nor the default display opened";
      t_displayReport = "Sorvanel platform: no EGL display: " + state.displayName;
      return false;
    }
  }

  const EGLConfig config = ChooseConfig(display);
  if (config == nullptr) {
    eglTerminate(display);
    state.displayName = report + "; but it has no OpenGL config";
    t_displayReport = "Sorvanel platform: " + state.displayName;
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

std::optional<int> ReadDeviceIndex(std::string_view text) {
  int index = 0;
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos ||
      std::from_chars(text.data(), text.data() + text.size(), index).ec != std::errc()) {
    return std::nullopt;
  }
  return index;
}

DeviceRequest CurrentDeviceRequest() {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  return RequestOf(state);
}

void NameEglDevice(int index, const std::string& by) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.namedIndex = std::max(index, -1);
  state.namedBy = index >= 0 ? by : std::string();
}

DeviceChoice ChooseEglDevice(const std::vector<EglDevice>& devices, const DeviceRequest& request) {
  const int count = static_cast<int>(devices.size());
  if (request.named) {
    return ChooseNamed(count, request);
  }
  if (count == 0) {
    return {-1, "the EGL lists no devices"};
  }
  const CudaRule cuda = ApplyCudaVisible(devices, request);
  if (cuda.decided) {
    return cuda.choice;
  }
  std::vector<int> closed;
  DeviceChoice choice;
  bool hardware = false;
  for (int k = 0; k < count && choice.index < 0; ++k) {
    const EglDevice& device = devices[static_cast<std::size_t>(k)];
    hardware = hardware || !device.software;
    if (device.software || !cuda.left[static_cast<std::size_t>(k)]) {
      continue;
    }
    if (device.cudaDevice < 0 && !device.renderNodeRefused.empty()) {
      closed.push_back(k);
      continue;
    }
    choice = {k, "the first hardware device"};
  }
  for (int k = 0; k < count && choice.index < 0; ++k) {
    if (devices[static_cast<std::size_t>(k)].software && cuda.left[static_cast<std::size_t>(k)]) {
      choice = {k, hardware ? "no hardware device is left" : "no hardware device is listed"};
    }
  }
  if (choice.index < 0) {
    choice.reason = "no device is left";
  }
  std::vector<std::string> notes;
  if (!cuda.note.empty()) {
    notes.push_back(cuda.note);
  }
  if (!closed.empty()) {
    notes.push_back(
        std::string(closed.size() == 1
                        ? "the render node of device " + IndexList(closed) + " cannot"
                        : "the render nodes of devices " + IndexList(closed) + " cannot") +
        " be opened by this process");
  }
  for (std::size_t k = 0; k < notes.size(); ++k) {
    choice.reason += (k == 0 ? " (" : "; ") + notes[k] + (k + 1 == notes.size() ? ")" : "");
  }
  return choice;
}

std::vector<EglDevice> ListEglDevices(std::optional<GlVersion> probe) {
  // Under the tables' lock: the display of a device is the process's own
  // display when it is open on it, which must then neither be initialized
  // again by another thread meanwhile nor terminated here.
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.fakeDevices) {
    std::vector<EglDevice> fakes = *state.fakeDevices;
    for (EglDevice& fake : fakes) {
      fake.renderNodeRefused = fake.renderNode.empty() ? "" : OpenRefused(fake.renderNode);
    }
    return fakes;
  }
  const std::vector<ListedDevice> devices = QueryDevices();
  std::vector<EglDevice> facts = FactsOf(devices);
  if (!probe) {
    return facts;
  }
  for (std::size_t k = 0; k < devices.size(); ++k) {
    const EGLDisplay display =
        PlatformDisplayCall()(EGL_PLATFORM_DEVICE_EXT, devices[k].handle, nullptr);
    if (display == EGL_NO_DISPLAY) {
      continue;
    }
    if (display == state.display) {
      facts[k].support = Probe(display, state.config, *probe);
      continue;
    }
    if (Initialized(display) == EGL_NO_DISPLAY) {
      continue;
    }
    if (const EGLConfig config = ChooseConfig(display)) {
      facts[k].support = Probe(display, config, *probe);
    }
    eglTerminate(display);
  }
  return facts;
}

DisplaySupport CheckDisplay(GlVersion wanted) {
  DisplayReport report;
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  DisplaySupport checked;
  checked.opened = EnsureDisplay(state);
  checked.display = state.displayName;
  if (checked.opened) {
    checked.support = Probe(state.display, state.config, wanted);
  }
  return checked;
}

}  // namespace sorvanel_platform
