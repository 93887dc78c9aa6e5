#pragma once

// Shared pieces of the benchmarks: a started host around the effect linked
// into the program, the default render settings for an output size, a
// silencer for the effect's diagnostic lines, and process memory figures.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

#include "host.h"
#include "settings.h"
#include "sorvanel.h"

namespace sorvanel::bench {

// Iterations of a benchmark: SORVANEL_BENCH_ITERATIONS, else `fallback`.
// Frames on llvmpipe take seconds, so the library's own time-based choice
// would run one iteration or far too many.
inline int Iterations(int fallback) {
  if (const char* text = std::getenv("SORVANEL_BENCH_ITERATIONS")) {
    const int n = std::atoi(text);
    if (n > 0) return n;
  }
  return fallback;
}

// Sends what std::cout receives nowhere while it lives (the context report
// and the OpenGL error lines would interleave with the benchmark's table).
class QuietCout {
 public:
  QuietCout() : saved_(std::cout.rdbuf(&null_)) {}
  ~QuietCout() { std::cout.rdbuf(saved_); }
  QuietCout(const QuietCout&) = delete;
  QuietCout& operator=(const QuietCout&) = delete;

 private:
  struct NullBuf : std::streambuf {
    int overflow(int c) override { return traits_type::not_eof(c); }
  } null_;
  std::streambuf* saved_;
};

// A host that has run ABOUT, GLOBAL_SETUP (so the effect's context exists),
// PARAMS_SETUP and UPDATE_PARAMS_UI.
inline std::unique_ptr<host::Host> StartedHost() {
  host::HostOptions options;
  options.warningsToStderr = true;
  options.pluginCoutToStderr = true;
  auto h = std::make_unique<host::Host>(&EntryPointFunc, options);
  QuietCout quiet;
  if (const PF_Err err = h->Start())
    throw std::runtime_error("host start-up failed: " + std::to_string(err));
  return h;
}

// The default settings with the level table for a width x height output, read
// from the host's parameters the way a render checks them out.
inline RenderSettings DefaultSettings(host::Host& h, A_long width, A_long height) {
  h.Layer().width = width;
  h.Layer().height = height;
  PF_InData& in = h.InData();
  in.width = width;
  in.height = height;
  std::vector<PF_ParamDef> defs = h.CurrentDefs();
  RenderSettings settings;
  const PF_Err err = ReadRenderSettings(settings, &in, defs.data());
  PF_LayerDef output{};
  output.width = width;
  output.height = height;
  if (!err) BuildBlurLevels(settings, output);
  if (err) throw std::runtime_error("reading the render settings failed: " + std::to_string(err));
  return settings;
}

// Bytes of the GPU targets a render of `settings` keeps (every level, the
// main target, the two output-sized targets) plus the frame's source
// texture: all RGBA 32-bit float.
inline double TargetBytes(const RenderSettings& settings, A_long outputWidth, A_long outputHeight,
                          A_long sourceWidth, A_long sourceHeight) {
  constexpr double kTexel = 16;
  double bytes = 0;
  for (A_long i = 0; i < settings.levelCount; ++i) {
    const BlurLevel& level = settings.levels.at(size_t(i));
    bytes += double(level.width) * level.height * kTexel;
  }
  const BlurLevel& level0 = settings.levels.at(0);
  bytes += double(level0.width) * level0.height * kTexel;  // main
  bytes += 2.0 * outputWidth * outputHeight * kTexel;      // the two fixed targets
  bytes += double(sourceWidth) * sourceHeight * kTexel;    // source texture
  return bytes;
}

// A line of /proc/self/status in bytes ("VmRSS", "VmHWM"); -1 when absent.
inline double StatusBytes(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) {
      std::istringstream rest(line.substr(prefix.size()));
      double kb = 0;
      rest >> kb;
      return kb * 1024.0;
    }
  }
  return -1;
}

// Starts a new peak-RSS window (VmHWM := VmRSS); false where the kernel refuses.
inline bool ResetPeakRss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return bool(clear);
}

inline double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace sorvanel::bench
