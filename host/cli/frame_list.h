#pragma once

// File names with a frame-number field and lists of frames, written as
// compositors write them: what -i, -o, --mask and --frames take.

#include <cstddef>
#include <string>
#include <vector>

#include "error.h"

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
host::Result<FramePattern> ParseFramePattern(const std::string& name);

// Frames as --frames lists them: comma-separated items, each a frame (7), a
// range (1-10, 10-1 backwards, -5--1), a range with a step (1-10x3: 1 4 7 10)
// or its complement (1-10y3: 2 3 5 6 8 9). In order; the list, or the reason
// it is refused (a frame listed twice, more than kMaxFrames, a bad item).
constexpr size_t kMaxFrames = 1000000;
host::Result<std::vector<int>> ParseFrameList(const std::string& text);

// Frames written back as a --frames list, runs joined: "3-5,9".
std::string FrameListText(const std::vector<int>& frames);

}  // namespace sorvanel::cli
