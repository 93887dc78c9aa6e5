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

// GL_RENDERER of the plug-in's latest OpenGL context, or "" when it made none.
std::string PluginRenderer(const host::Host& h);

// effect-host devices.
int Devices(const Options& options);

}  // namespace sorvanel::cli
