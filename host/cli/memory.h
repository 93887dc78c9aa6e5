#pragma once

// How effect-host keeps its memory between frames: large blocks stay on one
// heap instead of being mapped and unmapped per frame, and the heap a frame
// needs is backed by transparent huge pages where the system offers them.

#include <cstddef>

namespace sorvanel::cli {

// Sets the process's heap policy; call once at the start of the program,
// before any thread is started. Does nothing under the sanitizers, whose
// allocator replaces malloc.
void KeepLargeBlocksOnTheHeap();

// The heap of a run of frames, told each frame's output size before it
// renders. The heap then holds the room such a frame needs, backed by huge
// pages, and keeps it between frames. Once frames have become much smaller
// than the room kept, the next call gives back what they do not use.
class FrameHeap {
 public:
  // Bytes a float frame of that size has live at once: the effect's targets
  // and source texture, the upload's staging buffer, the read-back's handle,
  // and the host's worlds of the frames in flight.
  static size_t BytesFor(long long width, long long height);

  void Frame(long long width, long long height);
  // The room kept for frames now (0 before the first, and always 0 when
  // KeepLargeBlocksOnTheHeap has not set the policy).
  size_t Kept() const { return kept_; }

 private:
  size_t kept_ = 0;
  bool shrinkPending_ = false;  // frames smaller than the room: give it back next time
};

}  // namespace sorvanel::cli
