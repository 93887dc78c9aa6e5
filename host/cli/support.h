#pragma once

// What the commands share: the failure that ends a command with one line,
// the host's set-up, and the --set changes.

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

#include "cli.h"
#include "error.h"
#include "host.h"
#include "image_io.h"
#include "settings.h"

namespace sorvanel::cli {

// Text from the user or from a file (names, values, paths) as a message may
// show it: control characters, and bytes that are not UTF-8, as escapes (\n,
// \x1B), so that nothing a name holds can move the cursor, recolour the
// terminal or start a second line; and the middle of anything longer than
// `limit` bytes left out. Backslashes stay as they are, so a second pass
// over a whole line changes nothing already shown.
constexpr size_t kDisplayedValue = 200;  // one value inside a message
constexpr size_t kDisplayedLine = 2000;  // a whole message line, whatever it holds
std::string ForDisplay(std::string_view text, size_t limit = kDisplayedValue);

// A number as the shortest decimal that reads back as the same value, as
// std::to_chars writes it: fmt's "{}" turns to an exponent at other sizes
// (1e+06 here is 1000000 there), and these texts are read by scripts.
std::string DoubleText(double value);
std::string FloatText(float value);

// JSON as the commands print it (`indent` as nlohmann's dump). Bytes that
// are not UTF-8, which a file name or a foreign plug-in's text may hold,
// become U+FFFD: JSON cannot carry them.
std::string JsonText(const nlohmann::ordered_json& j, int indent = -1);

// "effect-host: MESSAGE" on standard error, the message ForDisplay as a line.
void PrintError(const std::string& message);
// After a line of the command's output: a stream that failed keeps failing
// without a word, so the reason (errno) of the first failure is kept for the
// line the run ends with. 0 while every write went through.
void NoteOutputFailure(const std::ostream& out);
int OutputFailure();

// "error N", with what it means where the code says ("error 4 (out of memory)").
std::string PluginErrorText(PF_Err err);
// Throws an Error "WHAT failed with error N" for a non-zero error.
void ThrowIfFailed(PF_Err err, const std::string& what);

// What the plug-in writes on standard output and sends to the debugger
// channel are its diagnostics, which a user sees with --debug-output (on
// standard error) and not otherwise. While one lives std::cout is the
// plug-in's; the command writes its own output to Out().
class PluginDiagnostics {
 public:
  explicit PluginDiagnostics(bool show);
  ~PluginDiagnostics();
  PluginDiagnostics(const PluginDiagnostics&) = delete;
  PluginDiagnostics& operator=(const PluginDiagnostics&) = delete;

  std::ostream& Out() { return out_; }

 private:
  class NullBuffer : public std::streambuf {
   protected:
    int overflow(int c) override { return traits_type::not_eof(c); }
  };
  void FlushLine();

  NullBuffer nothing_;
  std::streambuf* saved_;
  std::ostream out_;
  bool show_;
  std::string line_;  // debugger text comes a character at a time: whole lines go out
};

// Loads the plug-in and builds a host. What the plug-in writes on standard
// output reaches std::cout as it is: commands hold a PluginDiagnostics.
// `ownGLContext`: see host::HostOptions.
std::unique_ptr<host::Host> MakeHost(const Options& options, bool ownGLContext = true);

// The set-up of a real host: ABOUT, GLOBAL_SETUP, PARAMS_SETUP, UPDATE_PARAMS_UI.
void SetUpHost(host::Host& h);

// The user's --set changes, through the panel, in order.
void ApplySets(host::Host& h, const Options& options);

// MakeHost, SetUpHost, ApplySets.
std::unique_ptr<host::Host> StartHost(const Options& options);

// Whether the loaded plug-in is this effect: its match name, and parameters
// of the number and types the effect's own settings reader expects. Refused
// with the line for a command that reads this effect's settings (that reader
// indexes the parameter array as this effect declares it).
host::Result<> IsThisEffect(const host::Host& h);

// The render settings and blur levels the effect's own code derives from the
// host's current parameters for an output of that size. Throws an Error
// (IsThisEffect's reason) for another plug-in.
RenderSettings ComputeSettings(host::Host& h, const PF_LayerDef& output,
                               PF_RationalScale downsampleX, PF_RationalScale downsampleY);

// Alerts the plug-in showed while a command ran for something else.
void ReportAlerts(const host::Host& h);

// Runs a command's body; an Error or any other exception becomes its line
// on standard error and the exit code.
int Guarded(const Options& options, const std::function<int(const Options&)>& body);

// The render command's host (render.cpp): loaded and set up (SetUpRenderHost;
// or `setUp`, its result), then given the working gamma, the --project values
// and the --set changes; the values are saved when --save-project asks.
std::unique_ptr<host::Host> SetUpRenderHost(const Options& options);
std::unique_ptr<host::Host> StartRenderHost(const Options& options, float workingGamma,
                                            std::unique_ptr<host::Host> setUp = nullptr);

// ---- what render checks before it reads or allocates anything (render.cpp)

// Every output can be written: an image format OpenImageIO writes for the
// extension, the folder, the name, nothing in the way (a sequence: one frame
// per folder), the demo frame's output within the format's limits;
// --save-project's file. Throws an Error.
void CheckOutputs(const Options& options);

// Every size the effect would draw at that is known before the input is
// read (an adjustment layer's composition, the demo frame's part in the
// composition) within the OpenGL driver's limits, and the demo frame and
// its render within the memory. Throws an Error naming the limit.
void CheckKnownSizes(const Options& options, const host::DriverLimits& limits);

// How an input file is read: no side larger than the driver draws at the
// render's resolution (unless --comp crops the layer: the part it draws is
// checked once the size is known). `Explain` completes the line of a read
// refused for its size.
struct InputLimits {
  host::ReadLimits read;
  std::string Explain(const std::string& error, const host::ImageFileInfo& refused) const;
  std::string driverNote;  // empty when the effect's own limit binds
};
InputLimits InputReadLimits(const Options& options, const host::DriverLimits& limits);

// Whether the output's format takes the output world a render of a width x
// height layer at `depth` makes (host::CheckImageWritable with its size):
// refused with the line naming the writer's limit.
host::Result<> CheckOutputFormat(const Options& options, const std::string& path, long long width,
                                 long long height, int depth);

// Whether the worlds a render of a width x height layer at `depth` makes
// (its output, and copies at the render's resolution) and `made` bytes made
// for it beforehand fit the memory; refused with the line naming what cannot
// be held.
host::Result<> CheckRenderMemory(const Options& options, long long width, long long height,
                                 int depth, std::uint64_t made = 0);

// Alerts and leaks of a render, on standard error: a warning line when the
// plug-in left host objects open and `previous` (the last report) differs.
void WarnOfLeaks(const host::Host& h, std::string* previous);

}  // namespace sorvanel::cli
