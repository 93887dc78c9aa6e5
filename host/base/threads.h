#pragma once

// Threads the system may refuse. A queue's process limit (ulimit -u) or
// address-space limit (ulimit -v) makes pthread_create fail with EAGAIN, and
// std::thread then throws. Work that a thread only speeds up goes on without
// it; what cannot wait says why in one line.

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "error.h"

namespace sorvanel::host {

// "cannot start a thread: Resource temporarily unavailable".
std::string ThreadRefusal(const std::system_error& error);

// Starts fn on a thread of its own, or says why the system refused one.
template <class Fn>
Result<std::thread> StartThread(Fn&& fn) {
  try {
    return std::thread(std::forward<Fn>(fn));
  } catch (const std::system_error& e) {
    return Refusal{ThreadRefusal(e)};
  }
}

// Whether `count` more threads can live at once now: they are started,
// held until the last one is, and joined.
Result<> CanHoldThreads(unsigned count);
// How many more threads, up to `most`, can live at once now.
unsigned HoldableThreads(unsigned most);

// A thread that runs tasks one after another, in the order given, for as
// long as it lives. Started once, ahead of the work, so a run does not ask
// the system for a thread per frame; when the system refuses it, each task
// runs on the caller's thread inside Submit instead: slower, never stuck.
class Worker {
 public:
  Worker();
  ~Worker();  // runs what is queued, then joins
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Why there is no thread; empty when there is one.
  const std::string& refusal() const { return refusal_; }

  template <class Fn>
  std::future<std::invoke_result_t<Fn>> Submit(Fn fn) {
    using R = std::invoke_result_t<Fn>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    std::future<R> done = task->get_future();
    if (!thread_.joinable()) {
      (*task)();
      return done;
    }
    {
      std::lock_guard lock(mutex_);
      tasks_.emplace_back([task] { (*task)(); });
    }
    wake_.notify_one();
    return done;
  }

 private:
  void Work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stop_ = false;
  std::string refusal_;
  std::thread thread_;  // last: started once the rest is in place
};

}  // namespace sorvanel::host
