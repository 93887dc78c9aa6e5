// effect-host render: the host a render runs on (project files, --set
// changes, --save-project) and where the plug-in's diagnostics go; the
// frames themselves are rendered in sequence.cpp.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <streambuf>

#include "param_text.h"
#include "project.h"
#include "sequence.h"
#include "support.h"
#include "win32_gl_testing.h"

namespace sorvanel::cli {

namespace {

using host::Host;
using host::HostParam;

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

// A render needs no OpenGL context of the host's: the effect makes its own.
std::unique_ptr<Host> SetUpRenderHost(const Options& options) {
  auto h = MakeHost(options, /*pluginCoutToStderr=*/false, /*ownGLContext=*/false);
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
    // What the plug-in writes on standard output is a diagnostic: on standard
    // error with --debug-output, else dropped. Our own summary keeps stdout.
    NullBuffer nothing;
    CoutBuffer cout(options.debugOutput ? std::cerr.rdbuf() : &nothing);
    std::ostream out(cout.saved);
    std::optional<DebugLines> debugLines;
    if (options.debugOutput) debugLines.emplace();

    if (!options.output.empty()) {
      InterruptWatch interrupts;
      return RenderFrames(options, out, hooks);
    }
    // Only the project: no image, so the default working gamma.
    auto h = StartRenderHost(options, 2.2f);
    ReportAlerts(*h);
    out << "saved the project to " << options.saveProject << "\n";
    return int(kExitOk);
  });
}

}  // namespace sorvanel::cli
