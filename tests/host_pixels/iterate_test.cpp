/*
 * Tests the per-pixel iterators (Iterate8, Iterate16, IterateFloat), the ThreadPool they and
 * ForRowChunks run on, and HandleTable. Each iterator call gets a refcon struct and a callback
 * that records every visit in atomics, since chunks of rows run on several threads at once; the
 * test then checks the counts, the written pixels, stop codes and the host cancel flag. The
 * ThreadPool tests call Run from several threads at once, from inside parts and with a part that
 * throws. The handle tests check the live, lock and misuse counts and injected allocation
 * failures.
 */
#include "iterate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "worlds.h"

namespace sorvanel::host {
namespace {

// Counts calls per pixel and writes a pixel made of (x, y) and the input.
struct Visit {
  // Used to index `calls` as y * width + x, so it must equal the world's width.
  A_long width = 0;
  // One counter per pixel, atomic because parts on different threads add to it at the same time.
  std::vector<std::atomic<int>>* calls = nullptr;
};

template <class P>
PF_Err Mark(void* refcon, A_long x, A_long y, P* in, P* out) {
  auto* v = static_cast<Visit*>(refcon);
  (*v->calls)[std::size_t(y) * v->width + x].fetch_add(1);
  out->alpha = in->alpha;
  // Red and green carry the pixel's own x and y, and blue is the input's blue plus one. Pixel (7,
  // 2) gets source blue 7 % 3 = 1, so output blue must be 2. This shows each output was written at
  // its coordinates from the matching input.
  out->red = decltype(out->red)(x);
  out->green = decltype(out->green)(y);
  out->blue = decltype(out->blue)(in->blue + 1);
  return PF_Err_NONE;
}

template <class P, class IterateFn>
void ExpectEveryPixelOnce(PF_PixelFormat format, IterateFn iterate) {
  // Neither size is a multiple of rows_per_chunk 5: the 53 rows end in a short chunk of 3, which
  // must still be covered.
  constexpr A_long w = 37, h = 53;
  World src(w, h, format, 20), dst(w, h, format, 4);
  for (A_long y = 0; y < h; ++y)
    for (A_long x = 0; x < w; ++x) src.template At<P>(x, y).blue = decltype(P::blue)(x % 3);
  std::vector<std::atomic<int>> calls(w * h);
  Visit visit{w, &calls};
  ThreadPool pool(4);
  IterateOptions options;
  options.pool = &pool;
  options.rows_per_chunk = 5;
  ASSERT_EQ(iterate(src.get(), nullptr, &visit, &Mark<P>, dst.get(), options), PF_Err_NONE);
  for (A_long y = 0; y < h; ++y)
    for (A_long x = 0; x < w; ++x) {
      // Exactly 1 catches both a skipped pixel and one visited twice by overlapping chunks.
      ASSERT_EQ(calls[y * w + x].load(), 1) << x << "," << y;
      const P& p = dst.template At<P>(x, y);
      ASSERT_EQ(p.red, decltype(P::red)(x));
      ASSERT_EQ(p.green, decltype(P::green)(y));
      ASSERT_EQ(p.blue, decltype(P::blue)(x % 3 + 1));
    }

  // An area: only its pixels, at their own coordinates.
  for (auto& c : calls) c = 0;
  // The checks below treat right and bottom as exclusive: x 3..8 and y 10..51, 6 × 42 = 252
  // pixels.
  const PF_Rect area{3, 10, 9, 52};
  ASSERT_EQ(iterate(src.get(), &area, &visit, &Mark<P>, dst.get(), options), PF_Err_NONE);
  for (A_long y = 0; y < h; ++y)
    for (A_long x = 0; x < w; ++x) {
      const bool in = x >= 3 && x < 9 && y >= 10 && y < 52;
      ASSERT_EQ(calls[y * w + x].load(), in ? 1 : 0) << x << "," << y;
    }
}

TEST(Iterate, EveryPixelOnceInEachDepth) {
  ExpectEveryPixelOnce<PF_Pixel>(PF_PixelFormat_ARGB32, &Iterate8);
  ExpectEveryPixelOnce<PF_Pixel16>(PF_PixelFormat_ARGB64, &Iterate16);
  ExpectEveryPixelOnce<PF_PixelFloat>(PF_PixelFormat_ARGB128, &IterateFloat);
}

TEST(Iterate, RunsOnSeveralThreadsAtOnce) {
  World w(8, 64, PF_PixelFormat_ARGB32);
  struct Seen {
    std::mutex mutex;
    std::set<std::thread::id> ids;
  } seen;
  // The first pixel waits (at most 10 s) until some other thread has joined in.
  auto fn = [](void* refcon, A_long, A_long, PF_Pixel*, PF_Pixel*) -> PF_Err {
    auto* s = static_cast<Seen*>(refcon);
    {
      std::lock_guard lock(s->mutex);
      s->ids.insert(std::this_thread::get_id());
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      {
        std::lock_guard lock(s->mutex);
        if (s->ids.size() > 1) return PF_Err_NONE;
      }
      if (std::chrono::steady_clock::now() > until) return PF_Err_NONE;
      std::this_thread::yield();
    }
  };
  ThreadPool pool(3);
  IterateOptions options;
  options.pool = &pool;
  // One row per chunk gives 64 chunks, enough for each of the 3 threads to take some.
  options.rows_per_chunk = 1;
  ASSERT_EQ(Iterate8(w.get(), nullptr, &seen, fn, w.get(), options), PF_Err_NONE);
  EXPECT_GT(seen.ids.size(), 1u);
}

struct StopAt {
  A_long x, y;
  PF_Err code;
  // Atomic because StopFn runs on several pool threads in the second case.
  std::atomic<int> calls{0};
  std::atomic<bool>* cancel = nullptr;  // raised instead of returning code when set
};

PF_Err StopFn(void* refcon, A_long x, A_long y, PF_PixelFloat*, PF_PixelFloat*) {
  auto* s = static_cast<StopAt*>(refcon);
  s->calls.fetch_add(1);
  // With a cancel flag the callback raises it and returns no error, so the result must come from
  // the iterator's own check of the flag.
  if (x == s->x && y == s->y) {
    if (s->cancel) {
      s->cancel->store(true);
      return PF_Err_NONE;
    }
    return s->code;
  }
  return PF_Err_NONE;
}

TEST(Iterate, FirstNonZeroResultStopsAndIsReturned) {
  World w(10, 40, PF_PixelFormat_ARGB128);
  {
    ThreadPool one(1);  // one thread: the order is row by row, so the stop point is exact
    IterateOptions options;
    options.pool = &one;
    StopAt stop{5, 20, 7};
    EXPECT_EQ(IterateFloat(w.get(), nullptr, &stop, &StopFn, w.get(), options), 7);
    // Row by row on one thread: rows 0..19 give 200 calls, then x 0..5 of row 20 give 6 more,
    // including the stopping pixel: 206.
    EXPECT_EQ(stop.calls.load(), 20 * 10 + 6);
  }
  ThreadPool pool(4);
  IterateOptions options;
  options.pool = &pool;
  options.rows_per_chunk = 2;
  // With four threads other chunks may already be under way when (0, 0) stops, so only fewer than
  // all 400 calls is required.
  StopAt stop{0, 0, PF_Interrupt_CANCEL};
  EXPECT_EQ(IterateFloat(w.get(), nullptr, &stop, &StopFn, w.get(), options), PF_Interrupt_CANCEL);
  EXPECT_LT(stop.calls.load(), 400);
}

TEST(Iterate, HostCancelFlagReturnsCancel) {
  World w(10, 40, PF_PixelFormat_ARGB128);
  std::atomic<bool> cancel{false};
  ThreadPool one(1);
  IterateOptions options;
  options.pool = &one;
  options.cancel = &cancel;
  // (9, 3) is the last pixel of row 3, so rows 0..3 complete: 40 calls.
  StopAt stop{9, 3, PF_Err_NONE};
  stop.cancel = &cancel;
  EXPECT_EQ(IterateFloat(w.get(), nullptr, &stop, &StopFn, w.get(), options), PF_Interrupt_CANCEL);
  EXPECT_EQ(stop.calls.load(), 4 * 10);  // the row in progress finishes, no further row starts

  // The flag is still raised from the run above, so no row starts and no pixel is visited.
  StopAt none{-1, -1, PF_Err_NONE};
  EXPECT_EQ(IterateFloat(w.get(), nullptr, &none, &StopFn, w.get(), options), PF_Interrupt_CANCEL);
  EXPECT_EQ(none.calls.load(), 0);
}

TEST(Iterate, RefusesWorldsOfAnotherDepth) {
  World w8(2, 2, PF_PixelFormat_ARGB32), wf(2, 2, PF_PixelFormat_ARGB128);
  StopAt none{-1, -1, PF_Err_NONE};
  // A format of another depth, mixed depths and a null callback are all refused before any
  // callback runs.
  EXPECT_EQ(IterateFloat(w8.get(), nullptr, &none, &StopFn, w8.get()), PF_Err_BAD_CALLBACK_PARAM);
  EXPECT_EQ(IterateFloat(wf.get(), nullptr, &none, &StopFn, w8.get()), PF_Err_BAD_CALLBACK_PARAM);
  EXPECT_EQ(IterateFloat(wf.get(), nullptr, &none, nullptr, wf.get()), PF_Err_BAD_CALLBACK_PARAM);
  EXPECT_EQ(none.calls.load(), 0);
}

// ------------------------------------------------------------------ concurrent callers

// Parts of two jobs, each waiting (at most 10 s) until the other job has
// started a part: a job's part is still running when the other's starts, so
// both meet only if the two calls run at the same time.
struct Rendezvous {
  std::mutex mutex;
  std::condition_variable changed;
  int started[2] = {0, 0};
  bool met[2] = {false, false};
  // Once one wait times out, later parts skip the wait, so a serial pool costs one timeout, not
  // one per part.
  bool gave_up = false;  // a wait timed out: the rest do not wait again

  // The predicate also returns true when gave_up is set, so started is checked again before
  // recording a meeting.
  void Part(int job) {
    std::unique_lock lock(mutex);
    ++started[job];
    changed.notify_all();
    if (changed.wait_for(lock, std::chrono::seconds(10),
                         [&] { return gave_up || started[1 - job] > 0; }) &&
        started[1 - job] > 0)
      met[job] = true;
    else gave_up = true;
  }
};

TEST(ThreadPoolCallers, CallsFromTwoThreadsRunAtOnce) {
  ThreadPool pool(2);
  struct Case {
    const char* what;
    std::function<void(const std::function<void()>&)> call;  // runs the part a few times
  };
  const Case cases[] = {
      {"Run on a pool of two",
       [&](const std::function<void()>& part) { pool.Run(4, [&](int) { part(); }); }},
      // The shared pool, as the sequence's reader and writer threads use it
      // for their row conversions.
      {"ForRowChunks",
       [](const std::function<void()>& part) {
         ForRowChunks(0, 256, 1024, [&](A_long, A_long) { part(); });
       }},
  };
  for (const Case& c : cases) {
    Rendezvous r;
    // The two jobs run from two threads; if the pool ran their calls one after the other, the
    // first job's parts would never see the other start.
    std::thread other([&] { c.call([&] { r.Part(1); }); });
    c.call([&] { r.Part(0); });
    other.join();
    EXPECT_TRUE(r.met[0] && r.met[1]) << c.what;
  }
}

TEST(ThreadPoolCallers, EveryPartOnceWhateverTheCallers) {
  struct Case {
    unsigned threads;
    int callers, parts;
  };
  // The cases include a single-thread pool with three callers, fewer parts than threads, and far
  // more parts than threads.
  for (const Case c : {Case{1, 3, 50}, Case{2, 2, 1}, Case{3, 5, 7}, Case{8, 4, 500}}) {
    ThreadPool pool(c.threads);
    std::vector<std::vector<std::atomic<int>>> calls(c.callers);
    for (auto& v : calls) v = std::vector<std::atomic<int>>(std::size_t(c.parts));
    std::vector<std::thread> callers;
    for (int k = 0; k < c.callers; ++k)
      callers.emplace_back([&, k] {
        // 20 rounds per caller, so each part's counter must end at exactly 20.
        for (int round = 0; round < 20; ++round)
          pool.Run(c.parts, [&](int i) { calls[k][std::size_t(i)].fetch_add(1); });
      });
    for (auto& t : callers) t.join();
    for (int k = 0; k < c.callers; ++k)
      for (int i = 0; i < c.parts; ++i)
        ASSERT_EQ(calls[k][std::size_t(i)].load(), 20)
            << c.threads << " threads, caller " << k << ", part " << i;
  }
}

TEST(ThreadPoolCallers, PartsRunningTheirOwnRunFinish) {
  ThreadPool pool(3);
  std::atomic<int> inner{0};
  std::thread other(
      [&] { pool.Run(8, [&](int) { pool.Run(4, [&](int) { inner.fetch_add(1); }); }); });
  pool.Run(8, [&](int) { pool.Run(4, [&](int) { inner.fetch_add(1); }); });
  other.join();
  EXPECT_EQ(inner.load(), 2 * 8 * 4);
}

TEST(ThreadPoolCallers, ThrowingPartWaitsForTheWorkersAndLeavesThePoolUsable) {
  ThreadPool pool(4);
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> started{false}, thrown{false};
  std::atomic<int> after_throw{0};  // worker parts that ended after the caller threw
  const auto wait_for = [](const std::atomic<bool>& flag) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!flag && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  };
  // The caller's part throws once a worker is inside a part, which it holds
  // a while longer.
  EXPECT_THROW(pool.Run(64,
                        [&](int) {
                          // Parts are told apart by thread id; the caller's own thread runs parts
                          // too. Its part throws only after some worker is inside a part.
                          if (std::this_thread::get_id() == caller) {
                            wait_for(started);
                            thrown = true;
                            throw std::runtime_error("part");
                          }
                          started = true;
                          // Workers hold their part until the throw, then 20 ms more, so they end
                          // after the caller has thrown.
                          wait_for(thrown);
                          std::this_thread::sleep_for(std::chrono::milliseconds(20));
                          after_throw.fetch_add(1);
                        }),
               std::runtime_error);
  const int finished = after_throw.load();
  EXPECT_GT(finished, 0);
  // If Run had returned while workers still ran, the count would grow during this pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(after_throw.load(), finished);  // Run returned only after they were done
  std::atomic<int> calls{0};
  // After the throw all 64 parts of a new Run must still run.
  pool.Run(64, [&](int) { calls.fetch_add(1); });
  EXPECT_EQ(calls.load(), 64);
}

// ------------------------------------------------------------------ handles

TEST(Handles, LifecycleAndCounts) {
  HandleTable table;
  PF_Handle h = table.New(24);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(table.LiveCount(), 1);
  EXPECT_EQ(table.Size(h), 24u);
  auto* p = static_cast<unsigned char*>(table.Lock(h));
  ASSERT_NE(p, nullptr);
  // Lock returns the block pointer the handle points at.
  EXPECT_EQ(*h, p);  // a handle points at its block's pointer
  // New gives zero-filled memory.
  for (int i = 0; i < 24; ++i) EXPECT_EQ(p[i], 0);
  EXPECT_EQ(table.LockCount(h), 1);
  table.Unlock(h);
  EXPECT_EQ(table.LockCount(h), 0);
  table.Dispose(h);
  EXPECT_EQ(table.LiveCount(), 0);
  EXPECT_EQ(table.Misuses(), 0);

  // Using a disposed handle is counted as misuse and gives nothing.
  EXPECT_EQ(table.Lock(h), nullptr);
  table.Unlock(h);
  table.Dispose(h);
  EXPECT_EQ(table.Misuses(), 3);
  table.Dispose(nullptr);
  EXPECT_EQ(table.Misuses(), 3);
}

TEST(Handles, InjectedFailureGivesNullThenRecovers) {
  HandleTable table;
  // The next two New calls fail and leave nothing live; the third succeeds.
  table.FailNextNew(2);
  EXPECT_EQ(table.New(8), nullptr);
  EXPECT_EQ(table.New(8), nullptr);
  EXPECT_EQ(table.LiveCount(), 0);
  PF_Handle h = table.New(8);
  EXPECT_NE(h, nullptr);
  table.Dispose(h);
}

}  // namespace
}  // namespace sorvanel::host
