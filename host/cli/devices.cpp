#include "devices.h"

#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <vector>

#include "win32_gl_testing.h"

namespace sorvanel::cli {

namespace {

namespace sp = sorvanel_platform;

const char* NamedDevice() {
  const char* named = std::getenv(sp::kGpuVariable);
  return named != nullptr && named[0] != '\0' ? named : nullptr;
}

std::string HowMany(size_t count) {
  if (count == 0) return "this EGL lists none";
  if (count == 1) return "there is 1, index 0 (effect-host devices lists it)";
  return "there are " + std::to_string(count) + ", 0 to " + std::to_string(count - 1) +
         " (effect-host devices lists them)";
}

int DevicesBody(const Options& options) {
  const std::optional<host::Error> refused = NameGpu(options);
  const std::vector<sp::EglDevice> devices = sp::ListEglDevices(/*withRenderers=*/true);
  const sp::DeviceChoice choice = sp::ChooseEglDevice(devices, NamedDevice());
  const std::string reason = options.gpu && choice.index >= 0 ? "named by --gpu" : choice.reason;
  if (options.json) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (size_t k = 0; k < devices.size(); ++k) {
      const sp::EglDevice& d = devices[k];
      const auto textOrNull = [](const std::string& text) {
        return text.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(text);
      };
      nlohmann::ordered_json j = {{"index", k},
                                  {"type", d.software ? "software" : "hardware"},
                                  {"renderNode", textOrNull(d.renderNode)},
                                  {"renderer", textOrNull(d.renderer)},
                                  {"used", int(k) == choice.index}};
      if (int(k) == choice.index) j["why"] = reason;
      out.push_back(std::move(j));
    }
    std::cout << JsonText(out, 2) << "\n";
  } else if (devices.empty()) {
    std::cout << "this EGL lists no devices: renders use its surfaceless platform or default "
                 "display\n";
  }
  for (size_t k = 0; k < devices.size() && !options.json; ++k) {
    const sp::EglDevice& d = devices[k];
    const bool used = int(k) == choice.index;
    std::cout << (used ? "* " : "  ") << k << "  " << (d.software ? "software" : "hardware")
              << (d.renderNode.empty() ? "" : "  " + d.renderNode) << "  "
              << (d.renderer.empty() ? "(no OpenGL context could be made on it)" : d.renderer)
              << (used ? "  [used: " + reason + "]" : "") << "\n";
  }
  // The list is what a user needs to name another.
  if (refused) throw *refused;
  return kExitOk;
}

}  // namespace

std::optional<host::Error> NameGpu(const Options& options) {
  if (options.gpu) ::setenv(sp::kGpuVariable, std::to_string(*options.gpu).c_str(), 1);
  const char* named = NamedDevice();
  if (!named) return std::nullopt;
  const std::vector<sp::EglDevice> devices = sp::ListEglDevices();
  if (sp::ChooseEglDevice(devices, named).index >= 0) return std::nullopt;
  if (options.gpu)
    return host::Error("--gpu " + std::to_string(*options.gpu) +
                           " names no EGL device: " + HowMany(devices.size()),
                       kExitUsage);
  return host::Error(std::string(sp::kGpuVariable) + "=" + named +
                     " names no EGL device: " + HowMany(devices.size()));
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
