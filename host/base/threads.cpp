#include "threads.h"

#include <vector>

namespace sorvanel::host {

std::string ThreadRefusal(const std::system_error& error) {
  // what() carries the library's prefix on some systems; the code's own text is the reason.
  return "cannot start a thread: " + error.code().message();
}

namespace {

// Starts up to `most` threads that wait until the last is started, then
// joins them: how many started, and why the next one did not.
std::pair<unsigned, std::string> HoldThreads(unsigned most) {
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  std::vector<std::thread> held;
  held.reserve(most);
  std::string refusal;
  for (unsigned k = 0; k < most; ++k) {
    Result<std::thread> started = StartThread([&] {
      std::unique_lock lock(mutex);
      released.wait(lock, [&] { return release; });
    });
    if (!started) {
      refusal = started.reason();
      break;
    }
    held.push_back(std::move(*started));
  }
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  released.notify_all();
  for (std::thread& thread : held) thread.join();
  return {unsigned(held.size()), refusal};
}

}  // namespace

Result<> CanHoldThreads(unsigned count) {
  auto [held, refusal] = HoldThreads(count);
  if (held < count) return Refusal{refusal};
  return {};
}

unsigned HoldableThreads(unsigned most) { return HoldThreads(most).first; }

Worker::Worker() {
  Result<std::thread> started = StartThread([this] { Work(); });
  if (started) thread_ = std::move(*started);
  else refusal_ = started.reason();
}

Worker::~Worker() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void Worker::Work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
    if (tasks_.empty()) return;  // stopped, and nothing is left to run
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
}

}  // namespace sorvanel::host
