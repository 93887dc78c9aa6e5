#pragma once

// Controls and observations of the platform layer for tests and the host.
// Not part of the system's interface: the effect itself never includes this.
// The EGL devices are here too: the host lists them, and checks the device
// the user named or the queue gave, and what it gives, before the plug-in
// starts.

#include <win32_gl.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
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
// The GPUs a queue gave the process, as CUDA numbers them (Slurm's GPU
// resources, and most other queues, set it).
constexpr const char* kCudaVisibleVariable = "CUDA_VISIBLE_DEVICES";

// A device index as SORVANEL_GPU and the host's option take it: decimal
// digits only (no sign, space or exponent), within an int; none otherwise.
SORVANEL_WINAPI_EXPORT std::optional<int> ReadDeviceIndex(std::string_view text);

// What a context on a display gives a program that asks for an OpenGL core
// context of a version: the effect needs 3.3 and 32-bit float render targets.
struct GlVersion {
  int major = 0;
  int minor = 0;
};
struct OpenGLSupport {
  std::string renderer;       // GL_RENDERER; empty when no context could be made at all
  std::string version;        // GL_VERSION of the core context asked for, else of a plain one
  bool core = false;          // the core context of the version asked for was made
  bool floatTargets = false;  // and GL_RGBA32F textures are complete framebuffers on it
  bool Enough() const { return core && floatTargets; }
};

struct EglDevice {
  bool software = false;   // EGL_MESA_device_software: Mesa's renderer on the CPU
  std::string renderNode;  // its DRM render node (/dev/dri/renderD128); empty when none
  // Why this process cannot open the render node (strerror's text: a queue's
  // device cgroup gives "Operation not permitted"); empty when it can.
  std::string renderNodeRefused;
  int cudaDevice = -1;  // EGL_CUDA_DEVICE_NV (NVIDIA's EGL_NV_device_cuda); -1 when none
  OpenGLSupport support;
};

// The devices the EGL lists (EGL_EXT_device_enumeration), in its order; none
// where it cannot list them or cannot open a display on one
// (EGL_EXT_platform_device). With `probe`, each device is asked for a core
// context of that version (see OpenGLSupport), which is then dropped; the
// thread's current context is kept.
SORVANEL_WINAPI_EXPORT std::vector<EglDevice> ListEglDevices(std::optional<GlVersion> probe = {});

// Makes ListEglDevices list these made-up devices in place of the EGL's, with
// their render nodes checked as the EGL's are (a path that does not exist
// cannot be opened) and their support as given; none restores the EGL's. The
// display is only ever opened on the EGL's own devices.
SORVANEL_WINAPI_EXPORT void FakeEglDevices(std::optional<std::vector<EglDevice>> devices);

// What the device choice reads besides the list.
struct DeviceRequest {
  std::optional<std::string> named;        // the index the user gave, as given
  std::string namedBy = kGpuVariable;      // where: SORVANEL_GPU, or an option ("--gpu")
  std::optional<std::string> cudaVisible;  // CUDA_VISIBLE_DEVICES; none when unset
};

// The process's request: the device NameEglDevice named, else SORVANEL_GPU's
// (unset when empty), and CUDA_VISIBLE_DEVICES.
SORVANEL_WINAPI_EXPORT DeviceRequest CurrentDeviceRequest();

// Names the device the display is opened on in place of SORVANEL_GPU, `by`
// an option ("--gpu") that the reports then name; a negative index forgets
// the name. Before the display opens.
SORVANEL_WINAPI_EXPORT void NameEglDevice(int index, const std::string& by);

struct DeviceChoice {
  int index = -1;      // into the list; -1 when none
  std::string reason;  // why that one, or why none
};

// The device the display is opened on, by the first rule that applies:
// - the one named (a name that is not the index of a listed device chooses
//   none);
// - with CUDA_VISIBLE_DEVICES set and devices that have a CUDA number, the
//   first GPU it shows: CUDA numbers the GPUs it shows from 0 in its order,
//   so that one is CUDA device 0. An EGL that numbers more devices than the
//   variable shows numbers them as the machine does: then the first index it
//   lists (GPU UUIDs cannot be matched, the EGL gives none: the rule does not
//   apply). No device of that number chooses none. A variable that shows no
//   GPU (empty, -1) leaves out every device with a CUDA number;
// - the first hardware device, leaving out those whose render node this
//   process cannot open (a queue's device cgroup shows a task only its own),
//   unless they have a CUDA number: NVIDIA's EGL reaches its GPUs through
//   /dev/nvidiaN, not their render nodes;
// - the first software device.
SORVANEL_WINAPI_EXPORT DeviceChoice ChooseEglDevice(const std::vector<EglDevice>& devices,
                                                    const DeviceRequest& request);

// The display the process renders on, opened now if it is not yet (its line
// goes to the debugger channel), and what a context on it gives.
struct DisplaySupport {
  bool opened = false;
  std::string display;  // "EGL device 0 of 2 (hardware, /dev/dri/renderD128)", or why none opened
  OpenGLSupport support;
};
SORVANEL_WINAPI_EXPORT DisplaySupport CheckDisplay(GlVersion wanted);

}  // namespace sorvanel_platform
