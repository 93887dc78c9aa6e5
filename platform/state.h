#pragma once

// What the files of the platform layer share: the process-wide tables of window
// classes, windows, device contexts and contexts, the EGL display they live on,
// the thread's last error and current context, and the failure hooks the
// exported calls check first. Handle values come from one counter and are
// never reused within a process: glbinding keeps per-context state for the
// life of the process keyed by the context handle, so a new context that got
// an old value would be handed the dead context's state.
//
// A context's EGL context is made when it is first needed rather than when
// the context is made: EGL shares objects only between contexts created as
// partners, and the usual order (create, make current, wglShareLists) would
// otherwise create every shared context twice.

#include <win32_gl.h>
#include <win32_gl_testing.h>

#include <EGL/egl.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace sorvanel_platform::detail {

using HandleValue = std::uintptr_t;

// Win32 keeps a process's own classes per module: two modules may each
// register a class of one name. The name is kept in lower case.
using ClassKey = std::pair<HINSTANCE, std::string>;

struct ClassRecord {
  ATOM atom = 0;
  std::string name;
  HINSTANCE instance = nullptr;
  WNDCLASSEXA description{};
  int windows = 0;
  unsigned long long order = 0;
};

struct WindowRecord {
  ClassKey classKey;
  int width = 0;
  int height = 0;
  int pixelFormat = 0;
  EGLSurface surface = EGL_NO_SURFACE;
};

struct DeviceContextRecord {
  HandleValue window = 0;
};

struct ContextRecord {
  EGLContext egl = EGL_NO_CONTEXT;  // none until the context is first needed
  std::vector<EGLint> attributes;
  bool core = false;  // asked for the core profile
  int shareGroup = 0;
  int pixelFormat = 0;
  HINSTANCE module = nullptr;  // of the class of the window it was made for
  std::thread::id currentThread;
  bool everCurrent = false;
};

struct FailureRequest {
  std::string function;
  int remaining = 0;
};

// Everything below is read and changed under `mutex` only.
struct State {
  std::mutex mutex;
  HandleValue nextHandle = 0x1000;
  unsigned long long nextClassOrder = 0;
  int nextShareGroup = 1;
  std::map<ClassKey, ClassRecord> classes;
  std::map<HandleValue, WindowRecord> windows;
  std::map<HandleValue, DeviceContextRecord> deviceContexts;
  std::map<HandleValue, ContextRecord> contexts;
  std::vector<FailureRequest> failures;
  std::vector<std::string> events;
  bool hideCreateContext = false;
  unsigned long long eglContextsCreated = 0;
  // The highest OpenGL versions (major * 10 + minor) the driver has given a
  // context of this process, by profile: asking for no more than those needs
  // no context made at once to learn whether the driver has them.
  int highestCompatibility = 0;
  int highestCore = 0;
  // GL_RENDERER of each module's latest context bound for the first time.
  std::map<HINSTANCE, std::string> renderers;

  // ListEglDevices' made-up list, when a test gave one.
  std::optional<std::vector<sorvanel_platform::EglDevice>> fakeDevices;
  // The device the host named in place of SORVANEL_GPU (-1: none) and how.
  int namedIndex = -1;
  std::string namedBy;

  bool displayTried = false;
  // Which display is open ("EGL device 0 of 2 (hardware)"), or why none is.
  std::string displayName;
  EGLDisplay display = EGL_NO_DISPLAY;
  EGLConfig config = nullptr;
  bool surfacelessContexts = false;
};

State& GetState();

extern thread_local DWORD t_lastError;

// The context and device context current on this thread (contexts.cpp).
// `unbound`: the context is current but its EGL context is not yet made or
// made current; that happens at the thread's next call that precedes use.
struct ThreadCurrent {
  HandleValue context = 0;
  HandleValue deviceContext = 0;
  bool unbound = false;
  ~ThreadCurrent();
};
extern thread_local ThreadCurrent t_current;

template <typename Handle>
HandleValue ValueOf(Handle handle) {
  return reinterpret_cast<HandleValue>(handle);
}

template <typename Handle>
Handle HandleOf(HandleValue value) {
  return reinterpret_cast<Handle>(value);
}

// Called under the state's lock at the start of every function that can be
// made to fail.
bool ShouldFail(State& state, const char* function);

template <typename Result>
Result Fail(DWORD error, Result result) {
  t_lastError = error;
  return result;
}

void LogEvent(State& state, std::string text);

// The EGL context of a context of `group` other than `self` that has one,
// else none (contexts.cpp).
EGLContext PartnerIn(const State& state, int group, const ContextRecord* self = nullptr);

// Creates the EGL context of a context that has none, sharing with any other
// context of its group that has one; false if EGL refuses (contexts.cpp).
bool MakeEglContext(State& state, ContextRecord& record);

// Makes a context's EGL context current on this thread with the device
// context's surface; the thread's current context becomes it (contexts.cpp).
bool BindOnThisThread(State& state, HandleValue value, ContextRecord& record,
                      HandleValue deviceContext);

// Opens the EGL display and picks its config on first use; false if there is
// none (egl_display.cpp). Which display it opened, and why, is a line for the
// debugger channel, sent by the DisplayReport of the call that holds the lock.
bool EnsureDisplay(State& state);

// Declared before the tables' lock is taken, it sends the line of a display
// opened meanwhile once the lock is released: a listener may call back in.
struct DisplayReport {
  DisplayReport() = default;
  DisplayReport(const DisplayReport&) = delete;
  DisplayReport& operator=(const DisplayReport&) = delete;
  ~DisplayReport();
};

// A module handle, null taken as the program's (windows.cpp).
HINSTANCE NormalInstance(HINSTANCE instance);

// The window behind a device context, or null if either is gone (windows.cpp).
WindowRecord* WindowOfDC(State& state, HDC deviceContext, HandleValue* windowValue = nullptr);

}  // namespace sorvanel_platform::detail
