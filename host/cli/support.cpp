/*
 * Shared helpers for the command-line tool: text made fit for a terminal or JSON, error lines and
 * exit codes, a capture of the plug-in's own diagnostic output, and the starting of a host.
 * StartHost loads the plug-in, runs its setup commands in order and then applies each --set.
 * ComputeSettings first checks through IsThisEffect that the host holds this effect, then reads
 * its render settings. Guarded wraps a command body, turning a thrown error into one printed line
 * and an exit code. File-scope state records the first failed write to an output stream.
 */
#include "support.h"

#include <OpenImageIO/strutil.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <functional>
#include <iostream>
#include <string_view>
#include <vector>

#include "effect_version.h"
#include "host.h"
#include "param_text.h"
#include "params.h"
#include "settings.h"
#include "win32_gl_testing.h"

namespace sorvanel::cli {

using host::Host;

namespace {

// The length of the UTF-8 character at text[at], or 0 when the bytes there
// are not one (overlong forms and surrogates included).
size_t Utf8Length(std::string_view text, size_t at) {
  // Past the end this yields 0, which lies outside every continuation range, so a truncated
  // sequence returns 0 instead of reading beyond the text.
  const auto byte = [&](size_t k) {
    return at + k < text.size() ? (unsigned char)text[at + k] : 0;
  };
  const unsigned char lead = byte(0);
  size_t n = 0;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  // Leads C0 and C1 could only begin overlong two-byte forms, and F5 and above would exceed
  // U+10FFFF, so those leads fall through to 0.
  if (lead >= 0xC2 && lead <= 0xDF) n = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) n = 3;
  else if (lead >= 0xF0 && lead <= 0xF4) n = 4;
  else return 0;
  // These narrow the second byte's range: E0 needs A0 or more and F0 needs 90 or more, which rules
  // out overlong forms; ED stops at 9F, which excludes surrogates; F4 stops at 8F, which keeps to
  // U+10FFFF.
  if (lead == 0xE0) low = 0xA0;
  if (lead == 0xED) high = 0x9F;
  if (lead == 0xF0) low = 0x90;
  if (lead == 0xF4) high = 0x8F;
  if (byte(1) < low || byte(1) > high) return 0;
  for (size_t k = 2; k < n; ++k)
    if (byte(k) < 0x80 || byte(k) > 0xBF) return 0;
  return n;
}

template <class Number>
std::string ShortestText(Number value) {
  char text[32];
  // std::to_chars with no format writes the shortest text that reads back to the same value; 32
  // bytes holds the longest double such text, e.g. the 24 of -1.2345678901234567e-308.
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, end);
}

}  // namespace

std::string DoubleText(double value) { return ShortestText(value); }
std::string FloatText(float value) { return ShortestText(value); }

std::string ForDisplay(std::string_view text, size_t limit) {
  std::string shown;
  // Used after the loop so that a cut never splits a character or an escape.
  std::vector<size_t> starts;  // where each character of `shown` begins
  shown.reserve(std::min(text.size(), limit + 64));
  for (size_t k = 0; k < text.size();) {
    starts.push_back(shown.size());
    const unsigned char c = (unsigned char)text[k];
    // n is 0 for a byte that starts no valid character; such a byte is escaped alone and the scan
    // moves on by one.
    const size_t n = c < 0x80 ? 1 : Utf8Length(text, k);
    // C1 controls (U+0080 to U+009F) move terminals as the C0 ones do.
    const bool control =
        c < 0x20 || c == 0x7F || (n == 2 && c == 0xC2 && (unsigned char)text[k + 1] < 0xA0);
    if (n != 0 && !control) {
      shown.append(text.substr(k, n));
      k += n;
      continue;
    }
    if (c == '\n') shown += "\\n";
    else if (c == '\r') shown += "\\r";
    else if (c == '\t') shown += "\\t";
    else {
      // E.g. a stray 0xFF becomes \xFF; the C1 control C2 85 becomes \xC2, and then its 85, now a
      // lone continuation byte, becomes \x85.
      shown += OIIO::Strutil::fmt::format("\\x{:02X}", unsigned(c));
    }
    ++k;
  }
  if (shown.size() <= limit) return shown;
  // Whole characters and escapes from both ends: the start says what the
  // value is, the end (a file's name and extension) often which it is.
  const size_t head =
      size_t(std::upper_bound(starts.begin(), starts.end(), limit / 2) - starts.begin()) - 1;
  // With limit 10 and 30 plain characters, starts runs from 0 to 29: upper_bound(5) gives 6, so
  // head is 5 and 5 characters are kept; lower_bound(25) gives 25, so 5 more are kept from there;
  // the marker reports 25 - 5 = 20 left out, counting each escape as one character.
  const size_t tail = size_t(
      std::lower_bound(starts.begin(), starts.end(), shown.size() - limit / 2) - starts.begin());
  // When limit is 0 or 1, limit / 2 is 0, so tail can pass the last start and nothing from the end
  // is kept.
  const size_t tailStart = tail < starts.size() ? starts[tail] : shown.size();
  return shown.substr(0, starts[head]) + "[" + std::to_string(tail - head) +
         " characters left out]" + shown.substr(tailStart);
}

std::string JsonText(const nlohmann::ordered_json& j, int indent) {
  // With the replace handler, invalid UTF-8 in a string becomes U+FFFD rather than making dump
  // throw.
  return j.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {
// Only the first failure is kept; later ones never overwrite it.
int outputFailure = 0;
}  // namespace

void NoteOutputFailure(const std::ostream& out) {
  // A stream can fail with errno still 0, so EIO is used then and a nonzero result always means a
  // failure.
  if (!out.good() && outputFailure == 0) outputFailure = errno ? errno : EIO;
}

int OutputFailure() { return outputFailure; }

void PrintError(const std::string& message) {
  // Going through ForDisplay keeps control bytes in the message from moving the terminal and
  // bounds the line's length.
  std::cerr << "effect-host: " << ForDisplay(message, kDisplayedLine) << "\n";
}

std::string PluginErrorText(PF_Err err) {
  std::string text = "error " + std::to_string(err);
  if (err == PF_Err_OUT_OF_MEMORY) text += " (out of memory)";
  return text;
}

void ThrowIfFailed(PF_Err err, const std::string& what) {
  if (err) throw host::Error(what + " failed with " + PluginErrorText(err));
}

PluginDiagnostics::PluginDiagnostics(bool show)
    : saved_(std::cout.rdbuf(show ? std::cerr.rdbuf() : &nothing_)), out_(saved_), show_(show) {
  if (!show_) return;
  // Debug text arrives in arbitrary pieces; it is gathered here and written out one whole line at
  // a time.
  sorvanel_platform::SetDebugListener([this](const char* text) {
    for (; *text; ++text) {
      line_ += *text;
      if (*text == '\n') FlushLine();
    }
  });
}

PluginDiagnostics::~PluginDiagnostics() {
  // The listener is cleared before the last partial line is flushed, so no callback can reach this
  // object once it is gone.
  std::cout.rdbuf(saved_);
  if (!show_) return;
  sorvanel_platform::SetDebugListener({});
  FlushLine();
}

void PluginDiagnostics::FlushLine() {
  if (line_.empty()) return;
  if (line_.back() != '\n') line_ += '\n';
  // Straight to the descriptor: C's stderr is /dev/null while an image is
  // read or written (image_io.h), which worker threads do while the plug-in
  // sets up and renders.
  for (size_t done = 0; done < line_.size();) {
    // Loops over partial writes; EINTR retries, and an error or a zero-byte write gives up on the
    // rest of the line.
    const ssize_t n = ::write(STDERR_FILENO, line_.data() + done, line_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
  line_.clear();
}

std::unique_ptr<Host> MakeHost(const Options& options, bool ownGLContext) {
  std::unique_ptr<host::PluginModule> module = host::PluginModule::Load(options.PluginPath());
  host::HostOptions hostOptions;
  hostOptions.ownGLContext = ownGLContext;
  auto h = std::make_unique<Host>(std::move(module), hostOptions);
  if (options.workingGamma) h->SetWorkingGamma(*options.workingGamma);
  return h;
}

void SetUpHost(Host& h) {
  // About, global setup and parameter setup run in this order; the UI update runs only when the
  // plug-in asks for it through its out flags.
  ThrowIfFailed(h.About(), host::CommandName(PF_Cmd_ABOUT));
  ThrowIfFailed(h.GlobalSetup(), host::CommandName(PF_Cmd_GLOBAL_SETUP));
  ThrowIfFailed(h.ParamsSetup(), host::CommandName(PF_Cmd_PARAMS_SETUP));
  if (h.OutFlags() & PF_OutFlag_SEND_UPDATE_PARAMS_UI)
    ThrowIfFailed(h.UpdateParamsUI(), host::CommandName(PF_Cmd_UPDATE_PARAMS_UI));
}

void ApplySets(Host& h, const Options& options) {
  for (const auto& [name, text] : options.sets) {
    auto resolved = host::ResolveParam(h.Params(), name);
    // A bad name or value comes from the command line, so it ends the run with the usage exit
    // code; sets are applied in their order in options.sets.
    if (!resolved) throw host::Error("--set " + resolved.reason(), kExitUsage);
    const PF_ParamIndex index = *resolved;
    auto value = host::ParseValue(h.Param(index), text);
    if (!value) throw host::Error("--set " + value.reason(), kExitUsage);
    ThrowIfFailed(h.SetValueUnion(index, *value),
                  "changing \"" + host::UniqueName(h.Params(), index) + "\"");
  }
}

std::unique_ptr<Host> StartHost(const Options& options) {
  auto h = MakeHost(options);
  SetUpHost(*h);
  ApplySets(*h, options);
  return h;
}

namespace {

// The types of the parameters this effect declares (params.h), by index.
constexpr PF_ParamType kLayer = PF_Param_LAYER, kFloat = PF_Param_FLOAT_SLIDER,
                       kPopup = PF_Param_POPUP, kCheck = PF_Param_CHECKBOX, kAngle = PF_Param_ANGLE,
                       kColor = PF_Param_COLOR, kButton = PF_Param_BUTTON,
                       kGroup = PF_Param_GROUP_START, kEnd = PF_Param_GROUP_END;
// IsThisEffect compares these types index by index; the static_assert keeps the table's length
// equal to kParamCount.
constexpr PF_ParamType kEffectParamTypes[] = {
    kLayer, kFloat, kFloat, kGroup, kFloat, kFloat, kGroup, kLayer, kPopup, kCheck,   // 0 to 9
    kEnd,   kEnd,   kGroup, kPopup, kCheck, kFloat, kGroup, kCheck, kCheck, kButton,  // 10 to 19
    kEnd,   kGroup, kFloat, kCheck, kAngle, kEnd,   kGroup, kCheck, kPopup, kFloat,   // 20 to 29
    kEnd,   kGroup, kCheck, kColor, kPopup, kFloat, kEnd,   kGroup, kCheck, kFloat,   // 30 to 39
    kEnd,   kEnd,   kGroup, kFloat, kFloat, kCheck, kFloat, kGroup, kCheck, kCheck,   // 40 to 49
    kFloat, kEnd,   kEnd,   kPopup, kFloat, kCheck, kPopup, kFloat, kFloat, kFloat,   // 50 to 59
    kFloat,                                                                           // 60
};
static_assert(std::size(kEffectParamTypes) == kParamCount);

std::string WithArticle(const std::string& noun) {
  // Picks the article from the first letter alone, so "angle" gives "an angle" and "popup" gives
  // "a popup".
  return (!noun.empty() && std::string("aeiou").find(noun[0]) != std::string::npos ? "an " : "a ") +
         noun;
}

}  // namespace

host::Result<> IsThisEffect(const Host& h) {
  std::string why;
  // With no loaded plug-in the expected name is used, so the check goes on to the parameter count.
  const std::string& matchName = h.Plugin() ? h.Plugin()->Pipl().matchName : kEffectMatchName;
  if (matchName != kEffectMatchName) {
    why = "its match name is \"" + matchName + "\" where " + kEffectName + "'s is \"" +
          kEffectMatchName + "\"";
  } else if (h.ParamCount() != kParamCount) {
    // Minus one on both sides, since index 0 is the input layer.
    why = "it declares " + std::to_string(h.ParamCount() - 1) +
          " parameters after the input layer where " + kEffectName + " declares " +
          std::to_string(kParamCount - 1);
  } else {
    // The loop stops at the first parameter whose type differs, so only that one is reported.
    for (PF_ParamIndex k = 0; k < kParamCount && why.empty(); ++k)
      if (h.Param(k).def.param_type != kEffectParamTypes[k])
        why = "its parameter #" + std::to_string(k) + " is " +
              WithArticle(host::TypeName(h.Param(k).def.param_type)) + " where " + kEffectName +
              "'s is " + WithArticle(host::TypeName(kEffectParamTypes[k]));
  }
  if (why.empty()) return {};
  const std::string file = h.Plugin() ? "'" + h.Plugin()->Path() + "'" : "the plug-in";
  return host::Refusal{file + " is not the " + kEffectName + " plug-in: " + why +
                       " (this command reads " + kEffectName +
                       "'s own render settings; about, params and render work with any plug-in)"};
}

RenderSettings ComputeSettings(Host& h, const PF_LayerDef& output, PF_RationalScale downsampleX,
                               PF_RationalScale downsampleY) {
  // Any other plug-in is refused before its in-data is touched.
  IsThisEffect(h).orThrow();
  PF_InData& in = h.InData();
  in.downsample_x = downsampleX;
  in.downsample_y = downsampleY;
  // The parameters as a render checks them out: one contiguous array.
  std::vector<PF_ParamDef> defs = h.CurrentDefs();
  RenderSettings settings;
  const PF_Err err = ReadRenderSettings(settings, &in, defs.data());
  // Blur levels are built only after a successful read; the error check comes after this so a
  // failure still throws.
  if (!err) BuildBlurLevels(settings, output);
  ThrowIfFailed(err, "reading the render settings");
  return settings;
}

void ReportAlerts(const Host& h) {
  for (size_t k = 0; k < h.Alerts().size(); ++k)
    std::cerr << "effect-host: alert: " << h.Alerts()[k] << "\n";
}

// host::Error brings its own exit code, other standard exceptions give kExitFailure, and anything
// else propagates to the caller.
int Guarded(const Options& options, const std::function<int(const Options&)>& body) {
  try {
    return body(options);
  } catch (const host::Error& e) {
    PrintError(e.what());
    return e.exitCode();
  } catch (const std::exception& e) {
    PrintError(e.what());
    return kExitFailure;
  }
}

}  // namespace sorvanel::cli
