#include "devices.h"

#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <vector>

#include "win32_gl_testing.h"

namespace sorvanel::cli {

namespace {

namespace sp = sorvanel_platform;

// What the effect's contexts ask for (gl/gl_base.cpp).
constexpr sp::GlVersion kEffectGl{3, 3};
constexpr const char* kLookFurther = "effect-host devices shows what each device gives";

// Variables that choose or limit the OpenGL driver: a line on a device that
// cannot render names those set, the likeliest cause on a farm node.
constexpr const char* kDriverVariables[] = {
    "MESA_GL_VERSION_OVERRIDE",    "GALLIUM_DRIVER",
    "MESA_LOADER_DRIVER_OVERRIDE", "LIBGL_ALWAYS_SOFTWARE",
    "__EGL_VENDOR_LIBRARY_DIRS",   "__EGL_VENDOR_LIBRARY_FILENAMES",
};

std::string Quoted(const std::string& value) {
  return std::string(1, '"').append(ForDisplay(value)).append(1, '"');
}

// " (the environment sets GALLIUM_DRIVER="bogus")", or "" when it sets none.
std::string DriverNotes() {
  std::string set;
  for (const char* name : kDriverVariables)
    if (const char* value = std::getenv(name); value && *value)
      set += (set.empty() ? "" : ", ") + std::string(name) + "=" + Quoted(value);
  return set.empty() ? "" : " (the environment sets " + set + ")";
}

// What the effect lacks on a device, or "" when it can render there.
std::string Missing(const sp::OpenGLSupport& support) {
  const std::string needed =
      std::to_string(kEffectGl.major) + "." + std::to_string(kEffectGl.minor);
  if (support.renderer.empty()) return "no OpenGL context could be made on it";
  if (!support.core)
    return "it gives OpenGL " + support.version + " where the effect needs a " + needed +
           " core context";
  if (!support.floatTargets)
    return "it renders to no 32-bit float target (GL_RGBA32F), which the effect draws into";
  return "";
}

// "EGL device 1 of 2 (hardware)", as the platform names its display.
std::string DeviceName(const std::vector<sp::EglDevice>& devices, size_t k) {
  return "EGL device " + std::to_string(k) + " of " + std::to_string(devices.size()) + " (" +
         (devices[k].software ? "software" : "hardware") + ")";
}

std::string HowMany(size_t count) {
  if (count == 0) return "this EGL lists none";
  if (count == 1) return "there is 1, index 0 (effect-host devices lists it)";
  return "there are " + std::to_string(count) + ", 0 to " + std::to_string(count - 1) +
         " (effect-host devices lists them)";
}

// The line for a choice of none: a name that is not the index of a listed
// device, or a queue's rule that found none.
std::optional<host::Error> ChoiceRefusal(const std::vector<sp::EglDevice>& devices,
                                         const sp::DeviceRequest& request,
                                         const sp::DeviceChoice& choice) {
  if (choice.index >= 0 || (devices.empty() && !request.named)) return std::nullopt;
  if (request.named) {
    const std::string variable = sp::kGpuVariable;
    // Only the variable: the option is checked as it is read.
    if (!sp::ReadDeviceIndex(*request.named))
      return host::Error(variable + "=" + Quoted(*request.named) +
                         " is not a device index (0, 1, ...: effect-host devices lists them)");
    if (request.namedBy != variable)
      return host::Error(request.namedBy + " " + *request.named +
                             " names no EGL device: " + HowMany(devices.size()),
                         kExitUsage);
    return host::Error(variable + "=" + Quoted(*request.named) +
                       " names no EGL device: " + HowMany(devices.size()));
  }
  return host::Error("no EGL device to render on: " + choice.reason +
                     "; name one with --gpu: " + HowMany(devices.size()));
}

struct Listing {
  std::vector<sp::EglDevice> devices;
  sp::DeviceRequest request;
  sp::DeviceChoice choice;
};

// Names --gpu to the platform and lists the devices, asking each for what
// the effect needs when `probe`.
Listing ListDevices(const Options& options, bool probe) {
  QuietDriverLog(options);
  if (options.gpu) sp::NameEglDevice(*options.gpu, "--gpu");
  Listing listing;
  listing.devices = probe ? sp::ListEglDevices(kEffectGl) : sp::ListEglDevices();
  listing.request = sp::CurrentDeviceRequest();
  listing.choice = sp::ChooseEglDevice(listing.devices, listing.request);
  return listing;
}

// The line for the process's display when the effect cannot run there,
// ending with `further`.
std::optional<host::Error> DisplayRefusal(const sp::DisplaySupport& display,
                                          const std::string& further) {
  if (!display.opened)
    return host::Error("no EGL device or display could be opened: " + display.display +
                       DriverNotes() + further);
  const std::string missing = Missing(display.support);
  if (missing.empty()) return std::nullopt;
  const std::string& renderer = display.support.renderer;
  return host::Error(display.display + (renderer.empty() ? "" : ", " + renderer + ",") +
                     " cannot run the effect: " + missing + DriverNotes() + further);
}

// The line for a device renders would use that cannot run the effect.
std::optional<host::Error> UsedRefusal(const std::vector<sp::EglDevice>& devices, int used) {
  const std::string missing = Missing(devices[size_t(used)].support);
  if (missing.empty()) return std::nullopt;
  std::string others;
  int can = 0;
  for (size_t k = 0; k < devices.size(); ++k)
    if (Missing(devices[k].support).empty()) others += (can++ == 0 ? "" : ", ") + std::to_string(k);
  const std::string name = DeviceName(devices, size_t(used));
  if (others.empty())
    return host::Error("no EGL device can run the effect: " + name +
                       ", the one renders use: " + missing + DriverNotes());
  return host::Error(name + ", the one renders use, cannot run the effect: " + missing +
                     (can == 1 ? "; device " : "; devices ") + others + " can (--gpu names one)");
}

std::string Capability(const sp::OpenGLSupport& support) {
  const std::string missing = Missing(support);
  return missing.empty() ? "runs the effect (OpenGL " + support.version + ")"
                         : "cannot run the effect: " + missing;
}

int DevicesBody(const Options& options) {
  const Listing listing = ListDevices(options, /*probe=*/true);
  const std::vector<sp::EglDevice>& devices = listing.devices;
  const sp::DeviceChoice& choice = listing.choice;
  const std::optional<host::Error> refused = ChoiceRefusal(devices, listing.request, choice);
  // Where the EGL lists none, renders use the display the platform opens instead.
  std::optional<sp::DisplaySupport> display;
  if (devices.empty() && !refused) display = sp::CheckDisplay(kEffectGl);
  if (options.json) {
    const auto textOrNull = [](const std::string& text) {
      return text.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(text);
    };
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (size_t k = 0; k < devices.size(); ++k) {
      const sp::EglDevice& d = devices[k];
      nlohmann::ordered_json j = {
          {"index", k},
          {"type", d.software ? "software" : "hardware"},
          {"renderNode", textOrNull(d.renderNode)},
          {"renderNodeRefused", textOrNull(d.renderNodeRefused)},
          {"cudaDevice", d.cudaDevice >= 0 ? nlohmann::ordered_json(d.cudaDevice) : nullptr},
          {"renderer", textOrNull(d.support.renderer)},
          {"openGL", textOrNull(d.support.version)},
          {"runsEffect", Missing(d.support).empty()},
          {"missing", textOrNull(Missing(d.support))},
          {"used", int(k) == choice.index}};
      if (int(k) == choice.index) j["why"] = choice.reason;
      out.push_back(std::move(j));
    }
    std::cout << JsonText(out, 2) << "\n";
  } else if (display && display->opened) {
    std::cout << "this EGL lists no devices: renders use " << display->display << ", "
              << display->support.renderer << ", which " << Capability(display->support) << "\n";
  } else if (display) {
    std::cout << "this EGL lists no devices, and no display could be opened\n";
  }
  for (size_t k = 0; k < devices.size() && !options.json; ++k) {
    const sp::EglDevice& d = devices[k];
    const bool used = int(k) == choice.index;
    std::cout << (used ? "* " : "  ") << k << "  " << (d.software ? "software" : "hardware")
              << (d.renderNode.empty() ? "" : "  " + d.renderNode)
              << (d.renderNodeRefused.empty() ? ""
                                              : " (cannot be opened: " + d.renderNodeRefused + ")")
              << (d.cudaDevice >= 0 ? "  CUDA device " + std::to_string(d.cudaDevice) : "")
              << (d.support.renderer.empty() ? "" : "  " + d.support.renderer) << "  "
              << Capability(d.support) << (used ? "  [used: " + choice.reason + "]" : "") << "\n";
  }
  // The list is what a user needs to name another.
  if (refused) throw *refused;
  if (display) {
    if (auto cannot = DisplayRefusal(*display, "")) throw *cannot;
  } else if (auto cannot = UsedRefusal(devices, choice.index)) {
    throw *cannot;
  }
  return kExitOk;
}

}  // namespace

std::optional<int> GpuIndex(const std::string& text) { return sp::ReadDeviceIndex(text); }

std::optional<host::Error> NameGpu(const Options& options) {
  const Listing listing = ListDevices(options, /*probe=*/false);
  if (auto refused = ChoiceRefusal(listing.devices, listing.request, listing.choice))
    return refused;
  // The display opens here, and its line with it.
  PluginDiagnostics diagnostics(options.debugOutput);
  return DisplayRefusal(sp::CheckDisplay(kEffectGl), std::string("; ") + kLookFurther);
}

void QuietDriverLog(const Options& options) {
  if (!options.debugOutput) ::setenv("EGL_LOG_LEVEL", "fatal", /*overwrite=*/0);
}

std::string PluginRenderer(const host::Host& h) {
  if (!h.Plugin()) return "";
  HMODULE module = nullptr;
  if (!GetModuleHandleExA(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCSTR>(h.Plugin()->EntryPoint()), &module))
    return "";
  return sp::RendererOf(module);
}

int Devices(const Options& options) { return Guarded(options, &DevicesBody); }

}  // namespace sorvanel::cli
