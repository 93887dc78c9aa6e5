#pragma once

// The EGL device the effect renders on: the one a command names (--gpu, or
// SORVANEL_GPU) or its queue gave it, checked before the command reads
// anything, together with what a context on it gives; the renderer the
// plug-in's contexts report, and the devices command.

#include <optional>
#include <string>

#include "cli.h"
#include "host.h"
#include "support.h"

namespace sorvanel::cli {

// A device index as --gpu takes it, in the grammar SORVANEL_GPU has: digits
// only, within an int.
std::optional<int> GpuIndex(const std::string& text);

// Hands --gpu to the platform in place of SORVANEL_GPU, then checks the
// device renders would use: the one named must be listed (exit code 2 for
// --gpu, 1 for SORVANEL_GPU: an Error naming how many there are), the rule
// that chose it must have found one, and a context on it must give what the
// effect needs, an OpenGL 3.3 core context rendering to 32-bit float targets
// (an Error saying what it gives, exit code 1). This opens the platform's
// display, whose line --debug-output shows. Returned, not thrown: the
// caller reports it before anything is read.
std::optional<host::Error> NameGpu(const Options& options);

// Mesa's EGL writes its loader's warnings (a driver that does not load, a
// block of lines each time) straight to standard error: they are the
// driver's diagnostics, shown with --debug-output and not otherwise. Called
// before anything starts EGL; a level the user set (EGL_LOG_LEVEL) stays.
void QuietDriverLog(const Options& options);

// GL_RENDERER of the plug-in's latest OpenGL context, or "" when it made none.
std::string PluginRenderer(const host::Host& h);

// effect-host devices.
int Devices(const Options& options);

}  // namespace sorvanel::cli
