#pragma once

// The frame RenderFrame is rendering, as the host's services see it while
// smart render runs: what the check-outs hand out, and where the time goes.

#include <chrono>
#include <set>

#include "host.h"

namespace sorvanel::host {

using Clock = std::chrono::steady_clock;
inline double Ms(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

struct Frame {
  PF_EffectWorld* input = nullptr;  // what checkout_layer_pixels gives for the input
  World output;
  std::multiset<A_long> pixelCheckouts;
  RenderTimings* timings = nullptr;
  PF_Handle readBackHandle = nullptr;
  Clock::time_point readBackStart{};
};

// Time spent in a host service during a frame, added to one of its timings.
// No frame: nothing is timed.
struct Timed {
  Frame* frame;
  double RenderTimings::*field;
  Clock::time_point start = Clock::now();
  ~Timed() {
    if (frame && frame->timings) frame->timings->*field += Ms(start, Clock::now());
  }
};

}  // namespace sorvanel::host
