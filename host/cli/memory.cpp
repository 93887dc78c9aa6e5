// effect-host's heap policy (memory.h). A 1920 x 1080 float frame is 33 MB,
// above glibc's largest mmap threshold (32 MiB), so by default every world,
// staging buffer, handle and llvmpipe texture of that size is a mapping of
// its own: zero-filled a 4 KiB page fault at a time when first touched and
// unmapped when freed, about 170 MB of faults in every frame of a sequence
// and the targets' 246 MiB more in the first. Kept on the heap they are
// faulted in once and reused; backed by 2 MiB pages the first touch costs a
// fault per 2 MiB and the passes' texture reads miss the TLB less.
// glibc's own switch for that (the glibc.malloc.hugetlb tunable) is read
// only from the environment at exec: setting it would mean running the
// program twice, and loading its libraries is a third of a second.

#include "memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#define SORVANEL_SANITIZED_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SORVANEL_SANITIZED_HEAP 1
#endif
#endif

namespace sorvanel::cli {

namespace {

bool policySet = false;

constexpr uintptr_t kHugePage = uintptr_t(2) << 20;
constexpr size_t kStartRoom = size_t(256) << 20;

// Takes `bytes` from the heap and gives them back untouched, the range
// marked for huge pages: the heap has grown by them once, the blocks of the
// frames are then cut from it, and their first touch gets huge pages.
// Where the system has no transparent huge pages madvise fails and the
// range keeps 4 KiB pages.
void Reserve(size_t bytes) {
  void* volatile block = std::malloc(bytes);
  if (!block) return;  // the frame's own allocations will say so
  const uintptr_t start = (uintptr_t(block) + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t end = (uintptr_t(block) + bytes) & ~(kHugePage - 1);
  if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
  std::free(block);
}

}  // namespace

void KeepLargeBlocksOnTheHeap() {
#ifndef SORVANEL_SANITIZED_HEAP
  // Every block from the heap, none mapped alone; the heap never shrinks by
  // itself (FrameHeap gives memory back when frames get smaller); and one
  // heap for every thread, so that the input worlds the reader thread makes
  // and the output worlds the writer thread frees come from the reserved,
  // huge-page-backed room as well.
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, -1);
  mallopt(M_ARENA_MAX, 1);
  policySet = true;
  // The start's own blocks (the driver's compiler among them) and the first
  // frame's read come from huge pages too.
  Reserve(kStartRoom);
#endif
}

size_t FrameHeap::BytesFor(long long width, long long height) {
  // 16 float frames: the nine targets and the source texture come to about
  // 7.8 output frames, the staging buffer and the handle to 2, and the
  // worlds in flight (the next input, this one, its output, the last output
  // being written) to 4 at most.
  constexpr size_t kFloatPixel = 16, kFramesLive = 16;
  return size_t(std::max(width, 0LL)) * size_t(std::max(height, 0LL)) * kFloatPixel * kFramesLive;
}

void FrameHeap::Frame(long long width, long long height) {
  if (!policySet) return;
  const size_t need = BytesFor(width, height);
  // The frames before this one were already small: the large frames' blocks
  // (the effect's old targets too) are free now.
  if (shrinkPending_ && need < kept_ / 2) {
    malloc_trim(0);
    kept_ = 0;
  }
  shrinkPending_ = false;
  if (need > kept_) {
    Reserve(need);
    kept_ = need;
  } else if (need < kept_ / 2) {
    shrinkPending_ = true;
  }
}

}  // namespace sorvanel::cli
