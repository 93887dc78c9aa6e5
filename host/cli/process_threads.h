#pragma once

// effect-host's threads fitted to what the system lets the process hold
// (a queue's ulimit -u, or ulimit -v, which their stacks count against):
// their stacks kept small, and their number fitted.

namespace sorvanel::cli {

// llvmpipe, Mesa's renderer on the CPU, waits forever for a rasterizer
// thread the system refused, and it starts its threads last, with the
// effect's OpenGL context. When the process may hold fewer threads than a
// render starts, llvmpipe is given fewer (LP_NUM_THREADS, unless set), and
// the host and the image libraries work on the calling threads. Call once,
// at the start of the program, before any thread of the host is started.
void FitThreadsToTheSystem();

}  // namespace sorvanel::cli
