#include "image_threads.h"

#include <stdlib.h>

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>
#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "iterate.h"
#include "threads.h"

namespace sorvanel::host {

namespace {

// OpenEXR sets its thread count when a file is first opened; a one-pixel
// file written to memory opens one now.
void OpenOpenExrPool() {
  std::vector<unsigned char> bytes;
  OIIO::Filesystem::IOVecOutput proxy(bytes);
  auto out = OIIO::ImageOutput::create("start.exr");
  if (!out) return;
  OIIO::ImageSpec spec(1, 1, 1, OIIO::TypeDesc::HALF);
  void* pointer = &proxy;
  spec.attribute("oiio:ioproxy", OIIO::TypeDesc::PTR, &pointer);
  const float pixel = 0;
  if (out->open("start.exr", spec)) out->write_image(OIIO::TypeDesc::FLOAT, &pixel);
  out->close();
}

std::atomic<bool> few{false};

int Cores() { return int(std::clamp(std::thread::hardware_concurrency(), 1u, 8u)); }

Result<> Start() {
  ThreadPool::Shared();  // it works with what it gets
  // OpenImageIO's pool starts with one worker less than its count, and
  // never with none; OpenEXR's with its count (0 works on the caller).
  int images = Cores(), exr = images;
  if (few.load() || !CanHoldThreads(unsigned(std::max(images - 1, 1) + exr))) {
    images = 1;
    exr = 0;
    if (Result<> one = CanHoldThreads(1); !one) return one;
  }
  // The count its pool is made with, read when the pool is first asked for.
  ::setenv("OPENIMAGEIO_THREADS", std::to_string(images).c_str(), 1);
  OIIO::attribute("threads", images);
  OIIO::attribute("exr_threads", exr ? exr : -1);
  // Not on the main thread, as no image is: an OpenEXR write there makes the
  // sanitizer build's leak scan at exit crash.
  Worker().Submit(OpenOpenExrPool).get();
  return {};
}

}  // namespace

void KeepImageThreadsFew() { few.store(true); }

unsigned ImageThreadsWanted() {
  // The shared pool's workers, OpenImageIO's and OpenEXR's.
  return unsigned(3 * Cores() - 2);
}

Result<> StartImageThreads() {
  static std::once_flag once;
  static Result<> started;
  std::call_once(once, [] { started = Start(); });
  return started;
}

}  // namespace sorvanel::host
