#pragma once

// The built-in demo frame: a procedural HDR scene made in code, the same for
// the same size on every run. A dark blue-grey background gradient, a few
// coloured mid-tone shapes (a disc, a bar, a soft ring), five small light
// sources far above 1.0 (8 to 60) and a thin bright diagonal line (about 4.0,
// one to two pixels wide); opaque everywhere. Positions and sizes scale with
// the frame, so any size shows the same picture.

#include "worlds.h"

namespace sorvanel::host {

constexpr A_long kDemoWidth = 1920;
constexpr A_long kDemoHeight = 1080;

// A 32-bit float world holding the scene. Throws like World's constructor.
World MakeDemoFrame(A_long width = kDemoWidth, A_long height = kDemoHeight);

}  // namespace sorvanel::host
