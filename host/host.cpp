// The host's lifecycle and commands: building a host (its records, suites and
// own OpenGL context), sending commands, the OpenGL driver's limits, and the
// report of what the plug-in did not give back. The suites live in suites/, RenderFrame in
// frame.cpp, the parameter store and panel in param_store.cpp, the registry in registry.cpp.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "host_impl.h"
#include "worlds.h"

namespace sorvanel::host {

namespace {

using Impl = Host::Impl;

// Formats a value as "0x" and eight uppercase hex digits, for the flag-mismatch warnings; for
// example 0x1A becomes "0x0000001A", ten characters and a terminator within the 16-byte buffer.
std::string Hex(A_u_long value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", unsigned(value));
  return text;
}

// Sends what the plug-in writes to std::cout to std::cerr for the scope.
class CoutToCerr {
 public:
  // When on, std::cout is given std::cerr's buffer and its own is kept in saved_; when off, saved_
  // stays null and the destructor changes nothing.
  explicit CoutToCerr(bool on) : saved_(on ? std::cout.rdbuf(std::cerr.rdbuf()) : nullptr) {}
  // Flushing before the swap back sends text the plug-in left in std::cout's buffer to standard
  // error rather than to the restored standard output.
  ~CoutToCerr() {
    if (saved_) {
      std::cout.flush();
      std::cout.rdbuf(saved_);
    }
  }
  // Not copyable, so no two objects restore the same saved buffer.
  CoutToCerr(const CoutToCerr&) = delete;
  CoutToCerr& operator=(const CoutToCerr&) = delete;

 private:
  // std::cout's buffer from before the scope, or null when no redirection was made.
  std::streambuf* saved_;
};

}  // namespace

// ---------------------------------------------------------------- Host

Host::Host(PF_EntryPointFunc entry, HostOptions options)
    : entry_(entry), options_(std::move(options)) {
  // Init throws std::invalid_argument when the entry point is null.
  Init();
}

// The module is kept in plugin_ so its code stays loaded for the host's life; its property list is
// used only when the options bring none.
Host::Host(std::unique_ptr<PluginModule> plugin, HostOptions options)
    : plugin_(std::move(plugin)), options_(std::move(options)) {
  if (!plugin_) throw std::invalid_argument("Host: no plug-in");
  entry_ = plugin_->EntryPoint();
  if (!options_.pipl) options_.pipl = plugin_->Pipl();
  Init();
}

// Impl is made before Register so the callbacks have this host to bind to; the suites are
// installed from the slot table Register returns.
void Host::Init() {
  if (!entry_) throw std::invalid_argument("Host: no entry point");
  impl_ = std::make_unique<Impl>();
  Impl& i = *impl_;
  i.host = this;
  const SlotTable& bound = Register(i);
  i.InstallBasicSuite(bound);
  i.InstallParameterSuites(bound);
  i.InstallLayerSuites(bound);
  i.InstallWorldSuites();
  i.InstallIterateAndHandleSuites(bound);

  // The input record describes one frame at time 0 on a 24-per-second scale, with no downsampling
  // and square pixels, until a render overwrites these fields.
  in_data_.utils = &i.utils;
  in_data_.effect_ref = i.EffectRef();
  in_data_.quality = PF_Quality_HI;
  in_data_.version = (13 << 16) | 28;
  in_data_.appl_id = A_long(PF_FourCC('F', 'X', 'T', 'C'));
  in_data_.current_time = 0;
  in_data_.time_step = 1;
  in_data_.local_time_step = 1;
  in_data_.total_time = 1;
  in_data_.time_scale = 24;
  in_data_.field = PF_Field_FRAME;
  in_data_.downsample_x = {1, 1};
  in_data_.downsample_y = {1, 1};
  in_data_.pixel_aspect_ratio = {1, 1};

  // Parameter 0: the layer the effect is applied to.
  HostParam input;
  // Parameter 0 is the input layer; declared gets the same bytes so it reads as if add_param had
  // received it, and ParamsSetup keeps this entry when it resizes the store.
  input.def.param_type = PF_Param_LAYER;
  input.declared = input.def;
  params_.push_back(input);

  // A context that cannot be made only warns; the host then runs its commands against the caller's
  // current context.
  if (options_.ownGLContext) MakeGLContext();
}

// ---------------------------------------------------------------- OpenGL

const char* HiddenGLContext::Make(const std::string& name) {
  // Registers a window class under `name`, makes an 8-by-8 window that is never shown, sets a
  // plain RGBA OpenGL pixel format on its DC and makes a context; returns null on success, else a
  // message after Drop has released whatever part was made.
  className = name;
  WNDCLASSEXA windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = DefWindowProcA;
  windowClass.lpszClassName = className.c_str();
  // The name is cleared so Drop does not unregister a class this object never registered.
  if (!RegisterClassExA(&windowClass)) {
    className.clear();
    return "could not register a window class for an OpenGL context";
  }
  window = CreateWindowExA(0, className.c_str(), "effect-host", 0, 0, 0, 8, 8, nullptr, nullptr,
                           nullptr, nullptr);
  // Without a window dc stays null, so the pixel-format step below is skipped and the missing
  // context reports the failure.
  if (window) dc = GetDC(window);
  PIXELFORMATDESCRIPTOR descriptor{};
  descriptor.nSize = sizeof descriptor;
  descriptor.nVersion = 1;
  descriptor.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL;
  descriptor.iPixelType = PFD_TYPE_RGBA;
  if (dc && SetPixelFormat(dc, ChoosePixelFormat(dc, &descriptor), &descriptor))
    context = wglCreateContext(dc);
  if (!context) {
    Drop();
    return "could not make an OpenGL context";
  }
  return nullptr;
}

// Releases in reverse order of making, first taking the context off this thread if it is current
// there; every field is reset, so a second Drop does nothing.
void HiddenGLContext::Drop() {
  if (context) {
    if (wglGetCurrentContext() == context) wglMakeCurrent(nullptr, nullptr);
    wglDeleteContext(context);
  }
  if (dc) ReleaseDC(window, dc);
  if (window) DestroyWindow(window);
  if (!className.empty()) UnregisterClassA(className.c_str(), nullptr);
  context = nullptr;
  dc = nullptr;
  window = nullptr;
  className.clear();
}

void Host::MakeGLContext() {
  static std::atomic<int> next{0};
  // A process-wide counter gives each host its own class name ("SorvanelHost0", "SorvanelHost1",
  // ...), since two live classes cannot share one; a failure warns, e.g. "the host could not make
  // an OpenGL context of its own".
  if (const char* failed = impl_->gl.Make("SorvanelHost" + std::to_string(next++)))
    Warn(std::string("the host ") + failed + " of its own");
}

void Host::DropGLContext() { impl_->gl.Drop(); }

HGLRC Host::GLContext() const { return impl_->gl.context; }

namespace {

// OpenGL's enum values for the three glGetIntegerv queries below.
constexpr unsigned kGlMaxTextureSize = 0x0D33;
constexpr unsigned kGlMaxViewportDims = 0x0D3A;
constexpr unsigned kGlMaxRenderbufferSize = 0x84E8;

// Asks the driver through `context`, made current for the question; the
// thread's context is given back.
DriverLimits AskDriver(HDC dc, HGLRC context) {
  // The thread's current DC and context are saved so the question leaves them as they were.
  const HDC outerDC = wglGetCurrentDC();
  const HGLRC outerContext = wglGetCurrentContext();
  DriverLimits limits;
  // If the context cannot be made current the limits stay 0, so Known() is false.
  if (wglMakeCurrent(dc, context)) {
    using GetIntegerv = void (*)(unsigned, int*);
    // GL_MAX_VIEWPORT_DIMS writes two integers, width then height, hence the two-element array.
    if (auto get = reinterpret_cast<GetIntegerv>(wglGetProcAddress("glGetIntegerv"))) {
      int dims[2] = {0, 0};
      get(kGlMaxTextureSize, &limits.maxTextureSize);
      get(kGlMaxRenderbufferSize, &limits.maxRenderbufferSize);
      get(kGlMaxViewportDims, dims);
      limits.maxViewportWidth = dims[0];
      limits.maxViewportHeight = dims[1];
    }
  }
  // Restored only when the question changed what is current; a thread that had none gets none
  // again.
  if (wglGetCurrentContext() != outerContext || wglGetCurrentDC() != outerDC)
    wglMakeCurrent(outerDC, outerContext);
  return limits;
}

// One cache for the whole process, shared by every host and by the free GetDriverLimits, guarded
// by this mutex.
std::mutex limitsMutex;
std::optional<DriverLimits> processLimits;

// The kept limits, else those `ask` gets (kept when known).
template <class Ask>
DriverLimits KeptLimits(Ask ask) {
  // The lock is held while `ask` runs, so concurrent first callers wait for one question instead
  // of each making a context.
  std::lock_guard<std::mutex> lock(limitsMutex);
  if (processLimits) return *processLimits;
  const DriverLimits limits = ask();
  if (limits.Known()) processLimits = limits;
  return limits;
}

// For example SizeText(1920, 1080) gives "1920 x 1080".
std::string SizeText(long long width, long long height) {
  return std::to_string(width) + " x " + std::to_string(height);
}

}  // namespace

// Any limit of 0, the default or the result of a failed question, makes the whole set unknown.
bool DriverLimits::Known() const {
  return maxTextureSize > 0 && maxRenderbufferSize > 0 && maxViewportWidth > 0 &&
         maxViewportHeight > 0;
}
int DriverLimits::MaxWidth() const {
  // For example a texture limit of 16384, a renderbuffer limit of 16384 and viewport dims of 32768
  // x 32768 give 16384 for both width and height.
  return std::min({maxTextureSize, maxRenderbufferSize, maxViewportWidth});
}
int DriverLimits::MaxHeight() const {
  return std::min({maxTextureSize, maxRenderbufferSize, maxViewportHeight});
}

DriverLimits AskDriverLimits() {
  static std::atomic<int> next{0};
  HiddenGLContext shortLived;
  // A Make failure returns default limits, which are unknown and so not kept by KeptLimits.
  if (shortLived.Make("SorvanelLimits" + std::to_string(next++))) return {};
  return AskDriver(shortLived.dc, shortLived.context);
}

DriverLimits GetDriverLimits() { return KeptLimits(&AskDriverLimits); }

// The lambda captures the host's context by reference and runs only inside this call; once any
// caller has kept known limits, they are returned without asking again.
DriverLimits Host::GetDriverLimits() {
  const HiddenGLContext& own = impl_->gl;
  return KeptLimits(
      [&own] { return own.context ? AskDriver(own.dc, own.context) : AskDriverLimits(); });
}

// Passes when the limits are unknown or both sides fit; the most is written once when width and
// height limits agree, else as "16384 x 8192 pixels".
Result<> CheckDriverLimits(const DriverLimits& limits, long long width, long long height,
                           const std::string& what) {
  if (!limits.Known() || (width <= limits.MaxWidth() && height <= limits.MaxHeight())) return {};
  const std::string most = limits.MaxWidth() == limits.MaxHeight()
                               ? std::to_string(limits.MaxWidth()) + " pixels each way"
                               : SizeText(limits.MaxWidth(), limits.MaxHeight()) + " pixels";
  return Refusal{what + " is " + SizeText(width, height) +
                 " pixels; this OpenGL driver renders at most " + most + " (GL_MAX_TEXTURE_SIZE " +
                 std::to_string(limits.maxTextureSize) + ", GL_MAX_RENDERBUFFER_SIZE " +
                 std::to_string(limits.maxRenderbufferSize) + ", GL_MAX_VIEWPORT_DIMS " +
                 SizeText(limits.maxViewportWidth, limits.maxViewportHeight) + ")"};
}

Host::~Host() {
  // GLOBAL_SETDOWN is sent while suites are still registered and the host's context exists; worlds
  // the plug-in left are disposed after unregistering, and the context is dropped last.
  if (global_setup_done_) GlobalSetdown();
  Unregister(*impl_);
  for (auto& [data, world] : impl_->worlds) DisposeWorld(&world);
  DropGLContext();
}

// Every warning is kept in warnings_; printing is optional.
void Host::Warn(std::string message) {
  if (options_.warningsToStderr) std::cerr << "effect-host: warning: " << message << '\n';
  warnings_.push_back(std::move(message));
}

PF_Err Host::Call(PF_Cmd cmd, void* extra) {
  Impl& i = *impl_;
  // The outermost command clears the checked-in records; a command sent from inside another keeps
  // the enclosing command's.
  CommandScope scope(i);
  // Effects' records live on their stacks: addresses repeat between commands.
  if (scope.Outermost()) i.paramCheckedIn.clear();
  CoutToCerr redirect(options_.pluginCoutToStderr);

  // Fresh copies each command keep the plug-in's writes out of the store; the pointer array is
  // filled only after the copies are complete, so it points at their final storage.
  i.commandParams = CurrentDefs();
  i.commandParamPtrs.clear();
  for (auto& def : i.commandParams) i.commandParamPtrs.push_back(&def);
  in_data_.num_params = ParamCount();
  // The message buffer is emptied so only what this command writes is reported below.
  std::memset(out_data_.return_msg, 0, sizeof out_data_.return_msg);

  // The host's own context is current while it calls the plug-in, and must
  // be current again when the plug-in returns; without one, the caller's.
  const HDC outerDC = wglGetCurrentDC();
  const HGLRC outerContext = wglGetCurrentContext();
  const bool own = i.gl.context != nullptr;
  if (own && !wglMakeCurrent(i.gl.dc, i.gl.context))
    Warn("the host could not make its OpenGL context current");

  PF_Err err;
  // An exception from the plug-in is recorded as a protocol error and returned as
  // PF_Err_INTERNAL_STRUCT_DAMAGED instead of propagating.
  try {
    err = entry_(cmd, &in_data_, &out_data_, i.commandParamPtrs.data(), &i.output, extra);
  } catch (...) {
    i.ProtocolError("an exception left the entry point during " + CommandName(cmd));
    err = PF_Err_INTERNAL_STRUCT_DAMAGED;
  }
  const HGLRC current = wglGetCurrentContext();
  const HDC currentDC = wglGetCurrentDC();
  // With its own context the host expects that context current afterwards; without, whatever was
  // current before the call.
  context_current_after_call_ = own ? current == i.gl.context && currentDC == i.gl.dc
                                    : current == outerContext && currentDC == outerDC;
  if (!context_current_after_call_)
    i.ProtocolError(own ? "the host's OpenGL context was not current after " + CommandName(cmd)
                        : "the OpenGL context current before " + CommandName(cmd) +
                              " was not current after it");
  // The caller's context is always put back, whichever the plug-in left current.
  if (current != outerContext || currentDC != outerDC) wglMakeCurrent(outerDC, outerContext);
  // ABOUT's message is the about text About keeps, not a warning; strnlen bounds the copy when the
  // plug-in left no terminator.
  if (cmd != PF_Cmd_ABOUT && out_data_.return_msg[0])
    Warn("the plug-in says (" + CommandName(cmd) + "): " +
         std::string(out_data_.return_msg,
                     strnlen(out_data_.return_msg, sizeof out_data_.return_msg)));
  return err;
}

// Each step runs only if the one before returned no error; UPDATE_PARAMS_UI only when
// GLOBAL_SETUP's out flags asked for it.
PF_Err Host::Start() {
  if (PF_Err e = About()) return e;
  if (PF_Err e = GlobalSetup()) return e;
  if (PF_Err e = ParamsSetup()) return e;
  if (out_flags_ & PF_OutFlag_SEND_UPDATE_PARAMS_UI) return UpdateParamsUI();
  return PF_Err_NONE;
}

PF_Err Host::About() {
  const PF_Err err = Call(PF_Cmd_ABOUT);
  about_text_.assign(out_data_.return_msg,
                     strnlen(out_data_.return_msg, sizeof out_data_.return_msg));
  return err;
}

PF_Err Host::GlobalSetup() {
  // Zeroed so values from an earlier command are not mistaken for this answer; on error neither
  // the flags nor the set-up state are kept, and the destructor sends no set-down.
  out_data_.my_version = 0;
  out_data_.out_flags = 0;
  out_data_.out_flags2 = 0;
  const PF_Err err = Call(PF_Cmd_GLOBAL_SETUP);
  if (err) return err;
  global_setup_done_ = true;
  out_flags_ = out_data_.out_flags;
  out_flags2_ = out_data_.out_flags2;
  if (options_.pipl) {
    const PiplInfo& pipl = *options_.pipl;
    if (out_flags_ != pipl.outFlags)
      Warn("global set-up reports out_flags " + Hex(A_u_long(out_flags_)) +
           " but the property list says " + Hex(A_u_long(pipl.outFlags)));
    if (out_flags2_ != pipl.outFlags2)
      Warn("global set-up reports out_flags2 " + Hex(A_u_long(out_flags2_)) +
           " but the property list says " + Hex(A_u_long(pipl.outFlags2)));
    if (out_data_.my_version != pipl.version)
      Warn("global set-up reports version " + VersionText(out_data_.my_version) +
           " but the property list says " + VersionText(pipl.version));
  }
  return PF_Err_NONE;
}

PF_Err Host::ParamsSetup() {
  // Only the input layer is kept, so the add_param calls of this command rebuild the store from
  // index 1; groups are rebuilt even when the command fails.
  params_.resize(1);
  out_data_.num_params = 0;
  const PF_Err err = Call(PF_Cmd_PARAMS_SETUP);
  RebuildGroups();
  if (err) return err;
  // num_params counts the input layer: a plug-in adding 5 parameters should report 6, and the
  // warning counts the declared ones without it.
  if (out_data_.num_params != ParamCount())
    Warn("parameter set-up reports " + std::to_string(out_data_.num_params) +
         " parameters but declared " + std::to_string(ParamCount() - 1) +
         " besides the input layer");
  std::set<A_long> ids;
  // Disk ids are checked from index 1; a repeat only warns.
  for (int index = 1; index < ParamCount(); ++index)
    if (!ids.insert(params_[size_t(index)].diskId).second)
      Warn("disk id " + std::to_string(params_[size_t(index)].diskId) + " is used twice");
  in_data_.num_params = ParamCount();
  return PF_Err_NONE;
}

PF_Err Host::UpdateParamsUI() { return Call(PF_Cmd_UPDATE_PARAMS_UI); }

PF_Err Host::GlobalSetdown() {
  // Cleared before the call so the destructor does not send it again, even when this call fails.
  global_setup_done_ = false;
  return Call(PF_Cmd_GLOBAL_SETDOWN);
}

PF_Err Host::UserChangedParam(PF_ParamIndex index) {
  PF_UserChangedParamExtra extra{index};
  const PF_Err err = Call(PF_Cmd_USER_CHANGED_PARAM, &extra);
  // Values the plug-in changed and flagged are taken over, as the host does,
  // also when it reports an error afterwards.
  const auto& changed = impl_->commandParams;
  // Index 0, the input layer, is skipped; only the value union of a flagged parameter is taken,
  // and a changed type is refused as a protocol error.
  for (size_t k = 1; k < changed.size() && k < params_.size(); ++k)
    if (changed[k].uu.change_flag & PF_ChangeFlag_CHANGED_VALUE) {
      if (changed[k].param_type != params_[k].def.param_type) {
        impl_->ProtocolError("USER_CHANGED_PARAM changed the type of parameter " +
                             std::to_string(k));
        continue;
      }
      params_[k].def.u = changed[k].u;
    }
  return err;
}

std::map<std::string, int> Host::Outstanding() const {
  std::map<std::string, int> live;
  // Zero counts are left out; a suite's count is its acquisitions less its releases.
  auto put = [&](const std::string& kind, size_t n) {
    if (n) live[kind] = int(n);
  };
  put("effect", impl_->effects.size());
  put("stream", impl_->streams.size());
  put("color profile", impl_->profiles.size());
  put("handle", size_t(impl_->handles.LiveCount()));
  put("world", impl_->worlds.size());
  put("param check-out", impl_->paramCheckouts.size());
  for (const auto& [name, n] : impl_->acquired)
    put("suite " + name, size_t(n - SuiteReleases(name)));
  return live;
}

std::string Host::LeakReport() const {
  std::ostringstream out;
  // Counts by kind in the map's alphabetical order, then each protocol error, then the count of
  // handle misuses; an empty string when there is none of these.
  for (const auto& [kind, n] : Outstanding()) out << n << " " << kind << " not given back\n";
  for (const auto& e : protocol_errors_) out << e << '\n';
  if (const int misuses = impl_->handles.Misuses())
    out << misuses << " handle call(s) on handles not held or not locked\n";
  return out.str();
}

std::string CommandName(PF_Cmd cmd) {
  // A command's value is its index in this table, so the names must stay in the selectors' order.
  static const char* const kNames[] = {"PF_Cmd_ABOUT",
                                       "PF_Cmd_GLOBAL_SETUP",
                                       "PF_Cmd_UNUSED_0",
                                       "PF_Cmd_GLOBAL_SETDOWN",
                                       "PF_Cmd_PARAMS_SETUP",
                                       "PF_Cmd_SEQUENCE_SETUP",
                                       "PF_Cmd_SEQUENCE_RESETUP",
                                       "PF_Cmd_SEQUENCE_FLATTEN",
                                       "PF_Cmd_SEQUENCE_SETDOWN",
                                       "PF_Cmd_DO_DIALOG",
                                       "PF_Cmd_FRAME_SETUP",
                                       "PF_Cmd_RENDER",
                                       "PF_Cmd_FRAME_SETDOWN",
                                       "PF_Cmd_USER_CHANGED_PARAM",
                                       "PF_Cmd_UPDATE_PARAMS_UI",
                                       "PF_Cmd_EVENT",
                                       "PF_Cmd_GET_EXTERNAL_DEPENDENCIES",
                                       "PF_Cmd_COMPLETELY_GENERAL",
                                       "PF_Cmd_QUERY_DYNAMIC_FLAGS",
                                       "PF_Cmd_AUDIO_RENDER",
                                       "PF_Cmd_AUDIO_SETUP",
                                       "PF_Cmd_AUDIO_SETDOWN",
                                       "PF_Cmd_ARBITRARY_CALLBACK",
                                       "PF_Cmd_SMART_PRE_RENDER",
                                       "PF_Cmd_SMART_RENDER"};
  // For example 4 gives "PF_Cmd_PARAMS_SETUP"; 99 or a negative value gives "command 99" or
  // "command -1".
  if (cmd >= 0 && size_t(cmd) < std::size(kNames)) return kNames[cmd];
  return "command " + std::to_string(cmd);
}

}  // namespace sorvanel::host
