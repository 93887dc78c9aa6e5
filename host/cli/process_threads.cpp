#include "process_threads.h"

#include <pthread.h>
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <thread>

#include "image_threads.h"
#include "iterate.h"
#include "threads.h"

namespace sorvanel::cli {

namespace {

// Besides the image threads: the reader, the writer, the thread that gives
// memory back, and a trial write's.
constexpr unsigned kRunThreads = 4;

// llvmpipe's rasterizer threads (one per core, at most 32), as many for
// compute, and a queue's.
unsigned LlvmpipeThreads(unsigned rasterizers) { return 2 * rasterizers + 1; }

// A thread's stack is reserved whole from the address space, 8 MiB each
// by default (the stack limit's size): the 50 threads of a render would
// take 400 MiB of a queue's ulimit -v before a frame gets any. None of
// them, the libraries' included, needs more than the 2 MiB many systems
// give a thread (Windows gives 1).
void KeepThreadStacksSmall() {
  constexpr size_t kStack = size_t(2) << 20;
  pthread_attr_t attr;
  if (::pthread_getattr_default_np(&attr) != 0) return;
  size_t size = 0;
  if (::pthread_attr_getstacksize(&attr, &size) == 0 && size > kStack &&
      ::pthread_attr_setstacksize(&attr, kStack) == 0)
    ::pthread_setattr_default_np(&attr);
  ::pthread_attr_destroy(&attr);
}

}  // namespace

void FitThreadsToTheSystem() {
  KeepThreadStacksSmall();
  const unsigned cores = std::clamp(std::thread::hardware_concurrency(), 1u, 32u);
  const unsigned want = host::ImageThreadsWanted() + kRunThreads + LlvmpipeThreads(cores);
  const unsigned holdable = host::HoldableThreads(want);
  if (holdable >= want) return;
  host::ThreadPool::SizeShared(1);
  host::KeepImageThreadsFew();
  // What is left once the run's own threads and OpenImageIO's one are held.
  const unsigned left = holdable > kRunThreads + 1 ? holdable - kRunThreads - 1 : 0;
  const unsigned rasterizers = left > 1 ? std::min(cores, (left - 1) / 2) : 0;
  ::setenv("LP_NUM_THREADS", std::to_string(rasterizers).c_str(), /*overwrite=*/0);
}

}  // namespace sorvanel::cli
