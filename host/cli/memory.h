#pragma once

// How effect-host keeps its memory between frames: large blocks stay on one
// heap rather than mapped per frame, and a frame's heap is faulted in early.

#include <atomic>
#include <cstddef>
#include <thread>

namespace sorvanel::cli {

// Sets the process's heap policy; call once at the start of the program,
// before any thread is started. Does nothing under the sanitizers, whose
// allocator replaces malloc.
void KeepLargeBlocksOnTheHeap();

// The heap of a run of frames. Prepare() makes the heap hold the memory a
// frame of that size needs, faulted in; FitToFrame(), called before each
// render, does so when a frame needs more than the heap holds, and gives back what
// frames no longer use once they have become much smaller, on a thread of
// its own while the frame renders. Nothing happens unless
// KeepLargeBlocksOnTheHeap set the policy. Not for concurrent calls.
class FrameHeap {
 public:
  FrameHeap() = default;
  ~FrameHeap();
  FrameHeap(const FrameHeap&) = delete;
  FrameHeap& operator=(const FrameHeap&) = delete;

  // Bytes a float frame of that size has live at once on the rendering
  // thread's side: the effect's targets and source texture, the upload's
  // staging buffer (the read-back's handle reuses it), the output world and
  // the next frame's input.
  static size_t BytesFor(long long width, long long height);

  void Prepare(long long width, long long height);
  void FitToFrame(long long width, long long height);
  // What the heap holds for frames now (0 before the first, and without the policy).
  size_t Kept() const { return kept_; }
  // Waits until memory being given back is back.
  void Settle();

 private:
  size_t kept_ = 0;
  std::thread givingBack_;
  std::atomic<bool> stop_{false};
  bool shrinkPending_ = false;  // frames smaller than what is kept: give it back next time
};

}  // namespace sorvanel::cli
