// effect-host render: what is checked before anything is read, and the
// host a render runs on (project files, --set changes, --save-project); the
// frames themselves are rendered in sequence.cpp.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "atomic_file.h"
#include "demo_frame.h"
#include "param_text.h"
#include "project.h"
#include "frame_list.h"
#include "image_threads.h"
#include "sequence.h"
#include "support.h"
#include "text.h"
#include "threads.h"

namespace sorvanel::cli {

namespace {

using host::DepthText;
using host::Host;
using host::HostParam;
using host::SizeText;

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
      if (auto checked = host::CheckNumber(p, number); !checked)
        throw host::Error("project '" + path + "': id " + std::to_string(diskId) + ": " +
                          checked.reason());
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
    ThrowIfFailed(h.UpdateParamsUI(), host::CommandName(PF_Cmd_UPDATE_PARAMS_UI));
}

// ---------------------------------------------------------------- checks

// Sizes and places at the render's resolution, rounded as the host rounds
// them (host/frame.cpp): sizes up, places down.
long long ScaledSide(long long n, const std::pair<int, int>& factor) {
  return (n * factor.first + factor.second - 1) / factor.second;
}
long long PlaceAtResolution(long long n, const std::pair<int, int>& factor) {
  const long long p = n * factor.first;
  return p >= 0 ? p / factor.second : -((-p + factor.second - 1) / factor.second);
}

bool Downsampled(const Options& o) { return o.downsample.first != o.downsample.second; }

std::string ResolutionText(const Options& o) {
  return Downsampled(o) ? " at " + std::to_string(o.downsample.first) + "/" +
                              std::to_string(o.downsample.second) + " resolution"
                        : "";
}

struct Size {
  long long width = 0, height = 0;
};

// The part of a width x height layer the composition shows, at the
// render's resolution: what the effect checks out and, for an ordinary
// layer, its output.
Size VisiblePart(const Options& o, long long width, long long height) {
  const Size layer{ScaledSide(width, o.downsample), ScaledSide(height, o.downsample)};
  if (!o.comp) return layer;
  const Size comp{ScaledSide(o.comp->first, o.downsample),
                  ScaledSide(o.comp->second, o.downsample)};
  const long long x = o.layerAt ? PlaceAtResolution(o.layerAt->first, o.downsample) : 0;
  const long long y = o.layerAt ? PlaceAtResolution(o.layerAt->second, o.downsample) : 0;
  return {std::max(0LL, std::min(x + layer.width, comp.width) - std::max(x, 0LL)),
          std::max(0LL, std::min(y + layer.height, comp.height) - std::max(y, 0LL))};
}

// The output world of a width x height layer: the part the composition
// shows, or the whole composition for an adjustment layer that shows at all.
Size OutputOf(const Options& o, long long width, long long height) {
  const Size visible = VisiblePart(o, width, height);
  if (o.comp && o.adjustmentLayer && visible.width > 0 && visible.height > 0)
    return {ScaledSide(o.comp->first, o.downsample), ScaledSide(o.comp->second, o.downsample)};
  return visible;
}

std::string GLLimitsText(const host::DriverLimits& limits) {
  return "GL_MAX_TEXTURE_SIZE " + std::to_string(limits.maxTextureSize) +
         ", GL_MAX_RENDERBUFFER_SIZE " + std::to_string(limits.maxRenderbufferSize) +
         ", GL_MAX_VIEWPORT_DIMS " + SizeText(limits.maxViewportWidth, limits.maxViewportHeight);
}

// Outputs of -o: one frame per folder for a sequence. The demo frame's
// size is known, so its format's limits are checked too, once (every frame
// has the same size and format); a file's frames are checked as it is read.
void CheckImageOutputs(const Options& options) {
  bool atDemoSize = options.input.empty();
  const auto check = [&](const std::string& path) {
    const host::Result<> writable =
        atDemoSize ? CheckOutputFormat(options, path, options.width.value_or(host::kDemoWidth),
                                       options.height.value_or(host::kDemoHeight),
                                       options.depth.value_or(32))
                   : host::CheckImageWritable(path);
    atDemoSize = false;
    writable.orThrow();
  };
  if (!options.frames) {
    check(options.output);
    return;
  }
  // One frame per folder. A frame whose own name is taken by a folder or a
  // device fails on its own when it comes (the others may go on).
  const FramePattern pattern = ParseFramePattern(options.output).valueOrThrow();
  std::set<std::filesystem::path> folders;
  for (int frame : *options.frames) {
    const std::string path = pattern.Path(frame);
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (folders.count(folder)) continue;
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) continue;
    folders.insert(folder);
    check(path);
  }
}

// A project saved over a file the run reads or writes loses one of them (the
// project is saved before the first frame is read). Without --frames a name
// without a frame field is the file itself.
void CheckProjectIsItsOwnFile(const Options& options) {
  const std::string& project = options.saveProject;
  std::error_code ec;
  const std::filesystem::path projectPath = std::filesystem::weakly_canonical(project, ec);
  const auto same = [&](const std::string& path) {
    std::error_code ec2;
    return std::filesystem::equivalent(project, path, ec2) ||
           (!projectPath.empty() && std::filesystem::weakly_canonical(path, ec2) == projectPath);
  };
  const std::pair<const char*, const std::string*> files[] = {
      {"-i", &options.input}, {"--mask", &options.mask}, {"-o", &options.output}};
  for (const auto& [option, name] : files) {
    if (name->empty()) continue;
    const auto pattern = ParseFramePattern(*name);
    const FramePattern* frames = pattern ? &pattern.value() : nullptr;
    bool clash = false;
    if (options.frames && frames && frames->hasField) {
      for (int frame : *options.frames)
        if ((clash = same(frames->Path(frame)))) break;
    } else {
      clash = same(*name);
    }
    if (clash)
      throw host::Error("cannot write '" + project + "': --save-project names the file of " +
                        option);
  }
}

// What killed runs left beside this run's own files: every frame's name is
// listed, so a shortened temporary name is recognised and other shots' are not.
void RemoveLeftTempFiles(const Options& options) {
  std::vector<std::string> outputs;
  if (!options.saveProject.empty()) outputs.push_back(options.saveProject);
  if (!options.output.empty() && options.frames) {
    const FramePattern pattern = ParseFramePattern(options.output).valueOrThrow();
    outputs.reserve(outputs.size() + options.frames->size());
    for (int frame : *options.frames) outputs.push_back(pattern.Path(frame));
  } else if (!options.output.empty()) {
    outputs.push_back(options.output);
  }
  host::RemoveAbandonedTempFiles(outputs);
}

}  // namespace

void CheckOutputs(const Options& options) {
  if (!options.saveProject.empty()) {
    CheckProjectIsItsOwnFile(options);
    host::CheckCanWrite(options.saveProject).orThrow();
  }
  if (options.output.empty()) return;
  // The image library's trial writes run on a thread of their own, as the
  // frames' reads and writes do: an OpenEXR write on the main thread makes
  // the sanitizer build's exit-time leak scan crash (exit 1) after a render.
  host::Worker().Submit([&options] { CheckImageOutputs(options); }).get();
}

void CheckKnownSizes(const Options& options, const host::DriverLimits& limits) {
  const std::string at = ResolutionText(options);
  if (options.comp && options.adjustmentLayer) {
    const Size comp{ScaledSide(options.comp->first, options.downsample),
                    ScaledSide(options.comp->second, options.downsample)};
    host::CheckDriverLimits(limits, comp.width, comp.height,
                            "the composition (the adjustment layer's output)" + at)
        .orThrow();
    // The file's depth is not known yet: its world is at least 8-bit.
    const int depth =
        options.input.empty() ? options.depth.value_or(32) : options.depth.value_or(8);
    host::CheckMemory(std::uint64_t(comp.width) * std::uint64_t(comp.height) *
                          host::BytesPerPixel(host::FormatForDepth(depth)),
                      "the " + SizeText(comp.width, comp.height) + " " + DepthText(depth) +
                          " composition (the adjustment layer's output)" + at)
        .orThrow();
  }
  if (!options.input.empty()) return;
  const long long width = options.width.value_or(host::kDemoWidth);
  const long long height = options.height.value_or(host::kDemoHeight);
  const Size visible = VisiblePart(options, width, height);
  host::CheckDriverLimits(
      limits, visible.width, visible.height,
      (options.comp ? "the demo frame's part in the composition" : "the demo frame") + at)
      .orThrow();
  // Made before the render: the demo frame in float, and at another depth.
  const int depth = options.depth.value_or(32);
  const std::uint64_t pixels = std::uint64_t(width) * std::uint64_t(height);
  const std::uint64_t made =
      pixels * (host::BytesPerPixel(PF_PixelFormat_ARGB128) +
                (depth == 32 ? 0 : host::BytesPerPixel(host::FormatForDepth(depth))));
  CheckRenderMemory(options, width, height, depth, made).orThrow();
}

std::string InputLimits::Explain(const std::string& error,
                                 const host::ImageFileInfo& refused) const {
  return refused.beyond_max_side ? error + driverNote : error;
}

InputLimits InputReadLimits(const Options& options, const host::DriverLimits& limits) {
  InputLimits input;
  // A composition may show only a part of the layer: that part is checked
  // once the file's size is known.
  if (options.comp || !limits.Known()) return input;
  const long long side = std::min(limits.MaxWidth(), limits.MaxHeight());
  // The largest side that is at most `side` at the render's resolution.
  const long long most = side * options.downsample.second / options.downsample.first;
  if (most >= input.read.max_side) return input;
  input.read.max_side = most;
  input.driverNote = Downsampled(options)
                         ? ", drawn" + ResolutionText(options) +
                               ": this OpenGL driver renders at most " + std::to_string(side) +
                               " pixels each way (" + GLLimitsText(limits) + ")"
                         : ", the most this OpenGL driver renders (" + GLLimitsText(limits) + ")";
  return input;
}

host::Result<> CheckOutputFormat(const Options& options, const std::string& path, long long width,
                                 long long height, int depth) {
  const Size output = OutputOf(options, width, height);
  if (output.width <= 0 || output.height <= 0) return host::CheckImageWritable(path);
  return host::CheckImageWritable(path, int(output.width), int(output.height), depth);
}

host::Result<> CheckRenderMemory(const Options& options, long long width, long long height,
                                 int depth, std::uint64_t made) {
  const std::uint64_t pixel = host::BytesPerPixel(host::FormatForDepth(depth));
  const auto bytes = [pixel](const Size& s) {
    return std::uint64_t(s.width) * std::uint64_t(s.height) * pixel;
  };
  const Size layer{ScaledSide(width, options.downsample), ScaledSide(height, options.downsample)};
  const Size visible = VisiblePart(options, width, height);
  const bool wholeComp =
      options.comp && options.adjustmentLayer && visible.width > 0 && visible.height > 0;
  const Size output = OutputOf(options, width, height);
  // The output world, the layer's copy at the render's resolution and the
  // part of it checked out, where the host makes them.
  std::uint64_t need = made + bytes(output);
  if (Downsampled(options)) need += bytes(layer);
  if (visible.width != layer.width || visible.height != layer.height) need += bytes(visible);
  return host::CheckMemory(
      need, "rendering the " + SizeText(output.width, output.height) + " " + DepthText(depth) +
                (wholeComp ? " composition (the adjustment layer's output)" : " output") +
                (made ? " of the " + SizeText(width, height) + " demo frame" : ""));
}

// A render needs no OpenGL context of the host's: the effect makes its own.
std::unique_ptr<Host> SetUpRenderHost(const Options& options) {
  auto h = MakeHost(options, /*ownGLContext=*/false);
  SetUpHost(*h);
  return h;
}

// The working gamma is read by renders only, so it may come after the set-up.
std::unique_ptr<Host> StartRenderHost(const Options& options, float workingGamma,
                                      std::unique_ptr<Host> setUp) {
  auto h = setUp ? std::move(setUp) : SetUpRenderHost(options);
  h->SetWorkingGamma(options.workingGamma.value_or(workingGamma));
  const std::string matchName = h->Plugin()->Pipl().matchName;
  if (!options.project.empty()) {
    const host::ParamValues values =
        host::LoadProject(options.project, matchName, KnownParamsOf(*h)).valueOrThrow();
    ApplyProject(*h, values, options.project);
  }
  ApplySets(*h, options);
  if (!options.saveProject.empty())
    host::SaveProject(options.saveProject, matchName, ValuesOf(*h)).orThrow();
  return h;
}

void WarnOfLeaks(const Host& h, std::string* previous) {
  std::string leaks = h.LeakReport();
  if (leaks.empty() || leaks == *previous) return;
  *previous = leaks;
  while (!leaks.empty() && leaks.back() == '\n') leaks.pop_back();
  std::replace(leaks.begin(), leaks.end(), '\n', ';');
  std::cerr << "effect-host: warning: the plug-in left host objects open: " << leaks << "\n";
}

int RenderCommand(const Options& options, const RenderHooks& hooks) {
  return Guarded(options, [&hooks](const Options& options) {
    PluginDiagnostics diagnostics(options.debugOutput);
    std::ostream& out = diagnostics.Out();
    if (options.output.empty()) {
      CheckOutputs(options);
      RemoveLeftTempFiles(options);
      // Only the project: no image, so the default working gamma.
      auto h = StartRenderHost(options, 2.2f);
      ReportAlerts(*h);
      out << "saved the project to " << options.saveProject << "\n";
      return int(kExitOk);
    }
    // From here a signal stops the run where no file is left half-made:
    // the checks make and remove a file beside each output too.
    InterruptWatch interrupts;
    try {
      // Before the first image and the frames' memory: see image_threads.h.
      host::StartImageThreads().orThrow();
      // Nothing is read or rendered before the sizes and the outputs are
      // known to work; sizes first: a writer is not tried at a size that
      // could never be rendered.
      CheckKnownSizes(options, host::GetDriverLimits());
      CheckOutputs(options);
      RemoveLeftTempFiles(options);
    } catch (const host::Error& e) {
      ReportRunRefused(options, out, e.what(), e.exitCode());
      throw;
    } catch (const std::exception& e) {
      ReportRunRefused(options, out, e.what(), kExitFailure);
      throw;
    }
    return RenderFrames(options, out, hooks);
  });
}

}  // namespace sorvanel::cli
