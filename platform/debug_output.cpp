// The debugger channel: OutputDebugStringA and the listener that stands in for
// an attached debugger. It has a lock of its own, apart from the tables, and
// calls the listener outside it, so a listener may itself send or detach. Like
// the tables it is never destroyed, for threads that end after static
// destruction.

#include <win32_gl.h>
#include <win32_gl_testing.h>

#include <mutex>
#include <utility>

namespace {

struct DebugChannel {
  std::mutex mutex;
  sorvanel_platform::DebugListener listener;
};

DebugChannel& GetChannel() {
  static DebugChannel* channel = new DebugChannel;
  return *channel;
}

}  // namespace

extern "C" {

void WINAPI OutputDebugStringA(LPCSTR text) {
  if (text == nullptr) {
    return;
  }
  DebugChannel& channel = GetChannel();
  sorvanel_platform::DebugListener listener;
  {
    std::lock_guard<std::mutex> lock(channel.mutex);
    listener = channel.listener;
  }
  if (listener) {
    listener(text);
  }
}

}  // extern "C"

namespace sorvanel_platform {

void SetDebugListener(DebugListener listener) {
  DebugChannel& channel = GetChannel();
  std::lock_guard<std::mutex> lock(channel.mutex);
  channel.listener = std::move(listener);
}

}  // namespace sorvanel_platform
