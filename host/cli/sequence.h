#pragma once

// The render of effect-host render: one frame, or a list of frames through
// one host. Frames render one after another on the calling thread; the next
// frame's files are read and the last frame's output is written on two
// worker threads meanwhile.

#include <functional>
#include <ostream>
#include <string>

#include "cli.h"

namespace sorvanel::cli {

// While one lives, SIGINT, SIGTERM and SIGHUP only raise a flag (the render loop
// looks at it between steps, so no file is left half-written); signals the
// process was told to ignore stay ignored. The previous handlers come back
// when it goes, unless IgnoreAfterwards was called.
class InterruptWatch {
 public:
  InterruptWatch();
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  // The first signal received while a watch lived, else 0.
  static int Signal();
  // The run's frames are settled: nothing is left that stopping at once
  // would abandon. From here a signal is only noted (for a report not yet
  // made), so the exit code the run reports is the one the process returns.
  static void WorkDone();
  // For the program itself: once a watch goes, the signals it watched stay
  // ignored until the process ends rather than getting their previous
  // handlers back, so that the exit (the driver's threads are joined) cannot
  // turn the reported outcome into a death by signal.
  static void IgnoreAfterwards();
  // "SIGINT", "SIGTERM", "SIGHUP".
  static const char* Name(int signal);
};

// One frame's end, as the render reports it.
struct FrameReport {
  enum class Status { kRendered, kSkipped, kFailed };
  int frame = 0;
  int index = 0;  // from 1, in the list's order
  Status status = Status::kRendered;
  std::string input, output;  // input is empty for the demo frame
  std::string error;          // kFailed: the reason, one line
  int width = 0, height = 0, originX = 0, originY = 0, depth = 0;
  int levels = 0;        // the effect's blur levels; -1 for another plug-in, which has none
  std::string renderer;  // GL_RENDERER of the plug-in's context; empty when it made none
  double readMs = 0, renderMs = 0, writeMs = 0;
  double doneMs = 0;  // since the run started, when the frame was settled
};

// Observers for tests and benchmarks; both run on the thread that renders.
struct RenderHooks {
  std::function<void(int frame)> afterRender;         // right after Host::RenderFrame
  std::function<void(const FrameReport&)> frameDone;  // in the list's order
};

// effect-host render with a parsed command line: one frame, or with
// --frames every frame of the list. Returns the exit code; errors are
// lines on standard error.
int RenderCommand(const Options& options, const RenderHooks& hooks = {});

// The renders of RenderCommand once the host's output streams are arranged;
// `out` takes the command's own output. Throws an Error for what ends the
// whole run (render.cpp calls it).
int RenderFrames(const Options& options, std::ostream& out, const RenderHooks& hooks);

// An error that ends a sequence before its frames (a device, an output, a
// size that cannot work): with --json the last line is still the summary,
// naming the error. The error line itself is the caller's.
void ReportRunRefused(const Options& options, std::ostream& out, const std::string& error,
                      int code);

}  // namespace sorvanel::cli
