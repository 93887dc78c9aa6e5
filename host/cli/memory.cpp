// effect-host's heap policy (memory.h): large blocks stay on one heap, and
// a frame's heap is faulted in ahead of its render on the shared pool.

#include "memory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "iterate.h"
#include "threads.h"

#if defined(__SANITIZE_ADDRESS__)
#define SORVANEL_SANITIZED_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SORVANEL_SANITIZED_HEAP 1
#endif
#endif

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14
#endif

namespace sorvanel::cli {

namespace {

bool policySet = false;

// Faults in [begin, end) for writing, then writes a byte of every page: on
// virtual machines a page the kernel has put in place can still cost a slow
// first write from user space (BM_FirstWrite in bench/sequence_bench.cpp),
// which would otherwise fall on the render's first zero-fill of its targets.
void FaultIn(char* begin, char* end, size_t page) {
  if (begin >= end) return;
  ::madvise(begin, size_t(end - begin), MADV_POPULATE_WRITE);
  for (volatile char* p = begin; p < end; p += page) *p = 0;
}

// Takes `bytes` from the heap, faults them in on the shared pool's threads
// and gives them back: the frame's blocks are then cut from memory already
// present. The first frame's (the targets' 246 MiB among them, zero-filled by
// llvmpipe on one thread) is faulted in while the plug-in is set up.
void Reserve(size_t bytes) {
  char* const block = static_cast<char*>(std::malloc(bytes));
  if (!block) return;  // the frame's own allocations will say so
  const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  char* const begin = reinterpret_cast<char*>((uintptr_t(block) + page - 1) & ~(page - 1));
  char* const end = block + bytes;
  host::ThreadPool& pool = host::ThreadPool::Shared();
  // A part per 32 MiB at least: small frames are not worth a thread.
  const unsigned parts = std::max(1u, std::min(pool.size(), unsigned(bytes >> 25)));
  const size_t part = ((size_t(end - begin) / parts) + page - 1) & ~(page - 1);
  pool.Run(int(parts), [&](int k) {
    char* const from = std::min(begin + size_t(k) * part, end);
    FaultIn(from, std::min(from + part, end), page);
  });
  std::free(block);
}

// Blocks taken to give their memory back: small enough that releasing one
// holds the process's memory map only briefly (a render that maps memory
// meanwhile waits for it: give_back_ms in BM_LargeThenSmall), and that a stop
// is soon seen.
constexpr size_t kLargestGiveBack = size_t(32) << 20, kSmallestGiveBack = size_t(1) << 20;

// Hands about `bytes` of the heap's free memory back to the system. malloc_trim
// would release it under the heap's lock, and every thread that allocates
// (the render's own) would wait for the whole of it: seconds after a frame of
// several GiB. Here the free memory is taken in large blocks, their pages
// released with no lock held, and the blocks returned to the heap, where
// they stay for later frames without occupying memory.
void GiveBack(size_t bytes, const std::atomic<bool>& stop) {
  const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  std::vector<void*> taken;
  size_t size = kLargestGiveBack;
  while (bytes >= kSmallestGiveBack && size >= kSmallestGiveBack &&
         !stop.load(std::memory_order_relaxed)) {
    if (size > bytes) {
      size /= 2;
      continue;
    }
    char* const block = static_cast<char*>(std::malloc(size));
    if (!block) {
      size /= 2;
      continue;
    }
    taken.push_back(block);
    bytes -= size;
    const uintptr_t begin = (uintptr_t(block) + page - 1) & ~(page - 1);
    const uintptr_t end = (uintptr_t(block) + size) & ~(page - 1);
    if (begin < end) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
  }
  for (void* block : taken) std::free(block);
}

}  // namespace

// A 1920 x 1080 float frame is 33 MB, above glibc's largest mmap threshold
// (32 MiB), so by default every world, staging buffer, handle and llvmpipe
// texture of that size is a mapping of its own, faulted in a 4 KiB page at a
// time when first touched and unmapped when freed: 20,000 to 30,000 faults
// in every frame of a sequence. Kept on the heap they are faulted in once.
//
// Not used: transparent huge pages. A virtual machine that hands free memory
// back to its host must back a 2 MiB page anew, and faulting huge pages in
// there is slow and uneven where 4 KiB pages on a few threads are steady
// (prepare_ms in BM_FirstWrite); frames after the first reuse their memory,
// so huge pages would not make them faster.
void KeepLargeBlocksOnTheHeap() {
#ifndef SORVANEL_SANITIZED_HEAP
  // Every block from the heap, none mapped alone; the heap never shrinks by
  // itself (FrameHeap gives memory back when frames get smaller); and one
  // heap for every thread, so that the input worlds the reader thread makes
  // and the output worlds the writer thread frees are reused as well.
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, -1);
  mallopt(M_ARENA_MAX, 1);
  policySet = true;
#endif
}

size_t FrameHeap::BytesFor(long long width, long long height) {
  // 12 float frames: the nine targets and the source texture come to about
  // 7.8 output frames, the staging buffer (later the handle), the output
  // world and the next input to 3.
  constexpr size_t kFloatPixel = 16, kFrames = 12;
  return size_t(std::max(width, 0LL)) * size_t(std::max(height, 0LL)) * kFloatPixel * kFrames;
}

FrameHeap::~FrameHeap() {
  stop_ = true;
  Settle();
}

void FrameHeap::Settle() {
  if (givingBack_.joinable()) givingBack_.join();
}

void FrameHeap::Prepare(long long width, long long height) {
  if (!policySet) return;
  const size_t need = BytesFor(width, height);
  if (need <= kept_) return;
  Settle();  // what is being given back would otherwise be faulted in again
  Reserve(need);
  kept_ = need;
}

void FrameHeap::FitToFrame(long long width, long long height) {
  if (!policySet) return;
  const size_t need = BytesFor(width, height);
  // The frames before this one were already small: the large frames' blocks
  // (the effect's old targets too) are free now, and the small frames' own
  // are in use or were faulted in by their first render.
  if (shrinkPending_ && need < kept_ / 2) {
    Settle();
    shrinkPending_ = false;
    // Without a thread the memory stays with the heap, still of use to later frames.
    host::Result<std::thread> started =
        host::StartThread([this, bytes = kept_ - need] { GiveBack(bytes, stop_); });
    if (!started) return;
    givingBack_ = std::move(*started);
    kept_ = need;
    return;
  }
  shrinkPending_ = need < kept_ / 2;
  Prepare(width, height);
}

}  // namespace sorvanel::cli
