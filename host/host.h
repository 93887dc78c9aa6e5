#pragma once

// The headless host: it drives an effect plug-in through its entry point the
// way the compositing host does, and keeps everything the host side owns —
// the input and output records, the parameter store, the callbacks and the
// function suites, and every object handed to the plug-in.
//
// A Host drives either a plug-in loaded from its file (PluginModule) or an
// entry point linked into the program (effect tests use that as their fake
// host). Tests can refuse suites, make any callback or suite function fail,
// and check that the plug-in gave back every object it was handed.
//
//   Host host(&EntryPointFunc);             // or Host host(PluginModule::Load(path));
//   ASSERT_EQ(host.Start(), PF_Err_NONE);   // ABOUT, GLOBAL_SETUP, PARAMS_SETUP, UPDATE_PARAMS_UI
//   host.SetValue(kParamAutoDetectGamma, 0);   // the panel protocol runs
//   EXPECT_TRUE(host.Param(kParamGammaInfo).hidden);
//   EXPECT_EQ(host.LeakReport(), "");
//
// Not thread-safe: one thread drives a host. Up to kMaxHosts hosts may be
// alive at once (the host's context-free callbacks are bound per host).

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <win32_gl.h>

#include "ae_suites.h"
#include "plugin_loader.h"
#include "worlds.h"

namespace sorvanel::host {

// One parameter as the host keeps it. Index 0 is the input layer, which the
// host supplies itself.
struct HostParam {
  PF_ParamDef def{};       // current definition, value included; uu holds the change flag (0)
  PF_ParamDef declared{};  // exactly as add_param received it, byte for byte
  std::optional<PF_ParamDef> updated;  // the last definition PF_UpdateParamUI sent
  A_long diskId = 0;
  std::string name;                  // copied from the declaration
  std::vector<std::string> choices;  // popup choice names
  std::string label;                 // checkbox label or button caption
  bool hidden = false;               // AEGP_DynStreamFlag_HIDDEN
  bool disabled = false;             // PF_PUI_DISABLED in the current ui_flags
  AEGP_DynStreamFlags dynamicFlags = 0;
  int group = -1;                           // index of the enclosing group start, -1 at top level
  int depth = 0;                            // number of enclosing groups
  std::optional<PF_PixelFloat> floatColor;  // a colour's floating-point value, when set so
};

// The layer the effect is applied to (parameter 0) and its composition.
struct HostLayer {
  A_long width = 1920;
  A_long height = 1080;
  AEGP_LayerFlags flags = 0;  // AEGP_LayerFlag_ADJUSTMENT_LAYER, AEGP_LayerFlag_COLLAPSE
};

// One check-out the plug-in asked for during smart pre-render.
struct LayerCheckout {
  PF_ParamIndex index = 0;
  A_long checkoutId = 0;
  PF_RenderRequest request{};
  PF_CheckoutResult result{};
};

// ---- one frame through the smart-render protocol ------------------------------
//
//   sorvanel::host::World image(48, 32, PF_PixelFormat_ARGB128);   // straight colour
//   RenderRequest request;
//   request.input = image.get();
//   request.compWidth = 64; request.compHeight = 48;               // 0: the layer's size
//   request.layerX = 8; request.layerY = 8;                        // the layer in the comp
//   RenderResult result = host.RenderFrame(request);
//   if (result.err) ...;                   // the plug-in's error (or pre-render's)
//   result.output                          // a World in the input's pixel format, or empty
//   result.output.def().origin_x/_y        // where it lies in layer coordinates
//   result.timings.renderMs ...
//
// The host downsamples the input and the mask by downsampleX/Y itself (as a
// draft render does), places the layer at (layerX, layerY) of the composition
// and asks pre-render for the composition's rectangle in layer coordinates
// ({-layerX, -layerY, compWidth - layerX, compHeight - layerY}, downsampled).
// The output world is allocated from pre-render's result rectangle, with its
// origin at that rectangle's top-left: for an ordinary layer that is the
// layer's visible part, for an adjustment layer the whole composition.
//
// RenderFrame throws an Error, before smart render, for a frame this host
// cannot render: an output or input wider or taller than the OpenGL driver
// draws (see DriverLimits), a placement whose rectangles do not fit the
// interface's 32-bit coordinates, a world the memory cannot hold. It throws
// std::invalid_argument for a request that is wrong in itself.
struct RenderRequest {
  // The input layer's pixels, any depth the host's worlds know (NewWorld).
  // Never written: at full resolution the plug-in reads them in place, else
  // a downsampled copy. Null: the layer gives no pixels.
  const PF_EffectWorld* input = nullptr;
  // The world of the mask Layer parameter (the first Layer parameter after
  // the input), any depth; null: no mask layer chosen. Read like the input.
  const PF_EffectWorld* mask = nullptr;
  A_long compWidth = 0, compHeight = 0;  // 0: the layer's own size
  A_long layerX = 0, layerY = 0;         // the layer's top-left in the composition
  // The mask's top-left in the layer (the plug-in reads it from the
  // output's top-left: the host moves it there); outside it the mask is 0.
  A_long maskX = 0, maskY = 0;
  bool adjustmentLayer = false;
  PF_RationalScale downsampleX{1, 1}, downsampleY{1, 1};
  A_long currentTime = 0, timeStep = 1, timeScale = 24;
  // Tests: checkout_output gives no world.
  bool withoutOutput = false;
};

// Milliseconds, wall clock, of one RenderFrame.
struct RenderTimings {
  double prepareMs = 0;    // the host's own set-up: downsampling, cropping, the output world
  double preRenderMs = 0;  // PF_Cmd_SMART_PRE_RENDER
  double renderMs = 0;     // PF_Cmd_SMART_RENDER, all that runs inside it
  // Parts of renderMs spent in the host's services:
  double uploadConvertMs = 0;  // iterate calls before the read-back's handle (upload conversion)
  double readBackMs = 0;       // from the read-back's host_new_handle to its dispose
                               // (glReadPixels, which waits for the passes, and the conversion)
  double compositeMs = 0;      // transfer_rect (mask pass and source composite)
  double copyFillMs = 0;       // PF_COPY and PF_FILL
  double totalMs = 0;          // the whole RenderFrame
};

struct RenderResult {
  PF_Err err = PF_Err_NONE;  // pre-render's error, else smart render's
  World output;              // empty when no output world was made
  PF_LRect resultRect{};     // pre-render's result rectangle (layer coordinates)
  PF_LRect layerRect{};      // the layer in the composition, at the render's resolution
  RenderTimings timings;
};

// ---- the OpenGL driver's limits ------------------------------------------------
//
// The effect draws every frame into OpenGL textures and framebuffers of the
// output's size (and uploads the input as one); beyond the driver's limits
// the framebuffer is incomplete and the glow silently missing. RenderFrame
// checks the output (an ordinary layer's visible part, an adjustment layer's
// whole composition) and the input as checked out, at the render's
// resolution. A caller can check the same sizes before it reads or allocates
// anything; the limits are asked once per process and kept:
//
//   const DriverLimits limits = GetDriverLimits();   // or host.GetDriverLimits()
//   if (Result<> r = CheckDriverLimits(limits, w, h, "the composition"); !r) refuse(r.reason());
struct DriverLimits {
  int maxTextureSize = 0;       // GL_MAX_TEXTURE_SIZE
  int maxRenderbufferSize = 0;  // GL_MAX_RENDERBUFFER_SIZE
  int maxViewportWidth = 0;     // GL_MAX_VIEWPORT_DIMS
  int maxViewportHeight = 0;
  // False when no OpenGL context could be made to ask: nothing is refused then.
  bool Known() const;
  // The largest width and height a frame may have: the least of the limits.
  int MaxWidth() const;
  int MaxHeight() const;
};

// The limits of this process's driver, asked the first time through
// AskDriverLimits (about a millisecond once the EGL display is open; the first
// call opens it, and every later context uses it) and kept. Unknown limits are
// not kept, so a later call asks again. Thread-safe.
DriverLimits GetDriverLimits();
// Asks the driver now, through a short-lived hidden window and context made
// and released for the question; the thread's current context is kept.
DriverLimits AskDriverLimits();

// Whether a frame of width x height pixels is within `limits` (or they are
// unknown); refused with a line beginning with `what`:
// "the output is 20000 x 100 pixels; this OpenGL driver renders at most 16384
// pixels each way (GL_MAX_TEXTURE_SIZE 16384, ...)".
Result<> CheckDriverLimits(const DriverLimits& limits, long long width, long long height,
                           const std::string& what);

struct HostOptions {
  // The property list of the plug-in, when known: GLOBAL_SETUP's out flags
  // are compared with it. A Host built from a PluginModule takes its list.
  std::optional<PiplInfo> pipl;
  // Warnings (such as a flag mismatch) are also printed on standard error.
  bool warningsToStderr = true;
  // While a command runs, what the plug-in writes to std::cout goes to
  // std::cerr, so the host's own standard output stays its own.
  bool pluginCoutToStderr = false;
  // The host makes an OpenGL context of its own (see GLContext), current
  // around every command as the real host's is, and checks that the plug-in
  // gives it back. Nothing the plug-in does needs it: without it a render
  // makes no window or context of the host's (the CLI's renders), and the
  // check is against whatever context the caller had current.
  bool ownGLContext = true;
  // RenderFrame refuses frames beyond the OpenGL driver's limits
  // (DriverLimits). Off only for plug-ins that draw without OpenGL.
  bool checkDriverLimits = true;
};

// A kind of failure to inject: calls of `function` return `code`. With
// nth == 0 every call fails; with nth == k only the k-th call (counted from 1
// since the host was built, see Calls) fails.
struct InjectedFailure {
  std::string function;
  A_long code = 0;
  int nth = 0;
};

class Host {
 public:
  static constexpr int kMaxHosts = 16;

  explicit Host(PF_EntryPointFunc entry, HostOptions options = {});
  explicit Host(std::unique_ptr<PluginModule> plugin, HostOptions options = {});
  ~Host();  // sends GLOBAL_SETDOWN when GLOBAL_SETUP succeeded and Shutdown did not run
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // ---- commands ------------------------------------------------------------
  // Sends `cmd` with the host's records and the current parameters (copies,
  // so the plug-in's writes do not reach the store unless the protocol takes
  // them over). Returns the plug-in's result.
  PF_Err Call(PF_Cmd cmd, void* extra = nullptr);

  // The set-up a real host runs after loading: ABOUT, GLOBAL_SETUP,
  // PARAMS_SETUP and, when the plug-in asked for it, UPDATE_PARAMS_UI.
  // Stops at the first failing command and returns its error.
  PF_Err Start();
  PF_Err About();        // keeps the text the plug-in wrote (AboutText)
  PF_Err GlobalSetup();  // keeps out_flags/out_flags2, compares them with the property list
  PF_Err ParamsSetup();  // the parameter store is rebuilt from the add_param calls
  PF_Err UpdateParamsUI();
  PF_Err GlobalSetdown();
  // The plug-in's answer to a change of a supervised parameter; values it
  // changed with change_flag are taken over (then UPDATE_PARAMS_UI follows).
  PF_Err UserChangedParam(PF_ParamIndex index);
  // Smart pre-render of one request; checkout_layer calls are kept (LayerCheckouts).
  PF_Err SmartPreRender(const PF_RenderRequest& request, PF_PreRenderOutput& output,
                        A_short bitdepth = 8);
  // One frame: smart pre-render, then smart render with the input checked
  // out as pre-render asked, and the output world from its result. See
  // RenderRequest. Parameter check-outs left open after the render show in
  // LeakReport, as do worlds and handles the plug-in did not dispose.
  RenderResult RenderFrame(const RenderRequest& request);

  // ---- the panel ------------------------------------------------------------
  // A user's change of a value: stores it, sends USER_CHANGED_PARAM when the
  // parameter is supervised, then UPDATE_PARAMS_UI when the plug-in asked for
  // it. Numbers by type: float slider the value, checkbox 0/1, popup the
  // choice from 1, angle degrees. Returns the first error of those commands.
  PF_Err SetValue(PF_ParamIndex index, double value);
  PF_Err SetColor(PF_ParamIndex index, PF_Pixel color);
  // The same for a value already written into a definition union.
  PF_Err SetValueUnion(PF_ParamIndex index, const PF_ParamDefUnion& value);
  // A click on a button (USER_CHANGED_PARAM for it, then UPDATE_PARAMS_UI).
  PF_Err PressButton(PF_ParamIndex index);
  // Sets a colour's floating-point value, as PF_GetFloatingPointColorFromColorDef
  // gives it (components may lie outside 0 to 1). Without it the 8-bit value /255.
  void SetFloatColor(PF_ParamIndex index, PF_PixelFloat color);

  // ---- records and parameters ---------------------------------------------
  PF_InData& InData() { return in_data_; }
  PF_OutData& OutData() { return out_data_; }
  int ParamCount() const { return int(params_.size()); }  // input layer included
  const std::vector<HostParam>& Params() const { return params_; }
  const HostParam& Param(PF_ParamIndex index) const;
  HostParam& MutableParam(PF_ParamIndex index);  // direct access, no protocol
  // Enclosing group names, outermost first.
  std::vector<std::string> GroupPath(PF_ParamIndex index) const;
  // Whole copies of the current definitions, index 0 first, as a render
  // checks them out (the layer parameters carry the layers' worlds).
  std::vector<PF_ParamDef> CurrentDefs() const;
  // The same copies with the array of pointers a command receives, for
  // tests that call a handler directly: Handler(&host.InData(), &host.OutData(),
  // copies.Array(), nullptr). The copies own their storage; not movable.
  struct ParamCopies {
    std::vector<PF_ParamDef> defs;
    std::vector<PF_ParamDef*> pointers;
    PF_ParamDef** Array() { return pointers.data(); }
  };
  std::unique_ptr<ParamCopies> CopyParams() const;

  HostLayer& Layer() { return layer_; }
  // The working colour space's approximate gamma (default 2.2).
  void SetWorkingGamma(float gamma) { working_gamma_ = gamma; }
  float WorkingGamma() const { return working_gamma_; }

  const std::string& AboutText() const { return about_text_; }
  PF_OutFlags OutFlags() const { return out_flags_; }
  PF_OutFlags2 OutFlags2() const { return out_flags2_; }
  const PluginModule* Plugin() const { return plugin_.get(); }
  const std::vector<LayerCheckout>& LayerCheckouts() const { return layer_checkouts_; }

  // Messages shown to the user by AEGP_ExecuteScript("alert(...)"), in order.
  const std::vector<std::string>& Alerts() const { return alerts_; }
  // Every script the plug-in asked to run, accepted or refused.
  const std::vector<std::string>& Scripts() const { return scripts_; }
  const std::vector<std::string>& Warnings() const { return warnings_; }
  // Misuse of the host seen so far (a second check-in of a parameter record,
  // a stream of a disposed effect, a released suite never acquired, ...).
  const std::vector<std::string>& ProtocolErrors() const { return protocol_errors_; }

  // ---- failure injection and counting ---------------------------------------
  // Function names are the callbacks' ("add_param", "checkout_param",
  // "checkin_param", "abort", "copy", "fill", "sprintf", "strcpy",
  // "host_new_handle", "host_lock_handle", "checkout_layer") and the suites'
  // ("AEGP_GetEffectLayer", "PF_UpdateParamUI", ...), and for the pixel
  // services "PF_NewWorld", "PF_DisposeWorld", "PF_GetPixelFormat",
  // "transfer_rect", "iterate" (all three depths), "checkout_layer_pixels",
  // "checkout_output".
  void RefuseSuite(std::string name);  // AcquireSuite fails for every version
  void Fail(std::string function, A_long code, int nth = 0);
  void ClearFailures();
  int Calls(std::string_view function) const;  // calls of that function so far
  // An ordered log of the calls Calls counts, failed ones included; off by
  // default, turning it on empties it. An entry is the function's name, for a
  // few followed by the arguments that tell calls apart:
  //   "add_param index", "PF_UpdateParamUI index", "AEGP_GetNewEffectForEffect plugin",
  //   "AEGP_GetNewEffectStreamByIndex plugin index",
  //   "AEGP_SetDynamicStreamFlag index flag undoable set",
  //   "AEGP_GetNewWorkingSpaceColorProfile plugin",
  //   "AEGP_ExecuteScript plugin platform_encoding has_result has_error".
  void LogCalls(bool on);
  const std::vector<std::string>& CallLog() const;
  int SuiteAcquisitions(std::string_view suite) const;
  int SuiteReleases(std::string_view suite) const;

  // Live objects handed to the plug-in, by kind: "effect", "stream",
  // "color profile", "handle", "world" (PF_NewWorld), "param check-out", and
  // "suite NAME" for suites acquired and not released. Zero counts are left out.
  std::map<std::string, int> Outstanding() const;
  // Empty when nothing is outstanding and no protocol error was seen; else
  // one line per problem.
  std::string LeakReport() const;

  // Registers a further suite (name, version) with its function table; the
  // table must outlive the host. Its functions find the host through the
  // effect_ref or handles they get, or through Host::Current().
  void AddSuite(std::string name, A_long version, const void* table);

  // The host's own OpenGL context (a hidden window's), made current on the
  // calling thread around every command, as the real host has its own
  // current while it calls effects. Null when it could not be made or
  // HostOptions::ownGLContext is off.
  HGLRC GLContext() const;
  // Whether the context current when the last command began (the host's own,
  // else the caller's, or none) was current again when it returned.
  bool ContextCurrentAfterLastCall() const { return context_current_after_call_; }

  // The driver's limits (see GetDriverLimits): the first time in the process
  // asked through the host's own context when it has one.
  DriverLimits GetDriverLimits();

  // The host whose command is running on this thread, else the most recently
  // built host still alive. For suites that take no effect reference.
  static Host* Current();

  struct Impl;  // the callbacks' side; internal (host_impl.h)

 private:
  void Init();
  void MakeGLContext();
  void DropGLContext();
  PF_Err ApplyUserChange(PF_ParamIndex index);
  void RebuildGroups();
  void Warn(std::string message);

  std::unique_ptr<PluginModule> plugin_;  // declared first: outlives everything below
  PF_EntryPointFunc entry_ = nullptr;
  HostOptions options_;
  std::unique_ptr<Impl> impl_;
  PF_InData in_data_{};
  PF_OutData out_data_{};
  std::vector<HostParam> params_;
  HostLayer layer_;
  float working_gamma_ = 2.2f;
  std::string about_text_;
  PF_OutFlags out_flags_ = 0;
  PF_OutFlags2 out_flags2_ = 0;
  bool global_setup_done_ = false;
  bool context_current_after_call_ = true;
  std::vector<LayerCheckout> layer_checkouts_;
  std::vector<std::string> alerts_;
  std::vector<std::string> scripts_;
  std::vector<std::string> warnings_;
  std::vector<std::string> protocol_errors_;

  friend struct Impl;
  friend class FrameRender;  // RenderFrame's phases (frame.cpp)
};

// Names of the command selectors, for messages ("PF_Cmd_PARAMS_SETUP").
std::string CommandName(PF_Cmd cmd);

}  // namespace sorvanel::host
