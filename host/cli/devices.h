#pragma once

// The EGL device the effect renders on: the one a command names (--gpu, or
// SORVANEL_GPU), checked before the command reads anything, the renderer
// the plug-in's contexts report, and the devices command.

#include <optional>
#include <string>

#include "cli.h"
#include "host.h"
#include "support.h"

namespace sorvanel::cli {

// Hands --gpu to the platform, which reads SORVANEL_GPU when it opens its
// display, and checks the device named either way: an Error naming how many
// devices there are (exit code 2 for --gpu, 1 for SORVANEL_GPU) when it is
// not the index of one. Returned, not thrown: `devices` lists the devices
// first, and the list is what the user needs to name another.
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
