// The hooks of win32_gl_testing.h that reach into the tables: failure
// requests, the hidden create-context extension, live counts, EGL context
// creations, class names, the event log, share groups, the renderer and the
// made-up EGL device list. Each takes the tables' lock like the calls it
// observes, so tests may use them while other threads work.

#include <win32_gl_testing.h>

#include "state.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace sorvanel_platform::detail;

namespace sorvanel_platform {

// Queues a failure for the named call. ShouldFail counts `skip` down once per call and fails the
// call that finds it at zero, so skip 2 lets two calls through and fails the third. A negative
// skip is clamped to 0 and fails the very next call.
void FailNextCall(const std::string& function, int skip) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.failures.push_back(FailureRequest{function, std::max(skip, 0)});
}

// Drops every pending failure request, including ones still counting down.
void ClearFailures() {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.failures.clear();
}

// While set, the extensions string leaves out the create-context entries and wglGetProcAddress
// refuses wglCreateContextAttribsARB.
void HideCreateContextExtension(bool hide) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.hideCreateContext = hide;
}

// Counts the live records in each table, so a test can check that every create was matched by a
// destroy.
LiveCounts GetLiveCounts() {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  LiveCounts counts;
  counts.classes = static_cast<int>(state.classes.size());
  counts.windows = static_cast<int>(state.windows.size());
  counts.deviceContexts = static_cast<int>(state.deviceContexts.size());
  counts.contexts = static_cast<int>(state.contexts.size());
  return counts;
}

unsigned long long EglContextsCreated() {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.eglContextsCreated;
}

// The map holds classes by lower-case name, so the records are sorted by registration order to
// give names in the order they were registered, with their original case.
std::vector<std::string> RegisteredClassNames() {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  std::vector<const ClassRecord*> records;
  for (const auto& entry : state.classes) {
    records.push_back(&entry.second);
  }
  std::sort(records.begin(), records.end(),
            [](const auto* a, const auto* b) { return a->order < b->order; });
  std::vector<std::string> names;
  for (const auto* record : records) {
    names.push_back(record->name);
  }
  return names;
}

std::vector<std::string> EventLog() {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  // Returns a copy, so the caller can read it after the lock is released.
  return state.events;
}

void ClearEventLog() {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.events.clear();
}

// A handle that is unknown or already deleted gives false rather than an error.
bool ContextsShareObjects(HGLRC first, HGLRC second) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  auto a = state.contexts.find(ValueOf(first));
  auto b = state.contexts.find(ValueOf(second));
  return a != state.contexts.end() && b != state.contexts.end() &&
         a->second.shareGroup == b->second.shareGroup;
}

std::string RendererOf(HINSTANCE module) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  // A null module is looked up as the program's module; a module with no entry gives an empty
  // string.
  auto found = state.renderers.find(NormalInstance(module));
  return found == state.renderers.end() ? std::string() : found->second;
}

// Passing nullopt removes the list.
void FakeEglDevices(std::optional<std::vector<EglDevice>> devices) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.fakeDevices = std::move(devices);
}

}  // namespace sorvanel_platform
