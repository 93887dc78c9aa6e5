// The heap a run of frames keeps (memory.h): the room of the largest frame
// so far, given back only once frames have been much smaller for a whole
// frame (by then the effect has dropped the large targets), and taken again
// when a large frame comes back.

#include <gtest/gtest.h>

#include "memory.h"

namespace {

using sorvanel::cli::FrameHeap;

TEST(FrameHeap, KeepsTheLargestRoomUntilSmallerFramesHaveRendered) {
  sorvanel::cli::KeepLargeBlocksOnTheHeap();
  FrameHeap probe;
  probe.Frame(1, 1);
  if (probe.Kept() == 0) GTEST_SKIP() << "no heap policy here (the sanitizers' allocator)";

  const struct {
    int width, height;  // the frame about to render
    int keptW, keptH;   // the room kept for it, as a frame's size
  } steps[] = {
      {400, 300, 400, 300},  // the first frame
      {100, 100, 400, 300},  // smaller: the large targets are still live
      {100, 100, 100, 100},  // the smaller frame has rendered: given back
      {100, 100, 100, 100},  // and the room stays
      {400, 300, 400, 300},  // large again
      {300, 300, 400, 300},  // not much smaller: kept
      {300, 300, 400, 300},  // still kept
      {100, 100, 400, 300},  // much smaller, not yet rendered
      {400, 300, 400, 300},  // large again before anything was given back
      {400, 300, 400, 300},  // nothing was
  };
  FrameHeap heap;
  int k = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE("step " + std::to_string(++k));
    heap.Frame(s.width, s.height);
    EXPECT_EQ(heap.Kept(), FrameHeap::BytesFor(s.keptW, s.keptH));
  }
}

}  // namespace
