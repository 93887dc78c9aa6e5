/*
 * Runs the about, params, settings and gamma-info commands, and holds the table that ties each
 * command name to its options, runner, synopsis and examples. Each body opens a PluginDiagnostics
 * and writes to the stream it hands out. It builds a host from the parsed options, queries it, and
 * prints either indented ordered JSON or aligned text. All bodies but gamma-info then report the
 * host's alerts. About builds its host with MakeHost and makes the about and global-setup calls
 * itself; the others use StartHost.
 */
#include <OpenImageIO/strutil.h>

#include <algorithm>
#include <iterator>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "devices.h"
#include "effect_version.h"
#include "host.h"
#include "param_text.h"
#include "params.h"
#include "sequence.h"
#include "settings.h"
#include "support.h"
#include "win32_gl_testing.h"

namespace sorvanel::cli {

using host::Host;

namespace {

using host::HostParam;
namespace fmt = OIIO::Strutil::fmt;
using json = nlohmann::ordered_json;

// Eight upper-case hex digits after 0x, with leading zeros, e.g. 0x2000400 prints as 0x02000400;
// the value is narrowed to unsigned first.
std::string Hex(A_u_long value) { return fmt::format("0x{:08X}", unsigned(value)); }

// The float's shortest text, so that 0.1f is 0.1 in JSON and not 0.10000000149011612.
json FloatJson(float value) { return std::stod(FloatText(value)); }

// Each known bit is named and then cleared from the local copy, so the bits left over print
// together as one hex value after the names; no bits at all gives "none".
std::string OutFlagNames(PF_OutFlags flags) {
  std::string names;
  auto add = [&](PF_OutFlags bit, const char* name) {
    if (flags & bit) {
      // The separator goes only between entries, never before the first.
      names += (names.empty() ? "" : " | ") + std::string(name);
      flags &= ~bit;
    }
  };
  add(PF_OutFlag_DISPLAY_ERROR_MESSAGE, "DISPLAY_ERROR_MESSAGE");
  add(PF_OutFlag_DEEP_COLOR_AWARE, "DEEP_COLOR_AWARE");
  add(PF_OutFlag_SEND_UPDATE_PARAMS_UI, "SEND_UPDATE_PARAMS_UI");
  if (flags) names += (names.empty() ? "" : " | ") + Hex(A_u_long(flags));
  return names.empty() ? "none" : names;
}

// Same scheme as OutFlagNames, for the second flag word.
std::string OutFlag2Names(PF_OutFlags2 flags) {
  std::string names;
  auto add = [&](PF_OutFlags2 bit, const char* name) {
    if (flags & bit) {
      names += (names.empty() ? "" : " | ") + std::string(name);
      flags &= ~bit;
    }
  };
  add(PF_OutFlag2_PARAM_GROUP_START_COLLAPSED_FLAG, "PARAM_GROUP_START_COLLAPSED_FLAG");
  add(PF_OutFlag2_SUPPORTS_SMART_RENDER, "SUPPORTS_SMART_RENDER");
  add(PF_OutFlag2_FLOAT_COLOR_AWARE, "FLOAT_COLOR_AWARE");
  add(PF_OutFlag2_SUPPORTS_THREADED_RENDERING, "SUPPORTS_THREADED_RENDERING");
  if (flags) names += (names.empty() ? "" : " | ") + Hex(A_u_long(flags));
  return names.empty() ? "none" : names;
}

// ---------------------------------------------------------------- about

int AboutBody(const Options& options) {
  PluginDiagnostics diagnostics(options.debugOutput);
  std::ostream& stdOut = diagnostics.Out();
  auto h = MakeHost(options);
  // The about call comes before global setup; each result goes to ThrowIfFailed with that
  // command's name.
  ThrowIfFailed(h->About(), host::CommandName(PF_Cmd_ABOUT));
  ThrowIfFailed(h->GlobalSetup(), host::CommandName(PF_Cmd_GLOBAL_SETUP));
  // The PiPL fields come from the plug-in file, while globalSetupOutFlags and globalSetupOutFlags2
  // come from the host after GlobalSetup ran, so both can be compared.
  const host::PiplInfo& pipl = h->Plugin()->Pipl();
  if (options.json) {
    // Flag words stay plain numbers in JSON; only the text form spells out their names.
    json out = {{"file", h->Plugin()->Path()},
                {"name", pipl.name},
                {"category", pipl.category},
                {"matchName", pipl.matchName},
                {"entryPoint", pipl.entryPoint},
                {"version", host::VersionText(pipl.version)},
                {"versionNumber", pipl.version},
                {"piplVersion", std::to_string(pipl.piplVersionMajor) + "." +
                                    std::to_string(pipl.piplVersionMinor)},
                {"specVersion", std::to_string(pipl.specVersionMajor) + "." +
                                    std::to_string(pipl.specVersionMinor)},
                {"outFlags", pipl.outFlags},
                {"outFlags2", pipl.outFlags2},
                {"infoFlags", pipl.infoFlags},
                {"reservedInfo", pipl.reservedInfo},
                {"globalSetupOutFlags", h->OutFlags()},
                {"globalSetupOutFlags2", h->OutFlags2()},
                {"aboutText", h->AboutText()},
                {"warnings", h->Warnings()}};
    stdOut << JsonText(out, 2) << "\n";
  } else {
    // Version shows both its text and its raw number in hex; each flag word shows hex and then its
    // names.
    stdOut << "Name:         " << pipl.name << "\n"
           << "Category:     " << pipl.category << "\n"
           << "Match name:   " << pipl.matchName << "\n"
           << "Version:      " << host::VersionText(pipl.version) << " (" << Hex(pipl.version)
           << ")\n"
           << "Entry point:  " << pipl.entryPoint << "\n"
           << "Out flags:    " << Hex(A_u_long(pipl.outFlags)) << " " << OutFlagNames(pipl.outFlags)
           << "\n"
           << "Out flags 2:  " << Hex(A_u_long(pipl.outFlags2)) << " "
           << OutFlag2Names(pipl.outFlags2) << "\n"
           << "PiPL " << pipl.piplVersionMajor << "." << pipl.piplVersionMinor << ", effect spec "
           << pipl.specVersionMajor << "." << pipl.specVersionMinor << "\n"
           << "\n"
           << h->AboutText();
    // A newline is added only when the about text is non-empty and does not already end in one.
    if (!h->AboutText().empty() && h->AboutText().back() != '\n') stdOut << "\n";
  }
  ReportAlerts(*h);
  return kExitOk;
}

// ---------------------------------------------------------------- params

bool Collapsed(const Host& h, const HostParam& p) {
  // A group starts collapsed only when its own START_COLLAPSED flag is set and the plug-in also
  // reports PARAM_GROUP_START_COLLAPSED_FLAG in its second out-flags; either one alone leaves it
  // open.
  return (p.def.flags & PF_ParamFlag_START_COLLAPSED) &&
         (h.OutFlags2() & PF_OutFlag2_PARAM_GROUP_START_COLLAPSED_FLAG);
}

// Numbers stay numbers, checkboxes become booleans and colours become FormatValue's text; types
// not listed give null.
json ValueJson(const HostParam& p, const PF_ParamDefUnion& u) {
  switch (p.def.param_type) {
    case PF_Param_FLOAT_SLIDER: return u.fs_d.value;
    case PF_Param_SLIDER: return u.sd.value;
    case PF_Param_CHECKBOX: return u.bd.value != 0;
    case PF_Param_POPUP: return u.pd.value;
    case PF_Param_COLOR: return host::FormatValue(p, u);
    // Angles are 16.16 fixed point, so a stored 5898240 gives 90.0.
    case PF_Param_ANGLE: return u.ad.value / 65536.0;
    default: return nullptr;
  }
}

// The default, in the same shape ValueJson gives the current value.
json DefaultJson(const HostParam& p) {
  const auto& u = p.def.u;
  switch (p.def.param_type) {
    // The default goes through FloatJson, like the slider ranges in ParamJson, so a
    // single-precision 0.1 prints as 0.1.
    case PF_Param_FLOAT_SLIDER: return FloatJson(u.fs_d.dephault);
    case PF_Param_SLIDER: return u.sd.dephault;
    case PF_Param_CHECKBOX: return u.bd.dephault != 0;
    case PF_Param_POPUP: return u.pd.dephault;
    case PF_Param_ANGLE: return u.ad.dephault / 65536.0;
    // FormatValue reads a colour's value field, so a copy of the union gets the default put there
    // and is formatted, leaving the parameter itself untouched.
    case PF_Param_COLOR: {
      PF_ParamDefUnion d = u;
      d.cd.value = u.cd.dephault;
      return host::FormatValue(p, d);
    }
    default: return nullptr;
  }
}

// Every parameter gets the same keys in the same order: fields that do not apply to its type are
// null rather than left out.
json ParamJson(const Host& h, PF_ParamIndex index) {
  const HostParam& p = h.Param(index);
  const auto& fs = p.def.u.fs_d;
  const bool fsl = p.def.param_type == PF_Param_FLOAT_SLIDER;
  const bool isl = p.def.param_type == PF_Param_SLIDER;
  json range = nullptr;
  json j = {{"index", index},
            {"diskId", p.diskId},
            {"type", host::TypeName(p.def.param_type)},
            {"name", p.name},
            {"group", h.GroupPath(index)}};
  j["default"] = DefaultJson(p);
  j["value"] = ValueJson(p, p.def.u);
  // Float sliders give their bounds through FloatJson, integer sliders their ints, and other types
  // null.
  j["validMin"] = fsl ? FloatJson(fs.valid_min) : isl ? json(p.def.u.sd.valid_min) : range;
  j["validMax"] = fsl ? FloatJson(fs.valid_max) : isl ? json(p.def.u.sd.valid_max) : range;
  j["sliderMin"] = fsl ? FloatJson(fs.slider_min) : isl ? json(p.def.u.sd.slider_min) : range;
  j["sliderMax"] = fsl ? FloatJson(fs.slider_max) : isl ? json(p.def.u.sd.slider_max) : range;
  j["precision"] = fsl ? json(fs.precision) : range;
  j["percent"] = fsl ? json((fs.display_flags & PF_ValueDisplayFlag_PERCENT) != 0) : range;
  // Only popups have choices; only group starts have a collapsed state.
  j["choices"] = p.def.param_type == PF_Param_POPUP ? json(p.choices) : range;
  j["label"] = p.label;
  j["flags"] = p.def.flags;
  j["uiFlags"] = p.def.ui_flags;
  j["collapsed"] = p.def.param_type == PF_Param_GROUP_START ? json(Collapsed(h, p)) : range;
  j["hidden"] = p.hidden;
  j["disabled"] = p.disabled;
  return j;
}

// Builds one text line per control. A group start is marked > when collapsed and v when open, and
// a button shows its label in brackets. A layer shows its formatted value. Every other type shows
// its value, type and default, plus, where they apply, its ranges, choices and label in
// parentheses.
std::string ParamLine(const Host& h, PF_ParamIndex index) {
  const HostParam& p = h.Param(index);
  std::string line;
  switch (p.def.param_type) {
    case PF_Param_GROUP_START:
      line = std::string(Collapsed(h, p) ? "> " : "v ") + p.name + "  (group, " +
             (Collapsed(h, p) ? "collapsed" : "open") + ")";
      break;
    case PF_Param_BUTTON:
      // An unnamed button is just its bracketed label, e.g. "[Gamma Info]  (button)".
      line = (p.name.empty() ? std::string() : p.name + " ") + "[" + p.label + "]  (button)";
      break;
    case PF_Param_LAYER: line = p.name + " = " + host::FormatValue(p, p.def.u) + "  (layer)"; break;
    default: {
      line = p.name + " = " + host::FormatValue(p, p.def.u) + "  (" +
             host::TypeName(p.def.param_type) + ", default " + host::FormatDefault(p);
      if (p.def.param_type == PF_Param_FLOAT_SLIDER) {
        const auto& fs = p.def.u.fs_d;
        // With the percent display flag every bound gets a % suffix, e.g. "valid 0% to 100%".
        const char* pc = (fs.display_flags & PF_ValueDisplayFlag_PERCENT) ? "%" : "";
        line += ", valid " + FloatText(fs.valid_min) + pc + " to " + FloatText(fs.valid_max) + pc +
                ", slider " + FloatText(fs.slider_min) + pc + " to " + FloatText(fs.slider_max) +
                pc;
      }
      if (p.def.param_type == PF_Param_POPUP) {
        line += ", choices ";
        // Choices are joined with " | ", e.g. "choices A | B | C".
        for (size_t k = 0; k < p.choices.size(); ++k) line += (k ? " | " : "") + p.choices[k];
      }
      if (!p.label.empty()) line += ", label \"" + p.label + "\"";
      line += ")";
    }
  }
  // The hidden and greyed-out markers follow the line whatever the type.
  if (p.hidden) line += "  [hidden]";
  if (p.disabled) line += "  [greyed out]";
  return line;
}

int ParamsBody(const Options& options) {
  PluginDiagnostics diagnostics(options.debugOutput);
  std::ostream& stdOut = diagnostics.Out();
  auto h = StartHost(options);
  if (options.json) {
    json out = json::array();
    // Starts at 1, past the input layer at index 0; unlike the text list, the JSON keeps group
    // ends.
    for (PF_ParamIndex k = 1; k < h->ParamCount(); ++k) out.push_back(ParamJson(*h, k));
    stdOut << JsonText(out, 2) << "\n";
  } else {
    const auto& pipl = h->Plugin()->Pipl();
    // The count covers every index after 0, group ends included, while the list below leaves those
    // out.
    stdOut << pipl.name << " (" << pipl.matchName << "): " << h->ParamCount() - 1
           << " parameters after the input layer\n";
    for (PF_ParamIndex k = 1; k < h->ParamCount(); ++k) {
      const HostParam& p = h->Param(k);
      if (p.def.param_type == PF_Param_GROUP_END) continue;  // not a control
      // Index and disk id are padded to three columns, then indented four spaces per nesting
      // depth, e.g. eight spaces at depth 2.
      stdOut << fmt::format("#{:<3} id {:<3} ", int(k), int(p.diskId))
             << std::string(size_t(p.depth) * 4, ' ') << ParamLine(*h, k) << "\n";
    }
  }
  ReportAlerts(*h);
  return kExitOk;
}

// ---------------------------------------------------------------- settings

json LevelJson(const BlurLevel& l) {
  return {{"width", l.width},     {"height", l.height},   {"radius", l.radius},
          {"radiusX", l.radiusX}, {"radiusY", l.radiusY}, {"stepsW", l.stepsW},
          {"stepsH", l.stepsH},   {"xStride", l.xStride}, {"yStride", l.yStride},
          {"scale", l.scale}};
}

// ordered_json keeps insertion order, so the keys print in the order written here, in both JSON
// and text output.
json SettingsJson(const RenderSettings& s) {
  json levels = json::array();
  for (const auto& l : s.levels) levels.push_back(LevelJson(l));
  // The mask's pixel pointer is shown only as "set" or null, never as an address.
  return {{"levelCount", s.levelCount},
          {"downsample", s.downsample},
          {"radius", s.radius},
          {"blendMode", s.blendMode},
          {"gammaCorrect", s.gammaCorrect},
          {"isThreshold", s.isThreshold},
          {"threshold", s.threshold},
          {"thresholdSmooth", s.thresholdSmooth},
          {"maskLayer",
           {{"width", s.maskLayer.width},
            {"height", s.maskLayer.height},
            {"data", s.maskLayer.data ? json("set") : json(nullptr)}}},
          {"maskMode", s.maskMode},
          {"maskInvert", s.maskInvert},
          {"aspect", s.aspect},
          {"enableAngle", s.enableAngle},
          {"angle", s.angle},
          {"angleSin", s.angleSin},
          {"angleCos", s.angleCos},
          {"exposure", s.exposure},
          {"ca", s.ca},
          {"redOffset", s.redOffset},
          {"greenOffset", s.greenOffset},
          {"blueOffset", s.blueOffset},
          {"tint", s.tint},
          {"tintColorFloat",
           {{"alpha", s.tintColorFloat.alpha},
            {"red", s.tintColorFloat.red},
            {"green", s.tintColorFloat.green},
            {"blue", s.tintColorFloat.blue}}},
          {"tintMode", s.tintMode},
          {"tintMix", s.tintMix},
          {"stepsMultiplier", s.stepsMultiplier},
          {"sourceOpacity", s.sourceOpacity},
          {"viewSource", s.viewSource},
          {"unmult", s.unmult},
          {"dither", s.dither},
          {"monoDither", s.monoDither},
          {"ditherAmount", s.ditherAmount},
          {"levels", levels}};
}

int SettingsBody(const Options& options) {
  PluginDiagnostics diagnostics(options.debugOutput);
  std::ostream& stdOut = diagnostics.Out();
  PF_LayerDef output{};
  // Without --width or --height the output is 1920 x 1080; only this layer's size is filled in.
  output.width = options.width.value_or(1920);
  output.height = options.height.value_or(1080);
  // The settings of a render that would be refused would be a guess.
  host::CheckDriverLimits(host::GetDriverLimits(), output.width, output.height, "the output")
      .orThrow();
  // The host starts only after the size has passed the driver limits, so a refused size runs no
  // plug-in setup.
  auto h = StartHost(options);
  // Both the host's layer and its in-data take the chosen size before the settings are computed
  // from it.
  h->Layer().width = output.width;
  h->Layer().height = output.height;
  h->InData().width = output.width;
  h->InData().height = output.height;
  const RenderSettings settings = ComputeSettings(*h, output, {1, 1}, {1, 1});

  if (options.json) {
    json out = SettingsJson(settings);
    out["output"] = {{"width", output.width}, {"height", output.height}};
    stdOut << JsonText(out, 2) << "\n";
  } else {
    stdOut << "Render settings for a " << output.width << " x " << output.height << " output:\n";
    // The text form reuses the JSON and prints every key but levels, which get the table below.
    json flat = SettingsJson(settings);
    for (auto& [key, value] : flat.items()) {
      if (key == "levels") continue;
      // Keys are padded to 18 columns, with at least one space after longer keys. Floats go
      // through DoubleText; everything else prints as compact JSON, so booleans show as true or
      // false and nested objects stay on one line.
      stdOut << "  " << key << std::string(size_t(std::max<int>(1, 18 - int(key.size()))), ' ')
             << (value.is_number_float() ? DoubleText(value.get<double>()) : value.dump()) << "\n";
    }
    stdOut << "Levels:\n";
    // One format serves both the header and the rows, so the columns line up.
    constexpr const char* kRow =
        "  {:<5} {:>6} {:>6} {:<20} {:<20} {:<20} {:<20} {:>6} {:>6} {:<24} {:<24}\n";
    stdOut << fmt::format(kRow, "level", "width", "height", "scale", "radius", "radiusX", "radiusY",
                          "stepsW", "stepsH", "xStride", "yStride");
    for (size_t k = 0; k < settings.levels.size(); ++k) {
      const BlurLevel& l = settings.levels[k];
      stdOut << fmt::format(kRow, k, int(l.width), int(l.height), DoubleText(l.scale),
                            DoubleText(l.radius), DoubleText(l.radiusX), DoubleText(l.radiusY),
                            int(l.stepsW), int(l.stepsH), DoubleText(l.xStride),
                            DoubleText(l.yStride));
    }
  }
  ReportAlerts(*h);
  return kExitOk;
}

// ---------------------------------------------------------------- gamma-info

int GammaInfoBody(const Options& options) {
  PluginDiagnostics diagnostics(options.debugOutput);
  std::ostream& stdOut = diagnostics.Out();
  auto h = StartHost(options);
  // The button is found by its label, not its name; when several match, the last one wins.
  PF_ParamIndex button = -1;
  for (PF_ParamIndex k = 1; k < h->ParamCount(); ++k)
    if (h->Param(k).def.param_type == PF_Param_BUTTON && h->Param(k).label == "Gamma Info")
      button = k;
  if (button < 0) throw host::Error("the plug-in has no \"Gamma Info\" button");
  // A user cannot press what the panel does not show.
  if (h->Param(button).hidden)
    throw host::Error("the \"Gamma Info\" button is hidden in the panel now");
  // The alert count before the press tells the press's own alert apart from those raised earlier
  // by --set changes; if the press adds none, the command fails.
  const size_t before = h->Alerts().size();
  ThrowIfFailed(h->PressButton(button), "pressing \"Gamma Info\"");
  if (h->Alerts().size() == before) throw host::Error("pressing \"Gamma Info\" showed no alert");
  // The last alert is taken as the press's, should it raise several.
  const std::string& alert = h->Alerts().back();
  if (options.json) {
    json lines = json::array();
    // Splits the alert on newlines; a trailing newline yields a final empty line, e.g. "a\nb\n"
    // gives "a", "b" and "".
    for (size_t start = 0;;) {
      const size_t nl = alert.find('\n', start);
      // When nl is npos, nl - start still reaches the end of the string, because substr clips the
      // count.
      lines.push_back(alert.substr(start, nl - start));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    stdOut << JsonText({{"workingGamma", h->WorkingGamma()}, {"alert", alert}, {"lines", lines}}, 2)
           << "\n";
  } else {
    stdOut << alert << "\n";
  }
  // Alerts of the --set changes before the press go to standard error.
  for (size_t k = 0; k < before; ++k) std::cerr << "effect-host: alert: " << h->Alerts()[k] << "\n";
  return kExitOk;
}

// Each command's entry passes its body to Guarded; render goes straight to RenderCommand.
int About(const Options& o) { return Guarded(o, &AboutBody); }
int Params(const Options& o) { return Guarded(o, &ParamsBody); }
int Settings(const Options& o) { return Guarded(o, &SettingsBody); }
int GammaInfo(const Options& o) { return Guarded(o, &GammaInfoBody); }
int Render(const Options& o) { return RenderCommand(o); }

}  // namespace

const std::vector<CommandSpec>& Commands() {
  // Built once, on the first call, and returned by reference after that. Option names are long
  // names without the dashes; only render's synopsis differs from "[OPTIONS]", since it shows -i
  // and -o.
  static const std::vector<CommandSpec> commands = {
      {"about",
       "the plug-in's property list and its about text",
       {"plugin", "json", "gpu", "debug-output"},
       &About,
       "[OPTIONS]",
       {"effect-host about", "effect-host about --json"}},
      {"params",
       "the controls as the panel shows them after set-up and --set changes",
       {"plugin", "json", "set", "working-gamma", "gpu", "debug-output"},
       &Params,
       "[OPTIONS]",
       {"effect-host params", "effect-host params --set Tint/Enable=on --json"}},
      {"settings",
       "the render settings and blur levels a render of that size would use",
       {"plugin", "json", "set", "working-gamma", "width", "height", "gpu", "debug-output"},
       &Settings,
       "[OPTIONS]",
       {"effect-host settings --width 3840 --height 2160",
        "effect-host settings --set Radius=100 --json"}},
      {"gamma-info",
       "presses the Gamma Info button and shows its alert",
       {"plugin", "json", "set", "working-gamma", "gpu", "debug-output"},
       &GammaInfo,
       "[OPTIONS]",
       {"effect-host gamma-info", "effect-host gamma-info --working-gamma 1.0"}},
      {"render",
       "renders an image file (-i) or the demo frame into -o; with --frames a sequence",
       {"input",         "output",        "frames",   "fps",
        "keep-going",    "skip-existing", "depth",    "data-format",
        "compression",   "set",           "project",  "save-project",
        "mask",          "comp",          "layer-at", "adjustment-layer",
        "downsample",    "time",          "width",    "height",
        "working-gamma", "debug-output",  "plugin",   "gpu",
        "json"},
       &Render,
       "[-i FILE] -o FILE [OPTIONS]",
       {"effect-host render -o demo.png",
        "effect-host render -i plate.exr -o glow.exr --set Radius=40",
        "effect-host render -i plate.exr -o glow.exr -d half --compression dwaa:45",
        "effect-host render -i 'plate.####.exr' -o 'glow.####.exr' --frames 1001-1100"}},
      {"devices",
       "the EGL devices (GPUs, and Mesa's renderer on the CPU) and the one renders use",
       {"gpu", "json"},
       &Devices,
       "[OPTIONS]",
       {"effect-host devices", "effect-host devices --json"}},
  };
  return commands;
}

}  // namespace sorvanel::cli
