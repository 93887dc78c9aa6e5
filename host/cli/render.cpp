// effect-host render: one frame of an image file (or the demo frame) through
// the host's smart-render protocol, written to an image file.

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <map>
#include <optional>
#include <streambuf>

#include "demo_frame.h"
#include "image_io.h"
#include "param_text.h"
#include "project.h"
#include "support.h"
#include "win32_gl_testing.h"

namespace sorvanel::cli {

namespace {

using host::Host;
using host::HostParam;
using host::World;
using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void CheckSize(long long width, long long height, const std::string& what) {
  const std::string error = host::CheckImageSize(width, height);
  if (!error.empty()) throw Failure{what + ": " + error};
}

// The output's folder must exist and take new files, so that a long render
// does not end in a write that could never succeed.
void CheckWritable(const std::string& path) {
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (folder.empty()) folder = ".";
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec))
    throw Failure{"cannot write '" + path + "': it is a folder"};
  if (!std::filesystem::is_directory(folder, ec))
    throw Failure{"cannot write '" + path + "': no folder '" + folder.string() + "'"};
  if (::access(folder.c_str(), W_OK | X_OK) != 0)
    throw Failure{"cannot write '" + path + "': the folder '" + folder.string() +
                  "' is not writable"};
}

std::string DepthName(int depth) {
  return depth == 32 ? "32-bit float" : std::to_string(depth) + "-bit";
}

// The float demo frame at 8 or 16 bits, clamped and rounded as files are read.
World ConvertFloatWorld(const World& src, int depth) {
  World out(src.width(), src.height(), host::FormatForDepth(depth));
  const double full = depth == 8 ? 255.0 : 32768.0;
  auto chan = [full](float v) { return std::lround(std::clamp(double(v), 0.0, 1.0) * full); };
  for (A_long y = 0; y < src.height(); ++y)
    for (A_long x = 0; x < src.width(); ++x) {
      const PF_PixelFloat& p = src.At<PF_PixelFloat>(x, y);
      if (depth == 8)
        out.At<PF_Pixel>(x, y) = {A_u_char(chan(p.alpha)), A_u_char(chan(p.red)),
                                  A_u_char(chan(p.green)), A_u_char(chan(p.blue))};
      else
        out.At<PF_Pixel16>(x, y) = {A_u_short(chan(p.alpha)), A_u_short(chan(p.red)),
                                    A_u_short(chan(p.green)), A_u_short(chan(p.blue))};
    }
  return out;
}

// ---------------------------------------------------------------- projects

std::optional<host::ParamKind> KindOf(const HostParam& p) {
  switch (p.def.param_type) {
    case PF_Param_FLOAT_SLIDER: return host::ParamKind::kFloat;
    case PF_Param_SLIDER:
    case PF_Param_CHECKBOX:
    case PF_Param_POPUP: return host::ParamKind::kInt;
    case PF_Param_ANGLE: return host::ParamKind::kAngle;
    case PF_Param_COLOR: return host::ParamKind::kColor;
    default: return std::nullopt;  // layers, groups, buttons: nothing a project keeps
  }
}

host::KnownParams KnownParamsOf(const Host& h) {
  host::KnownParams known;
  for (PF_ParamIndex k = 1; k < h.ParamCount(); ++k)
    if (auto kind = KindOf(h.Param(k))) known[h.Param(k).diskId] = *kind;
  return known;
}

host::ParamValues ValuesOf(const Host& h) {
  host::ParamValues values;
  for (PF_ParamIndex k = 1; k < h.ParamCount(); ++k) {
    const HostParam& p = h.Param(k);
    const auto& u = p.def.u;
    switch (p.def.param_type) {
      case PF_Param_FLOAT_SLIDER: values[p.diskId] = u.fs_d.value; break;
      case PF_Param_SLIDER: values[p.diskId] = A_long(u.sd.value); break;
      case PF_Param_CHECKBOX: values[p.diskId] = A_long(u.bd.value); break;
      case PF_Param_POPUP: values[p.diskId] = A_long(u.pd.value); break;
      case PF_Param_ANGLE: values[p.diskId] = double(u.ad.value) / 65536.0; break;
      case PF_Param_COLOR: values[p.diskId] = u.cd.value; break;
      default: break;
    }
  }
  return values;
}

std::string NumberText(double value) {
  char text[32];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  return std::string(text, end);
}

// Values as a real host restores a saved project: straight into the store,
// no change notifications, then the panel is brought up to date. Values out
// of a control's range are refused as a user's would be.
void ApplyProject(Host& h, const host::ParamValues& values, const std::string& path) {
  std::map<A_long, PF_ParamIndex> byDiskId;
  for (PF_ParamIndex k = 1; k < h.ParamCount(); ++k) byDiskId[h.Param(k).diskId] = k;
  for (const auto& [diskId, value] : values) {
    const PF_ParamIndex index = byDiskId.at(diskId);
    HostParam& p = h.MutableParam(index);
    if (p.def.param_type != PF_Param_COLOR) {
      const double number = std::holds_alternative<A_long>(value) ? double(std::get<A_long>(value))
                                                                  : std::get<double>(value);
      auto checked = host::ParseValue(p, NumberText(number));
      if (auto* e = std::get_if<host::TextError>(&checked))
        throw Failure{"project '" + path + "': id " + std::to_string(diskId) + ": " + e->message};
    }
    auto& u = p.def.u;
    switch (p.def.param_type) {
      case PF_Param_FLOAT_SLIDER: u.fs_d.value = std::get<double>(value); break;
      case PF_Param_SLIDER: u.sd.value = std::get<A_long>(value); break;
      case PF_Param_CHECKBOX: u.bd.value = PF_Boolean(std::get<A_long>(value)); break;
      case PF_Param_POPUP: u.pd.value = std::get<A_long>(value); break;
      case PF_Param_ANGLE:
        u.ad.value = PF_Fixed(std::llround(std::get<double>(value) * 65536.0));
        break;
      case PF_Param_COLOR:
        u.cd.value = std::get<PF_Pixel>(value);
        p.floatColor.reset();
        break;
      default: break;
    }
  }
  if (h.OutFlags() & PF_OutFlag_SEND_UPDATE_PARAMS_UI)
    Check(h.UpdateParamsUI(), host::CommandName(PF_Cmd_UPDATE_PARAMS_UI));
}

// ---------------------------------------------------------------- diagnostics

// Standard output of the plug-in, outside its renders, goes where --debug-output says.
class NullBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return traits_type::not_eof(c); }
};

// Lines sent to the debugger channel (one character at a time during a
// render), gathered into whole lines on standard error.
class DebugLines {
 public:
  DebugLines() {
    sorvanel_platform::SetDebugListener([this](const char* text) {
      for (; *text; ++text) {
        line_ += *text;
        if (*text == '\n') Flush();
      }
    });
  }
  ~DebugLines() {
    sorvanel_platform::SetDebugListener({});
    Flush();
    if (!line_.empty()) std::fputc('\n', stderr);
  }
  DebugLines(const DebugLines&) = delete;
  DebugLines& operator=(const DebugLines&) = delete;

 private:
  void Flush() {
    std::fputs(line_.c_str(), stderr);
    line_.clear();
  }
  std::string line_;
};

// Puts std::cout's buffer back on every way out.
struct CoutBuffer {
  explicit CoutBuffer(std::streambuf* replacement) : saved(std::cout.rdbuf(replacement)) {}
  ~CoutBuffer() { std::cout.rdbuf(saved); }
  CoutBuffer(const CoutBuffer&) = delete;
  CoutBuffer& operator=(const CoutBuffer&) = delete;
  std::streambuf* saved;
};

}  // namespace

int RenderBody(const Options& options) {
  const bool demo = options.input.empty();
  const bool rendering = !options.output.empty();
  if (demo && options.width) CheckSize(*options.width, *options.height, "--width/--height");
  if (options.comp) CheckSize(options.comp->first, options.comp->second, "--comp");
  if (rendering) CheckWritable(options.output);

  // What the plug-in writes on standard output is a diagnostic: on standard
  // error with --debug-output, else dropped. Our own summary keeps stdout.
  NullBuffer nothing;
  CoutBuffer cout(options.debugOutput ? std::cerr.rdbuf() : &nothing);
  std::ostream out(cout.saved);
  std::optional<DebugLines> debugLines;
  if (options.debugOutput) debugLines.emplace();

  // ---- read
  const auto readStart = Clock::now();
  World input, mask;
  int depth = options.depth.value_or(32);
  float workingGamma = 2.2f;  // 8- and 16-bit files, and the demo frame
  if (rendering) {
    if (demo) {
      input = host::MakeDemoFrame(options.width.value_or(host::kDemoWidth),
                                  options.height.value_or(host::kDemoHeight));
      if (depth != 32) input = ConvertFloatWorld(input, depth);
    } else {
      host::ImageFileInfo info;
      if (auto error = host::ReadImage(options.input, options.depth.value_or(0), &input, &info);
          !error.empty())
        throw Failure{error};
      depth = host::DepthOfFormat(input.format());
      if (info.file_depth == 32) workingGamma = 1.0f;  // float files hold linear light
    }
    if (!options.mask.empty())
      if (auto error = host::ReadImage(options.mask, depth, &mask); !error.empty())
        throw Failure{"--mask: " + error};
  }
  const double readMs = MsSince(readStart);

  // ---- the effect and its values
  auto h = MakeHost(options, /*pluginCoutToStderr=*/false);
  h->SetWorkingGamma(options.workingGamma.value_or(workingGamma));
  SetUpHost(*h);
  const std::string matchName = h->Plugin()->Pipl().matchName;
  if (!options.project.empty()) {
    host::ParamValues values;
    if (auto error = host::LoadProject(options.project, matchName, KnownParamsOf(*h), &values);
        !error.empty())
      throw Failure{error};
    ApplyProject(*h, values, options.project);
  }
  ApplySets(*h, options);
  if (!options.saveProject.empty())
    if (auto error = host::SaveProject(options.saveProject, matchName, ValuesOf(*h));
        !error.empty())
      throw Failure{error};
  if (!rendering) {
    ReportAlerts(*h);
    out << "saved the project to " << options.saveProject << "\n";
    return kExitOk;
  }

  // ---- render
  host::RenderRequest request;
  request.input = input.get();
  request.mask = mask ? mask.get() : nullptr;
  if (options.comp) {
    request.compWidth = options.comp->first;
    request.compHeight = options.comp->second;
  }
  if (options.layerAt) {
    request.layerX = options.layerAt->first;
    request.layerY = options.layerAt->second;
  }
  request.adjustmentLayer = options.adjustmentLayer;
  request.downsampleX =
      request.downsampleY = {A_long(options.downsample.first), A_u_long(options.downsample.second)};
  request.currentTime = A_long(std::llround(options.time * request.timeScale));
  const auto renderStart = Clock::now();
  host::RenderResult result = h->RenderFrame(request);
  const double renderMs = MsSince(renderStart);
  if (result.err) {
    std::string message = "the render failed with error " + std::to_string(result.err);
    if (h->OutData().return_msg[0]) message += ": " + std::string(h->OutData().return_msg);
    throw Failure{message};
  }
  if (!result.output) throw Failure{"the render gave no output"};
  if (std::string leaks = h->LeakReport(); !leaks.empty()) {
    while (!leaks.empty() && leaks.back() == '\n') leaks.pop_back();
    std::replace(leaks.begin(), leaks.end(), '\n', ';');
    std::cerr << "effect-host: warning: the plug-in left host objects open: " << leaks << "\n";
  }

  const PF_EffectWorld& output = result.output.def();
  const RenderSettings settings =
      ComputeSettings(*h, output, request.downsampleX, request.downsampleY);

  // ---- write
  const auto writeStart = Clock::now();
  if (auto error = host::WriteImage(options.output, output); !error.empty()) throw Failure{error};
  const double writeMs = MsSince(writeStart);
  ReportAlerts(*h);

  const std::string source = demo ? "the demo frame" : options.input;
  if (options.json) {
    nlohmann::ordered_json j = {
        {"input", demo ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(options.input)},
        {"output", options.output},
        {"width", output.width},
        {"height", output.height},
        {"originX", output.origin_x},
        {"originY", output.origin_y},
        {"depth", depth},
        {"levels", settings.levelCount},
        {"readMs", readMs},
        {"renderMs", renderMs},
        {"writeMs", writeMs}};
    out << j.dump(2) << "\n";
  } else {
    char times[96];
    std::snprintf(times, sizeof times, "read %.0f ms, render %.0f ms, write %.0f ms", readMs,
                  renderMs, writeMs);
    out << "rendered " << source << " to " << options.output << ": " << output.width << " x "
        << output.height
        << (output.origin_x || output.origin_y
                ? " at " + std::to_string(output.origin_x) + "," + std::to_string(output.origin_y)
                : std::string())
        << ", " << DepthName(depth) << ", " << settings.levelCount << " levels; " << times << "\n";
  }
  return kExitOk;
}

}  // namespace sorvanel::cli
