#pragma once

// The threads image files are read and written on. OpenImageIO converts
// pixels on a pool of its own and OpenEXR codes on another; each starts its
// threads the first time it needs them, inside a read or a write, and
// neither survives a refused one: OpenImageIO's pool ends the process or
// waits forever, OpenEXR's ends it. They are started here instead, with a
// count of ours, once the threads are known to be there, and the host's own
// pool with them.

#include "error.h"

namespace sorvanel::host {

// Once per process, before the first image is read or written and before
// the frames' memory is taken. With fewer threads than that the libraries
// work on the calling threads; refused only when not one thread can be had.
Result<> StartImageThreads();

// Before StartImageThreads: the libraries work on the calling threads, the
// fewest threads they can be made to take.
void KeepImageThreadsFew();

// The most threads StartImageThreads starts (the host's pool included).
unsigned ImageThreadsWanted();

}  // namespace sorvanel::host
