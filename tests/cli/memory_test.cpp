// The heap a run of frames keeps (memory.h): the room of the largest frame
// so far, given back only once frames have been much smaller for a whole
// frame (by then the effect has dropped the large targets), and taken again
// when a large frame comes back; what is given back leaves the process's
// memory, with the heap usable throughout.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "memory.h"

namespace {

using sorvanel::cli::FrameHeap;

double ResidentMiB() {
  std::ifstream statm("/proc/self/statm");
  long long size = 0, resident = 0;
  statm >> size >> resident;
  return double(resident) * double(::sysconf(_SC_PAGESIZE)) / double(1 << 20);
}

TEST(FrameHeap, KeepsTheLargestRoomUntilSmallerFramesHaveRendered) {
  sorvanel::cli::KeepLargeBlocksOnTheHeap();
  FrameHeap probe;
  probe.FitToFrame(1, 1);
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
    heap.FitToFrame(s.width, s.height);
    EXPECT_EQ(heap.Kept(), FrameHeap::BytesFor(s.keptW, s.keptH));
  }
}

TEST(FrameHeap, GivesALargeFramesMemoryBackToTheSystem) {
  sorvanel::cli::KeepLargeBlocksOnTheHeap();
  FrameHeap heap;
  heap.FitToFrame(1, 1);
  if (heap.Kept() == 0) GTEST_SKIP() << "no heap policy here (the sanitizers' allocator)";

  constexpr int kLarge = 1024;  // 192 MiB of room
  const double room = double(FrameHeap::BytesFor(kLarge, kLarge)) / double(1 << 20);
  const double before = ResidentMiB();
  heap.FitToFrame(kLarge, kLarge);
  const double large = ResidentMiB();
  EXPECT_GT(large - before, 0.75 * room) << "the large frame's room is faulted in";

  heap.FitToFrame(64, 64);
  heap.FitToFrame(64, 64);  // given back from here, while this frame would render
  // The heap serves the rendering thread meanwhile, and what it hands out is whole.
  for (int k = 0; k < 64; ++k) {
    const size_t bytes = size_t(1) << 22;
    auto* block = static_cast<unsigned char*>(std::malloc(bytes));
    ASSERT_NE(block, nullptr);
    std::memset(block, k, bytes);
    EXPECT_EQ(block[bytes - 1], k);
    std::free(block);
  }
  heap.Settle();
  EXPECT_LT(ResidentMiB() - before, 0.2 * room) << "resident: " << ResidentMiB() << " MiB";

  heap.FitToFrame(kLarge, kLarge);  // large again: faulted in again
  EXPECT_GT(ResidentMiB() - before, 0.75 * room);
}

}  // namespace
