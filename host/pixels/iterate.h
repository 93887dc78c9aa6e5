#pragma once

// What the host's iterate suites and its Handle Suite run on.
//
// Iterate runs a pixel function over every pixel of a world (or of an area
// of it), handing it the source pixel and the destination pixel at the same
// (x, y). Rows are dealt out in chunks to a small pool of threads, so the
// function runs for different pixels at once. The first non-zero result
// stops the work (rows already started finish their current pixel only) and
// is returned; a raised cancel flag makes it return PF_Interrupt_CANCEL.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "ae_suites.h"

namespace sorvanel::host {

// A fixed set of worker threads shared by every caller: jobs of callers on
// different threads run at the same time, the workers taking their parts
// from each job in turn, so a frame's read and another's write do not wait
// for each other.
class ThreadPool {
 public:
  // 0 threads: as many as the machine has cores, at most 8. Fewer when the
  // system refuses some (see size()).
  explicit ThreadPool(unsigned threads = 0);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  unsigned size() const { return unsigned(workers_.size()) + 1; }  // the caller takes part
  // Calls task(i) for every i in [0, count), spread over the workers and the
  // calling thread; returns when all calls are done. With one thread, the
  // calls are made in order of i. A task's own Run on the same pool runs on
  // its thread.
  void Run(int count, const std::function<void(int)>& task);

  // The pool the iterate suites and the world operations use.
  static ThreadPool& Shared();
  // The shared pool's size, as the constructor takes it; only before its first use.
  static void SizeShared(unsigned threads);

 private:
  struct Job;
  void Work();
  Job* NextJob();  // under mutex_: a job with parts left, in turn; null if none

  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::vector<Job*> jobs_;  // the callers' jobs still running
  std::size_t turn_ = 0;
  bool stop_ = false;
};

// Calls rows(y0, y1) over chunks of [top, bottom) on the shared pool when
// the area (rows x width pixels) is large enough to pay for the threads,
// else rows(top, bottom) on the calling thread. Chunks must be independent.
void ForRowChunks(A_long top, A_long bottom, A_long width,
                  const std::function<void(A_long, A_long)>& rows);

struct IterateOptions {
  ThreadPool* pool = nullptr;                 // null: ThreadPool::Shared()
  const std::atomic<bool>* cancel = nullptr;  // raised: stop, PF_Interrupt_CANCEL
  int rows_per_chunk = 16;
};

// Calls fn(refcon, x, y, src pixel, dst pixel) for every (x, y) of `area`
// (null: the whole source), clipped to both worlds. 516 for a null source,
// destination or function, or a world made by NewWorld in another depth
// than the function's.
PF_Err Iterate8(PF_EffectWorld* src, const PF_Rect* area, void* refcon, PF_IteratePixel8Func fn,
                PF_EffectWorld* dst, const IterateOptions& options = {});
PF_Err Iterate16(PF_EffectWorld* src, const PF_Rect* area, void* refcon, PF_IteratePixel16Func fn,
                 PF_EffectWorld* dst, const IterateOptions& options = {});
PF_Err IterateFloat(PF_EffectWorld* src, const PF_Rect* area, void* refcon,
                    PF_IteratePixelFloatFunc fn, PF_EffectWorld* dst,
                    const IterateOptions& options = {});

// Host memory handles. A PF_Handle points at the block's pointer, as the
// host interface has it. Thread-safe.
class HandleTable {
 public:
  HandleTable() = default;
  ~HandleTable();  // frees what is still live
  HandleTable(const HandleTable&) = delete;
  HandleTable& operator=(const HandleTable&) = delete;

  // A zero-filled block of `size` bytes; null when memory runs out or a
  // failure was injected.
  PF_Handle New(A_u_longlong size);
  // The block's memory; null for a handle this table does not hold.
  void* Lock(PF_Handle handle);
  void Unlock(PF_Handle handle);
  void Dispose(PF_Handle handle);  // null is ignored
  A_u_longlong Size(PF_Handle handle) const;
  bool Holds(PF_Handle handle) const;

  // The next `count` calls of New return null.
  void FailNextNew(int count = 1);
  int LiveCount() const;
  int LockCount(PF_Handle handle) const;  // locks not yet unlocked
  // Calls on handles this table does not hold (unlocks without a lock included).
  int Misuses() const;

 private:
  struct Block {
    void* data = nullptr;  // must stay first: the handle points here
    A_u_longlong size = 0;
    int locks = 0;
  };
  Block* Find(PF_Handle handle) const;

  mutable std::mutex mutex_;
  std::map<void*, Block*> blocks_;  // keyed by the handle
  int fail_next_ = 0;
  int misuses_ = 0;
};

}  // namespace sorvanel::host
