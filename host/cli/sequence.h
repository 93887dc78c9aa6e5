#pragma once

// Frame sequences for effect-host render: file names with a frame-number
// field and lists of frames, written as compositors write them, and the
// render of a list of frames through one host. Frames render one after
// another on the calling thread; the next frame's files are read and the
// last frame's output is written on two worker threads meanwhile.

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "cli.h"

namespace sorvanel::cli {

// A file name with at most one frame-number field: a run of # or of @ (one
// digit each, zero padded: #### is 0042, @ the number as it is), %0Nd or %d.
// A lone # is refused: oiiotool reads it as four digits, other tools as one.
struct FramePattern {
  std::string head, tail;  // the name around the field
  int digits = 0;          // the field's least width
  bool hasField = false;

  // The name for `frame`, formatted as printf's %0*d; the name itself without a field.
  std::string Path(int frame) const;
};

// The pattern of `name`, or the reason it is refused.
std::variant<FramePattern, std::string> ParseFramePattern(const std::string& name);

// Frames as --frames lists them: comma-separated items, each a frame (7), a
// range (1-10, 10-1 backwards, -5--1), a range with a step (1-10x3: 1 4 7 10)
// or its complement (1-10y3: 2 3 5 6 8 9). In order; the list, or the reason
// it is refused (a frame listed twice, more than kMaxFrames, a bad item).
constexpr size_t kMaxFrames = 1000000;
std::variant<std::vector<int>, std::string> ParseFrameList(const std::string& text);

// Frames written back as a --frames list, runs joined: "3-5,9".
std::string FrameListText(const std::vector<int>& frames);

// While one lives, SIGINT and SIGTERM only raise a flag (the render loop
// looks at it between steps, so no file is left half-written); signals the
// process was told to ignore stay ignored. The previous handlers come back
// when it goes.
class InterruptWatch {
 public:
  InterruptWatch();
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  // The last signal received while a watch lived, else 0.
  static int Signal();
  // "SIGINT", "SIGTERM".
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
  int levels = 0;  // the effect's blur levels; -1 for another plug-in, which has none
  double readMs = 0, renderMs = 0, writeMs = 0;
  double doneMs = 0;  // since the run started, when the frame was settled
};

// Observers for tests and benchmarks; both run on the thread that renders.
struct RenderHooks {
  std::function<void(int frame)> afterRender;         // right after Host::RenderFrame
  std::function<void(const FrameReport&)> frameDone;  // in the list's order
};

// effect-host render with a parsed command line: one frame as before, or
// with --frames every frame of the list. Returns the exit code; errors are
// lines on standard error.
int RenderCommand(const Options& options, const RenderHooks& hooks = {});

// The renders of RenderCommand once the host's output streams are arranged;
// `out` takes the command's own output. Throws Failure for what ends the
// whole run (render.cpp calls it).
int RenderFrames(const Options& options, std::ostream& out, const RenderHooks& hooks);

}  // namespace sorvanel::cli
