#include "process_threads.h"

#include <stdlib.h>

#include <algorithm>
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

}  // namespace

void FitThreadsToTheSystem() {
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
