/*
 * Runs work on a shared pool of threads, iterates pixels over it, and keeps a table of host memory
 * handles. ThreadPool::Run puts the caller's Job on jobs_. Workers pick jobs in rotation through
 * NextJob and claim one part index at a time from the job's atomic counter. The caller claims
 * parts too, then waits until busy falls to zero before taking the job off the list. ForRowChunks
 * and IterateImpl cut rows into parts on that pool, and IterateImpl keeps only the first error.
 * HandleTable maps each handle to a heap Block under one mutex, and counts misuses instead of
 * failing them.
 */
#include "iterate.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "threads.h"
#include "worlds.h"

namespace sorvanel::host {

// ------------------------------------------------------------------ thread pool

ThreadPool::ThreadPool(unsigned threads) {
  // 0 takes the core count, clamped to 1..8. The loop below starts at 1 because the caller is the
  // pool's last thread, so a count of 4 starts at most 3 workers.
  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  workers_.reserve(threads - 1);
  // The workers the system grants: Run shares the work among those there are,
  // down to the caller alone.
  for (unsigned i = 1; i < threads; ++i) {
    Result<std::thread> started = StartThread([this] { Work(); });
    // The first refused thread ends the loop and no later start is tried, so size() reports only
    // the workers actually held.
    if (!started) break;
    workers_.push_back(std::move(*started));
  }
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mutex_);
    // stop_ is set under the lock, so a worker between its predicate check and its wait cannot
    // miss the notify. Workers return as soon as they see stop_, even with jobs still listed.
    stop_ = true;
  }
  wake_.notify_all();
  for (auto& t : workers_) t.join();
}

namespace {
std::atomic<unsigned> sharedThreads{0};  // 0: one per core, at most 8
}  // namespace

void ThreadPool::SizeShared(unsigned threads) { sharedThreads.store(threads); }

ThreadPool& ThreadPool::Shared() {
  // This is built on the first call with whatever SizeShared stored before it, so a later
  // SizeShared has no effect.
  static ThreadPool pool(sharedThreads.load());
  return pool;
}

namespace {
// The pool whose task this thread is running, so a task that asks the same
// pool for more work runs it itself instead of waiting on its own job.
thread_local const ThreadPool* t_running = nullptr;

// Runs task(i) with t_running set to `pool`.
void RunPart(const ThreadPool* pool, const std::function<void(int)>& task, int i) {
  // The destructor puts the outer value back even when task throws, so a task that runs parts of
  // another pool leaves this thread's marker as it found it.
  struct Restore {
    const ThreadPool* outer;
    ~Restore() { t_running = outer; }
  } restore{std::exchange(t_running, pool)};
  task(i);
}
}  // namespace

// One caller's Run. Parts are claimed through `next` without the lock; the
// caller waits until no worker is inside one of them.
struct ThreadPool::Job {
  // This is held by reference: the caller's Run keeps the function alive until Leave has taken the
  // job off the list.
  const std::function<void(int)>& task;
  const int count;
  std::atomic<int> next{0};
  int busy = 0;  // workers running a part, under mutex_

  bool HasParts() const { return next.load(std::memory_order_relaxed) < count; }
};

ThreadPool::Job* ThreadPool::NextJob() {
  for (std::size_t i = 0; i < jobs_.size(); ++i) {
    // Starting at turn_ and moving turn_ past the chosen job rotates among jobs: with jobs A and B
    // and turn_ 0, A is picked and turn_ becomes 1, so the next worker picks B.
    Job* job = jobs_[(turn_ + i) % jobs_.size()];
    if (job->HasParts()) {
      turn_ = (turn_ + i + 1) % jobs_.size();
      return job;
    }
  }
  return nullptr;
}

void ThreadPool::Work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    Job* job = nullptr;
    // The predicate sets job as a side effect; job is non-null whenever the wait returns without
    // stop_.
    wake_.wait(lock, [&] { return stop_ || (job = NextJob()) != nullptr; });
    if (stop_) return;
    ++job->busy;
    lock.unlock();
    // One part at a time, then back to the turn: two callers' jobs share the
    // workers instead of the first taking them all.
    if (const int i = job->next.fetch_add(1); i < job->count) RunPart(this, job->task, i);
    lock.lock();
    // The caller's Leave waits on done_ for busy to reach 0. A fetch_add past count (another
    // thread took the last part) still reaches this decrement.
    if (--job->busy == 0 && !job->HasParts()) done_.notify_all();
  }
}

void ThreadPool::Run(int count, const std::function<void(int)>& task) {
  if (count <= 0) return;
  // Here the parts run inline in order of i: when there are no workers, when there is a single
  // part, or for a nested Run from one of this pool's tasks. t_running is left unchanged.
  if (workers_.empty() || count == 1 || t_running == this) {
    for (int i = 0; i < count; ++i) task(i);
    return;
  }
  Job job{task, count};
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(&job);
  }
  wake_.notify_all();
  // The job leaves the list only once no worker is inside it, also when one
  // of the caller's own parts throws.
  struct Leave {
    ThreadPool& pool;
    Job& job;
    ~Leave() {
      // Pushing next to count stops workers claiming more parts once the caller leaves, for
      // example after a part threw. Only the parts already inside are then waited for.
      job.next.store(job.count);
      std::unique_lock lock(pool.mutex_);
      pool.done_.wait(lock, [&] { return job.busy == 0; });
      pool.jobs_.erase(std::find(pool.jobs_.begin(), pool.jobs_.end(), &job));
    }
  } leave{*this, job};
  // The caller claims parts like a worker, so every part runs even if no worker wakes.
  for (int i; (i = job.next.fetch_add(1)) < count;) RunPart(this, task, i);
}

void ForRowChunks(A_long top, A_long bottom, A_long width,
                  const std::function<void(A_long, A_long)>& rows) {
  // 1 << 15 is 32768 pixels. An area of 100 rows of 300 (30000 pixels) runs on the caller alone.
  constexpr long long kMinPixels = 1 << 15;
  const A_long count = bottom - top;
  if (count <= 0) return;
  ThreadPool& pool = ThreadPool::Shared();
  if (count < 2 || (long long)count * width < kMinPixels || pool.size() < 2) {
    rows(top, bottom);
    return;
  }
  const A_long chunks = std::min<A_long>(count, A_long(pool.size()) * 4);
  // There are up to four chunks per thread. The part count is recomputed from per: 10 rows with
  // chunks 8 gives per 2, so only 5 parts run and no part starts past bottom.
  const A_long per = (count + chunks - 1) / chunks;
  pool.Run(int((count + per - 1) / per), [&](int c) {
    const A_long y0 = top + A_long(c) * per;
    rows(y0, std::min<A_long>(y0 + per, bottom));
  });
}

// ------------------------------------------------------------------ iterate

namespace {

template <class P, class Fn>
PF_Err IterateImpl(PF_PixelFormat format, PF_EffectWorld* src, const PF_Rect* area, void* refcon,
                   Fn fn, PF_EffectWorld* dst, const IterateOptions& options) {
  if (!src || !dst || !fn || !src->data || !dst->data) return PF_Err_BAD_CALLBACK_PARAM;
  for (const PF_EffectWorld* w : {src, dst}) {
    PF_PixelFormat f;
    // Only a world whose format can be read is compared; if GetPixelFormat fails, the world is let
    // through.
    if (GetPixelFormat(w, &f) == PF_Err_NONE && f != format) return PF_Err_BAD_CALLBACK_PARAM;
  }
  PF_Rect r = area ? *area : PF_Rect{0, 0, src->width, src->height};
  r.left = std::max<A_long>(r.left, 0);
  r.top = std::max<A_long>(r.top, 0);
  r.right = std::min({r.right, src->width, dst->width});
  // The area is clipped to both worlds so neither PixelAt row runs past its width. An empty or
  // inverted area returns PF_Err_NONE without calling fn.
  r.bottom = std::min({r.bottom, src->height, dst->height});
  if (r.right <= r.left || r.bottom <= r.top) return PF_Err_NONE;

  const int per_chunk = std::max(1, options.rows_per_chunk);
  const int rows = r.bottom - r.top;
  // Rows are rounded up to whole chunks: 100 rows at 16 per chunk gives 7 chunks, the last holding
  // 4 rows.
  const int chunks = (rows + per_chunk - 1) / per_chunk;
  std::atomic<PF_Err> result{PF_Err_NONE};
  auto record = [&](PF_Err err) {
    PF_Err none = PF_Err_NONE;
    // The exchange succeeds only from PF_Err_NONE, so the first error recorded wins and later ones
    // are dropped.
    result.compare_exchange_strong(none, err);
  };
  auto task = [&](int chunk) {
    const A_long y0 = r.top + chunk * per_chunk;
    const A_long y1 = std::min<A_long>(y0 + per_chunk, r.bottom);
    for (A_long y = y0; y < y1; ++y) {
      if (options.cancel && options.cancel->load(std::memory_order_relaxed)) {
        record(PF_Interrupt_CANCEL);
        return;
      }
      P* in = PixelAt<P>(*src, r.left, y);
      P* out = PixelAt<P>(*dst, r.left, y);
      for (A_long x = r.left; x < r.right; ++x, ++in, ++out) {
        // This is checked at each pixel, so chunks on other threads stop soon after any one
        // records an error.
        if (result.load(std::memory_order_relaxed) != PF_Err_NONE) return;
        if (const PF_Err err = fn(refcon, x, y, in, out)) {
          record(err);
          return;
        }
      }
    }
  };
  ThreadPool& pool = options.pool ? *options.pool : ThreadPool::Shared();
  pool.Run(chunks, task);
  return result.load();
}

}  // namespace

PF_Err Iterate8(PF_EffectWorld* src, const PF_Rect* area, void* refcon, PF_IteratePixel8Func fn,
                PF_EffectWorld* dst, const IterateOptions& options) {
  return IterateImpl<PF_Pixel>(PF_PixelFormat_ARGB32, src, area, refcon, fn, dst, options);
}
PF_Err Iterate16(PF_EffectWorld* src, const PF_Rect* area, void* refcon, PF_IteratePixel16Func fn,
                 PF_EffectWorld* dst, const IterateOptions& options) {
  return IterateImpl<PF_Pixel16>(PF_PixelFormat_ARGB64, src, area, refcon, fn, dst, options);
}
PF_Err IterateFloat(PF_EffectWorld* src, const PF_Rect* area, void* refcon,
                    PF_IteratePixelFloatFunc fn, PF_EffectWorld* dst,
                    const IterateOptions& options) {
  return IterateImpl<PF_PixelFloat>(PF_PixelFormat_ARGB128, src, area, refcon, fn, dst, options);
}

// ------------------------------------------------------------------ handles

HandleTable::~HandleTable() {
  // Every live block is freed here, whatever its lock count.
  for (auto& [key, block] : blocks_) {
    std::free(block->data);
    delete block;
  }
}

HandleTable::Block* HandleTable::Find(PF_Handle handle) const {
  const auto it = blocks_.find(static_cast<void*>(handle));
  return it == blocks_.end() ? nullptr : it->second;
}

PF_Handle HandleTable::New(A_u_longlong size) {
  std::lock_guard lock(mutex_);
  if (fail_next_ > 0) {
    --fail_next_;
    return nullptr;
  }
  // At least one byte is allocated, so New(0) still returns a distinct handle while Size reports
  // 0.
  void* data = std::calloc(std::max<A_u_longlong>(size, 1), 1);
  if (!data) return nullptr;
  auto* block = new Block{data, size, 0};
  // The handle is the address of block->data, the Block's first field. The Block lives on the
  // heap, so that address stays fixed while the map changes.
  auto handle = reinterpret_cast<PF_Handle>(&block->data);
  blocks_.emplace(static_cast<void*>(handle), block);
  return handle;
}

void* HandleTable::Lock(PF_Handle handle) {
  std::lock_guard lock(mutex_);
  Block* b = Find(handle);
  if (!b) {
    ++misuses_;
    return nullptr;
  }
  // Locks are only counted and the data never moves, so every Lock returns the same pointer.
  ++b->locks;
  return b->data;
}

void HandleTable::Unlock(PF_Handle handle) {
  std::lock_guard lock(mutex_);
  Block* b = Find(handle);
  if (!b || b->locks == 0) {
    ++misuses_;
    return;
  }
  --b->locks;
}

void HandleTable::Dispose(PF_Handle handle) {
  // A null handle returns before locking and is not counted as a misuse.
  if (!handle) return;
  std::lock_guard lock(mutex_);
  const auto it = blocks_.find(static_cast<void*>(handle));
  if (it == blocks_.end()) {
    ++misuses_;
    return;
  }
  std::free(it->second->data);
  delete it->second;
  blocks_.erase(it);
}

A_u_longlong HandleTable::Size(PF_Handle handle) const {
  std::lock_guard lock(mutex_);
  const Block* b = Find(handle);
  return b ? b->size : 0;
}

bool HandleTable::Holds(PF_Handle handle) const {
  std::lock_guard lock(mutex_);
  return Find(handle) != nullptr;
}

void HandleTable::FailNextNew(int count) {
  std::lock_guard lock(mutex_);
  // This replaces any remaining count rather than adding to it.
  fail_next_ = count;
}

int HandleTable::LiveCount() const {
  std::lock_guard lock(mutex_);
  return int(blocks_.size());
}

int HandleTable::LockCount(PF_Handle handle) const {
  std::lock_guard lock(mutex_);
  const Block* b = Find(handle);
  return b ? b->locks : 0;
}

int HandleTable::Misuses() const {
  std::lock_guard lock(mutex_);
  return misuses_;
}

}  // namespace sorvanel::host
