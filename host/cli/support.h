#pragma once

// What the commands share: the failure that ends a command with one line,
// the host's set-up, and the --set changes.

#include <functional>
#include <memory>
#include <string>

#include "cli.h"
#include "host.h"
#include "settings.h"

namespace sorvanel::cli {

// A failure that ends the program with exit code 1 (or 2 for a bad --set).
struct Failure {
  std::string message;
  int code = kExitFailure;
};

// Throws a Failure "WHAT failed with error N" for a non-zero error.
void Check(PF_Err err, const std::string& what);

// Loads the plug-in and builds a host; by default what the plug-in writes on
// standard output goes to standard error, keeping ours for the command.
// `ownGLContext`: see host::HostOptions.
std::unique_ptr<host::Host> MakeHost(const Options& options, bool pluginCoutToStderr = true,
                                     bool ownGLContext = true);

// The set-up of a real host: ABOUT, GLOBAL_SETUP, PARAMS_SETUP, UPDATE_PARAMS_UI.
void SetUpHost(host::Host& h);

// The user's --set changes, through the panel, in order.
void ApplySets(host::Host& h, const Options& options);

// MakeHost, SetUpHost, ApplySets.
std::unique_ptr<host::Host> StartHost(const Options& options);

// The render settings and blur levels the effect's own code derives from the
// host's current parameters for an output of that size.
RenderSettings ComputeSettings(host::Host& h, const PF_LayerDef& output,
                               PF_RationalScale downsampleX, PF_RationalScale downsampleY);

// Alerts the plug-in showed while a command ran for something else.
void ReportAlerts(const host::Host& h);

// Runs a command's body; a Failure or any other exception becomes its line
// on standard error and the exit code.
int Guarded(const Options& options, const std::function<int(const Options&)>& body);

// The render command's host (render.cpp): loaded and set up (SetUpRenderHost;
// or `setUp`, its result), then given the working gamma, the --project values
// and the --set changes; the values are saved when --save-project asks.
std::unique_ptr<host::Host> SetUpRenderHost(const Options& options);
std::unique_ptr<host::Host> StartRenderHost(const Options& options, float workingGamma,
                                            std::unique_ptr<host::Host> setUp = nullptr);

// Alerts and leaks of a render, on standard error: a warning line when the
// plug-in left host objects open and `previous` (the last report) differs.
void WarnOfLeaks(const host::Host& h, std::string* previous);

}  // namespace sorvanel::cli
