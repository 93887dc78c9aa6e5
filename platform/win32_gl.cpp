// Win32 windowing and WGL on EGL (Mesa): classes, windows and DCs, the EGL
// display, pixel formats and contexts over the tables of state.h.

#include <win32_gl.h>
#include <win32_gl_testing.h>

#include "state.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace sorvanel_platform::detail {

// Each thread has its own record; its destructor runs when the thread exits.
thread_local ThreadCurrent t_current;

// A thread that ends leaves no context current, as on the system.
ThreadCurrent::~ThreadCurrent() {
  if (context == 0) {
    return;
  }
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  auto found = state.contexts.find(context);
  // The context is unbound only if it still exists and its record names this thread. A context
  // that was already deleted, or made current elsewhere, is left alone.
  if (found != state.contexts.end() && found->second.currentThread == std::this_thread::get_id()) {
    // eglMakeCurrent acts on the thread's bound API, so OpenGL is selected before the release.
    eglBindAPI(EGL_OPENGL_API);
    eglMakeCurrent(state.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    found->second.currentThread = std::thread::id();
  }
  context = 0;
  deviceContext = 0;
  // Frees EGL's per-thread state. This is reached only by threads that still had a context
  // recorded when they exited.
  eglReleaseThread();
}

namespace {

// Each byte goes through unsigned char because std::tolower needs a non-negative value. Class
// names match regardless of case: "MyClass" becomes "myclass".
std::string LowerCase(const char* text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return result;
}

// A pointer value of 0xFFFF or less is an integer atom, not a string, and must never be
// dereferenced.
bool IsAtomName(LPCSTR name) { return reinterpret_cast<std::uintptr_t>(name) <= 0xFFFF; }

// Matches whole space-separated words only. For list "EGL_X_foo_bar EGL_X_foo" and word
// "EGL_X_foo", the first hit is followed by '_' and is skipped. The search then resumes one byte
// later and finds the second hit, which is preceded by ' ' and ends at '\0', so the result is
// true. A null list gives false.
bool HasWord(const char* list, const char* word) {
  if (list == nullptr) {
    return false;
  }
  const std::size_t length = std::strlen(word);
  for (const char* at = std::strstr(list, word); at != nullptr; at = std::strstr(at + 1, word)) {
    const bool starts = at == list || at[-1] == ' ';
    const bool ends = at[length] == '\0' || at[length] == ' ';
    if (starts && ends) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool EnsureDisplay(State& state) {
  // The display is opened once per process. A failed attempt is not retried, and later calls
  // return false.
  if (state.displayTried) {
    return state.display != EGL_NO_DISPLAY;
  }
  state.displayTried = true;

  EGLDisplay display = EGL_NO_DISPLAY;
  // Client extensions are queried without a display. A null result is handled by HasWord.
  const char* clientExtensions = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  if (HasWord(clientExtensions, "EGL_MESA_platform_surfaceless")) {
    auto getPlatformDisplay = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
        eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (getPlatformDisplay != nullptr) {
      // The surfaceless platform needs no window system. If it cannot be initialized, the default
      // display is tried instead.
      display = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
      if (display != EGL_NO_DISPLAY && eglInitialize(display, nullptr, nullptr) != EGL_TRUE) {
        display = EGL_NO_DISPLAY;
      }
    }
  }
  if (display == EGL_NO_DISPLAY) {
    display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
    if (display == EGL_NO_DISPLAY || eglInitialize(display, nullptr, nullptr) != EGL_TRUE) {
      // The display is not stored, so state.display stays EGL_NO_DISPLAY.
      return false;
    }
  }

  // Depth preferences from deepest to none; the first depth for which any config matches wins.
  const EGLint wanted[][2] = {{EGL_DEPTH_SIZE, 24}, {EGL_DEPTH_SIZE, 8}, {EGL_DEPTH_SIZE, 0}};
  EGLConfig config = nullptr;
  for (const auto& depth : wanted) {
    // For each depth, a config that can back pbuffers is tried first, then one of any surface
    // type. The order of attempts is 24/pbuffer, 24/any, 8/pbuffer, 8/any, 0/pbuffer, 0/any.
    for (EGLint surfaceType : {EGL_PBUFFER_BIT, 0}) {
      const EGLint attributes[] = {EGL_SURFACE_TYPE,
                                   surfaceType,
                                   EGL_RENDERABLE_TYPE,
                                   EGL_OPENGL_BIT,
                                   EGL_RED_SIZE,
                                   8,
                                   EGL_GREEN_SIZE,
                                   8,
                                   EGL_BLUE_SIZE,
                                   8,
                                   depth[0],
                                   depth[1],
                                   EGL_NONE};
      EGLint count = 0;
      if (eglChooseConfig(display, attributes, &config, 1, &count) == EGL_TRUE && count > 0) {
        break;
      }
      // Cleared so that the check below sees whether this depth produced a config.
      config = nullptr;
    }
    if (config != nullptr) {
      break;
    }
  }
  if (config == nullptr) {
    // The display cannot be used without a config, so it is shut down again.
    eglTerminate(display);
    return false;
  }
  state.display = display;
  state.config = config;
  // When this is set, SetPixelFormat accepts a window whose pbuffer could not be made, and
  // wglShareLists may bind a context with no surface to inspect it.
  state.surfacelessContexts =
      HasWord(eglQueryString(display, EGL_EXTENSIONS), "EGL_KHR_surfaceless_context");
  return true;
}

namespace {

// An atom is found by a linear scan of all classes. A name is found by its lower-case key, so
// "MyClass" and "MYCLASS" give the same record.
ClassRecord* FindClass(State& state, LPCSTR name) {
  if (name == nullptr) {
    return nullptr;
  }
  if (IsAtomName(name)) {
    const auto atom = static_cast<ATOM>(reinterpret_cast<std::uintptr_t>(name));
    for (auto& entry : state.classes) {
      if (entry.second.atom == atom) {
        return &entry.second;
      }
    }
    return nullptr;
  }
  auto found = state.classes.find(LowerCase(name));
  return found == state.classes.end() ? nullptr : &found->second;
}

// One fixed handle value for the program's module, so a null instance and
// GetModuleHandleA(nullptr) compare equal.
HINSTANCE ExecutableModule() { return HandleOf<HINSTANCE>(0x400000); }

// Class records store the instance through this, so a class registered with null is matched by an
// unregister that passes null.
HINSTANCE NormalInstance(HINSTANCE instance) {
  return instance == nullptr ? ExecutableModule() : instance;
}

}  // namespace

// A device context can outlive its window, because DestroyWindow does not erase device contexts.
// Such a DC gives null here.
WindowRecord* WindowOfDC(State& state, HDC deviceContext, HandleValue* windowValue) {
  auto dc = state.deviceContexts.find(ValueOf(deviceContext));
  if (dc == state.deviceContexts.end()) {
    return nullptr;
  }
  auto window = state.windows.find(dc->second.window);
  if (window == state.windows.end()) {
    return nullptr;
  }
  if (windowValue != nullptr) {
    *windowValue = window->first;
  }
  return &window->second;
}

namespace {

// Counts every context in the group, including the one being asked about: a context alone in its
// group gives 1.
int ShareGroupSize(const State& state, int group) {
  return static_cast<int>(
      std::count_if(state.contexts.begin(), state.contexts.end(),
                    [group](const auto& entry) { return entry.second.shareGroup == group; }));
}

HGLRC AddContext(State& state, EGLContext egl, std::vector<EGLint> attributes, int shareGroup,
                 int pixelFormat, const char* creator) {
  // Windows, device contexts and contexts all take values from one counter, so no two handles of
  // any kind are equal.
  const HandleValue value = state.nextHandle++;
  ContextRecord record;
  record.egl = egl;
  record.attributes = std::move(attributes);
  record.shareGroup = shareGroup;
  record.pixelFormat = pixelFormat;
  state.contexts.emplace(value, std::move(record));
  // The event reads like "wglCreateContext 4098".
  LogEvent(state, std::string(creator) + " " + std::to_string(value));
  return HandleOf<HGLRC>(value);
}

// The window behind a device context that can take a new context: it exists
// and has its pixel format. Null, with the last error set, otherwise.
WindowRecord* WindowForNewContext(State& state, HDC deviceContext) {
  // The handle is checked before the pixel format, so a stale DC reports ERROR_INVALID_HANDLE even
  // if its format was never set.
  WindowRecord* window = WindowOfDC(state, deviceContext);
  if (window == nullptr) {
    return Fail<WindowRecord*>(ERROR_INVALID_HANDLE, nullptr);
  }
  if (window->pixelFormat == 0) {
    return Fail<WindowRecord*>(ERROR_INVALID_PIXEL_FORMAT, nullptr);
  }
  return window;
}

// Only reachable through the pointer wglGetProcAddress hands out for wglCreateContextAttribsARB.
HGLRC WINAPI CreateContextAttribs(HDC deviceContext, HGLRC shareContext, const int* attributeList) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  // A requested failure is checked before any argument, so it wins even over bad input.
  if (ShouldFail(state, "wglCreateContextAttribsARB")) {
    return Fail<HGLRC>(ERROR_GEN_FAILURE, nullptr);
  }
  WindowRecord* window = WindowForNewContext(state, deviceContext);
  if (window == nullptr) {
    return nullptr;
  }
  const ContextRecord* share = nullptr;
  if (shareContext != nullptr) {
    auto found = state.contexts.find(ValueOf(shareContext));
    if (found == state.contexts.end()) {
      return Fail<HGLRC>(ERROR_INVALID_HANDLE, nullptr);
    }
    share = &found->second;
  }

  // With no attributes the request is for 1.0. The default profile mask only matters from 3.2 on.
  int major = 1;
  int minor = 0;
  int flags = 0;
  int profile = WGL_CONTEXT_CORE_PROFILE_BIT_ARB;
  // A null list is accepted. Pairs are read until a zero key, and any unknown key fails the whole
  // call.
  for (const int* at = attributeList; at != nullptr && at[0] != 0; at += 2) {
    switch (at[0]) {
      case WGL_CONTEXT_MAJOR_VERSION_ARB: major = at[1]; break;
      case WGL_CONTEXT_MINOR_VERSION_ARB: minor = at[1]; break;
      case WGL_CONTEXT_FLAGS_ARB: flags = at[1]; break;
      case WGL_CONTEXT_PROFILE_MASK_ARB: profile = at[1]; break;
      case WGL_CONTEXT_LAYER_PLANE_ARB:
        if (at[1] != 0) {
          return Fail<HGLRC>(ERROR_INVALID_PARAMETER, nullptr);
        }
        break;
      default: return Fail<HGLRC>(ERROR_INVALID_PARAMETER, nullptr);
    }
  }
  // The highest minor version for each major, indexed by major. For example, 3.4 is refused
  // because 4 > highestMinor[3] = 3, and 5.0 is refused by the major bound.
  const int highestMinor[] = {-1, 5, 1, 3, 6};
  if (major < 1 || major > 4 || minor < 0 || minor > highestMinor[major]) {
    return Fail<HGLRC>(ERROR_INVALID_VERSION_ARB, nullptr);
  }
  // Only the debug and forward-compatible bits are allowed; any other bit fails the call.
  if ((flags & ~(WGL_CONTEXT_DEBUG_BIT_ARB | WGL_CONTEXT_FORWARD_COMPATIBLE_BIT_ARB)) != 0) {
    return Fail<HGLRC>(ERROR_INVALID_PARAMETER, nullptr);
  }
  // Profiles apply from 3.2: a 3.1 request ignores the profile mask, while a 3.2 request with an
  // unknown mask fails.
  const bool profiled = major > 3 || (major == 3 && minor >= 2);
  if (profiled && profile != WGL_CONTEXT_CORE_PROFILE_BIT_ARB &&
      profile != WGL_CONTEXT_COMPATIBILITY_PROFILE_BIT_ARB) {
    return Fail<HGLRC>(ERROR_INVALID_PROFILE_ARB, nullptr);
  }

  std::vector<EGLint> attributes = {EGL_CONTEXT_MAJOR_VERSION, major, EGL_CONTEXT_MINOR_VERSION,
                                    minor};
  // For versions without profiles, no profile mask is passed to EGL.
  if (profiled) {
    attributes.insert(attributes.end(), {EGL_CONTEXT_OPENGL_PROFILE_MASK,
                                         profile == WGL_CONTEXT_CORE_PROFILE_BIT_ARB
                                             ? EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT
                                             : EGL_CONTEXT_OPENGL_COMPATIBILITY_PROFILE_BIT});
  }
  if ((flags & WGL_CONTEXT_DEBUG_BIT_ARB) != 0) {
    attributes.insert(attributes.end(), {EGL_CONTEXT_OPENGL_DEBUG, EGL_TRUE});
  }
  if ((flags & WGL_CONTEXT_FORWARD_COMPATIBLE_BIT_ARB) != 0) {
    attributes.insert(attributes.end(), {EGL_CONTEXT_OPENGL_FORWARD_COMPATIBLE, EGL_TRUE});
  }
  // The list is kept in the record with its terminator, so wglShareLists can re-create the context
  // with the same attributes.
  attributes.push_back(EGL_NONE);

  // eglCreateContext creates a context for the thread's bound API, so OpenGL is selected first.
  eglBindAPI(EGL_OPENGL_API);
  EGLContext egl =
      eglCreateContext(state.display, state.config, share != nullptr ? share->egl : EGL_NO_CONTEXT,
                       attributes.data());
  if (egl == EGL_NO_CONTEXT) {
    // Any EGL refusal is reported as a version error.
    return Fail<HGLRC>(ERROR_INVALID_VERSION_ARB, nullptr);
  }
  // A shared context joins its partner's group. Otherwise a fresh group number is taken.
  const int group = share != nullptr ? share->shareGroup : state.nextShareGroup++;
  // The context records the window's pixel format, and wglMakeCurrent refuses a DC whose format
  // differs.
  return AddContext(state, egl, std::move(attributes), group, window->pixelFormat,
                    "wglCreateContextAttribsARB");
}

const char* WINAPI GetExtensionsString(HDC) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (ShouldFail(state, "wglGetExtensionsStringARB")) {
    return Fail<const char*>(ERROR_GEN_FAILURE, nullptr);
  }
  // String literals have static storage, so the returned pointer stays valid. Hiding drops exactly
  // the two create-context entries.
  return state.hideCreateContext ? "WGL_ARB_extensions_string WGL_ARB_pixel_format"
                                 : "WGL_ARB_extensions_string WGL_ARB_create_context "
                                   "WGL_ARB_create_context_profile WGL_ARB_pixel_format";
}

// Whether the context that is current on this thread has created objects that
// a re-creation would lose. Shared object names are handed out from 1 upwards,
// so the first few names tell.
bool CurrentContextHoldsObjects() {
  using IsObject = unsigned char (*)(unsigned int);
  // These checks need a context current on the calling thread. Each kind is tried in turn, and the
  // first name found returns true at once.
  const char* names[] = {"glIsTexture", "glIsBuffer", "glIsRenderbuffer", "glIsProgram",
                         "glIsShader"};
  for (const char* name : names) {
    auto isObject = reinterpret_cast<IsObject>(eglGetProcAddress(name));
    // A function the driver does not expose is skipped rather than counted as empty.
    if (isObject == nullptr) {
      continue;
    }
    for (unsigned int id = 1; id <= 16; ++id) {
      if (isObject(id) != 0) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

}  // namespace sorvanel_platform::detail

using namespace sorvanel_platform::detail;

extern "C" {

HMODULE WINAPI GetModuleHandleA(LPCSTR moduleName) {
  if (moduleName == nullptr) {
    return ExecutableModule();
  }
  // RTLD_NOLOAD only finds a library that is already loaded; it never loads one.
  void* module = dlopen(moduleName, RTLD_LAZY | RTLD_NOLOAD);
  if (module == nullptr) {
    return Fail<HMODULE>(126, nullptr);
  }
  // Drops the reference dlopen just added. The library itself stays loaded, since it was already
  // loaded before the call.
  dlclose(module);
  return static_cast<HMODULE>(module);
}

HCURSOR WINAPI LoadCursorA(HINSTANCE instance, LPCSTR cursorName) {
  const auto id = reinterpret_cast<std::uintptr_t>(cursorName);
  // Only cursors with a null instance and an id inside the accepted range succeed.
  if (instance != nullptr || id < 32512 || id > 32651) {
    return Fail<HCURSOR>(1813, nullptr);
  }
  // The handle is derived from the id: id 32512 gives 0x10000 + 32512.
  return HandleOf<HCURSOR>(0x10000 + id);
}

HGDIOBJ WINAPI GetStockObject(int object) {
  // Out-of-range objects return null without touching the last error.
  if (object < 0 || object > 19 || object == 9) {
    return nullptr;
  }
  return HandleOf<HGDIOBJ>(0x20000 + static_cast<HandleValue>(object));
}

// No messages are ever dispatched here, so every message gets 0.
LRESULT WINAPI DefWindowProcA(HWND, UINT, WPARAM, LPARAM) { return 0; }

ATOM WINAPI RegisterClassExA(const WNDCLASSEXA* windowClass) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (ShouldFail(state, "RegisterClassExA")) {
    return Fail<ATOM>(ERROR_NOT_ENOUGH_MEMORY, 0);
  }
  // The class must be named by a non-empty string; an atom is not accepted as a name here.
  if (windowClass == nullptr || windowClass->cbSize != sizeof(WNDCLASSEXA) ||
      windowClass->lpszClassName == nullptr || IsAtomName(windowClass->lpszClassName) ||
      windowClass->lpszClassName[0] == '\0') {
    return Fail<ATOM>(ERROR_INVALID_PARAMETER, 0);
  }
  std::string key = LowerCase(windowClass->lpszClassName);
  // The key is the lower-case name alone, so a second registration of the same name fails whatever
  // its module.
  if (state.classes.count(key) != 0) {
    return Fail<ATOM>(ERROR_CLASS_ALREADY_EXISTS, 0);
  }
  // Takes the lowest unused value from 0xC000 up. With 0xC000 and 0xC002 taken, 0xC001 is
  // returned.
  ATOM atom = 0xC000;
  for (;; ++atom) {
    bool used = false;
    for (const auto& entry : state.classes) {
      used = used || entry.second.atom == atom;
    }
    if (!used) {
      break;
    }
  }
  ClassRecord record;
  record.atom = atom;
  record.name = windowClass->lpszClassName;
  record.instance = NormalInstance(windowClass->hInstance);
  record.description = *windowClass;
  // The record keeps its own copy of the name, so it holds no pointer into the caller's memory.
  record.description.lpszClassName = nullptr;
  record.description.lpszMenuName = nullptr;
  // Only RegisteredClassNames reads this, to list classes in registration order.
  record.order = state.nextClassOrder++;
  state.classes.emplace(std::move(key), std::move(record));
  return atom;
}

BOOL WINAPI UnregisterClassA(LPCSTR className, HINSTANCE instance) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (ShouldFail(state, "UnregisterClassA")) {
    return Fail<BOOL>(ERROR_GEN_FAILURE, FALSE);
  }
  ClassRecord* record = FindClass(state, className);
  // The class must belong to the given module, with null taken as the program's module.
  if (record == nullptr || record->instance != NormalInstance(instance)) {
    return Fail<BOOL>(ERROR_CLASS_DOES_NOT_EXIST, FALSE);
  }
  // A class is refused while any window made from it still exists; CreateWindowExA and
  // DestroyWindow keep this count.
  if (record->windows > 0) {
    return Fail<BOOL>(ERROR_CLASS_HAS_WINDOWS, FALSE);
  }
  // The name is copied because erasing the record destroys the original it would be read from.
  const std::string name = record->name;
  state.classes.erase(LowerCase(name.c_str()));
  LogEvent(state, "UnregisterClassA " + name);
  return TRUE;
}

HWND WINAPI CreateWindowExA(DWORD, LPCSTR className, LPCSTR, DWORD, int, int, int width, int height,
                            HWND parent, HMENU, HINSTANCE, LPVOID) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (ShouldFail(state, "CreateWindowExA")) {
    return Fail<HWND>(ERROR_NOT_ENOUGH_MEMORY, nullptr);
  }
  ClassRecord* record = FindClass(state, className);
  if (record == nullptr) {
    return Fail<HWND>(ERROR_CANNOT_FIND_WND_CLASS, nullptr);
  }
  // A parent must be a live window. A null parent is allowed.
  if (parent != nullptr && state.windows.count(ValueOf(parent)) == 0) {
    return Fail<HWND>(ERROR_INVALID_WINDOW_HANDLE, nullptr);
  }
  WindowRecord window;
  // DestroyWindow finds the class again through this lower-case key to decrement its window count.
  window.classKey = LowerCase(record->name.c_str());
  // Sizes are clamped to at least 1, so the pbuffer made later has a positive size: a 0x0 window
  // becomes 1x1.
  window.width = std::max(width, 1);
  window.height = std::max(height, 1);
  const HandleValue value = state.nextHandle++;
  state.windows.emplace(value, std::move(window));
  ++record->windows;
  return HandleOf<HWND>(value);
}

BOOL WINAPI DestroyWindow(HWND window) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (ShouldFail(state, "DestroyWindow")) {
    return Fail<BOOL>(ERROR_GEN_FAILURE, FALSE);
  }
  auto found = state.windows.find(ValueOf(window));
  if (found == state.windows.end()) {
    return Fail<BOOL>(ERROR_INVALID_WINDOW_HANDLE, FALSE);
  }
  // The pbuffer belongs to the window and goes with it. The window's DCs remain in their table.
  if (found->second.surface != EGL_NO_SURFACE) {
    eglDestroySurface(state.display, found->second.surface);
  }
  auto record = state.classes.find(found->second.classKey);
  // The class is looked up again rather than assumed to exist.
  if (record != state.classes.end()) {
    --record->second.windows;
  }
  state.windows.erase(found);
  LogEvent(state, "DestroyWindow " + std::to_string(ValueOf(window)));
  return TRUE;
}

HDC WINAPI GetDC(HWND window) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (ShouldFail(state, "GetDC")) {
    return Fail<HDC>(ERROR_GEN_FAILURE, nullptr);
  }
  if (state.windows.count(ValueOf(window)) == 0) {
    return Fail<HDC>(ERROR_INVALID_WINDOW_HANDLE, nullptr);
  }
  // Every call makes a new DC, even for the same window, and each one must be released on its own.
  const HandleValue value = state.nextHandle++;
  state.deviceContexts.emplace(value, DeviceContextRecord{ValueOf(window)});
  return HandleOf<HDC>(value);
}

int WINAPI ReleaseDC(HWND window, HDC deviceContext) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (ShouldFail(state, "ReleaseDC")) {
    return Fail<int>(ERROR_GEN_FAILURE, 0);
  }
  auto found = state.deviceContexts.find(ValueOf(deviceContext));
  // The DC must have been obtained for exactly this window.
  if (found == state.deviceContexts.end() || found->second.window != ValueOf(window)) {
    return Fail<int>(ERROR_DC_NOT_FOUND, 0);
  }
  state.deviceContexts.erase(found);
  LogEvent(state, "ReleaseDC " + std::to_string(ValueOf(deviceContext)));
  return 1;
}

int WINAPI ChoosePixelFormat(HDC deviceContext, const PIXELFORMATDESCRIPTOR* descriptor) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (ShouldFail(state, "ChoosePixelFormat")) {
    return Fail<int>(ERROR_INVALID_PIXEL_FORMAT, 0);
  }
  // The DC is checked first, then the descriptor, then OpenGL support. The first EGL display is
  // usually opened here.
  if (WindowOfDC(state, deviceContext) == nullptr) {
    return Fail<int>(ERROR_INVALID_HANDLE, 0);
  }
  if (descriptor == nullptr || descriptor->nSize != sizeof(PIXELFORMATDESCRIPTOR) ||
      descriptor->nVersion != 1) {
    return Fail<int>(ERROR_INVALID_PARAMETER, 0);
  }
  if ((descriptor->dwFlags & PFD_SUPPORT_OPENGL) == 0 || descriptor->iPixelType != PFD_TYPE_RGBA ||
      !EnsureDisplay(state)) {
    return Fail<int>(ERROR_INVALID_PIXEL_FORMAT, 0);
  }
  return 1;  // the one OpenGL format: RGBA 8 bits each with depth
}

BOOL WINAPI SetPixelFormat(HDC deviceContext, int format, const PIXELFORMATDESCRIPTOR*) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (ShouldFail(state, "SetPixelFormat")) {
    return Fail<BOOL>(ERROR_INVALID_PIXEL_FORMAT, FALSE);
  }
  WindowRecord* window = WindowOfDC(state, deviceContext);
  if (window == nullptr) {
    return Fail<BOOL>(ERROR_INVALID_HANDLE, FALSE);
  }
  // Only format 1 exists, and it needs a working display.
  if (format != 1 || !EnsureDisplay(state)) {
    return Fail<BOOL>(ERROR_INVALID_PIXEL_FORMAT, FALSE);
  }
  // Setting the same format again succeeds with no new surface.
  if (window->pixelFormat != 0) {
    // A window's pixel format is set once.
    return window->pixelFormat == format ? TRUE : Fail<BOOL>(ERROR_INVALID_PIXEL_FORMAT, FALSE);
  }
  // The pbuffer takes the window's clamped size.
  const EGLint attributes[] = {EGL_WIDTH, window->width, EGL_HEIGHT, window->height, EGL_NONE};
  EGLSurface surface = eglCreatePbufferSurface(state.display, state.config, attributes);
  // With surfaceless contexts, a failed pbuffer is accepted and the window keeps EGL_NO_SURFACE.
  if (surface == EGL_NO_SURFACE && !state.surfacelessContexts) {
    return Fail<BOOL>(ERROR_INVALID_PIXEL_FORMAT, FALSE);
  }
  window->surface = surface;
  window->pixelFormat = format;
  return TRUE;
}

HGLRC WINAPI wglCreateContext(HDC deviceContext) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (ShouldFail(state, "wglCreateContext")) {
    return Fail<HGLRC>(ERROR_GEN_FAILURE, nullptr);
  }
  WindowRecord* window = WindowForNewContext(state, deviceContext);
  if (window == nullptr) {
    return nullptr;
  }
  eglBindAPI(EGL_OPENGL_API);
  // The attributes are kept so that wglShareLists can re-create this context.
  std::vector<EGLint> attributes = {EGL_NONE};  // the driver's compatibility profile
  EGLContext egl = eglCreateContext(state.display, state.config, EGL_NO_CONTEXT, attributes.data());
  if (egl == EGL_NO_CONTEXT) {
    return Fail<HGLRC>(ERROR_GEN_FAILURE, nullptr);
  }
  // Every context made here starts in a group of its own.
  return AddContext(state, egl, std::move(attributes), state.nextShareGroup++, window->pixelFormat,
                    "wglCreateContext");
}

BOOL WINAPI wglDeleteContext(HGLRC context) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (ShouldFail(state, "wglDeleteContext")) {
    return Fail<BOOL>(ERROR_GEN_FAILURE, FALSE);
  }
  auto found = state.contexts.find(ValueOf(context));
  if (found == state.contexts.end()) {
    return Fail<BOOL>(ERROR_INVALID_HANDLE, FALSE);
  }
  ContextRecord& record = found->second;
  // A context current on another thread cannot be deleted.
  if (record.currentThread != std::thread::id() &&
      record.currentThread != std::this_thread::get_id()) {
    return Fail<BOOL>(ERROR_BUSY, FALSE);
  }
  eglBindAPI(EGL_OPENGL_API);
  // If the context is current here, it is released first. This thread then stops naming it as
  // current.
  if (record.currentThread == std::this_thread::get_id()) {
    eglMakeCurrent(state.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    t_current.context = 0;
    t_current.deviceContext = 0;
  }
  eglDestroyContext(state.display, record.egl);
  state.contexts.erase(found);
  LogEvent(state, "wglDeleteContext " + std::to_string(ValueOf(context)));
  return TRUE;
}

BOOL WINAPI wglMakeCurrent(HDC deviceContext, HGLRC context) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (ShouldFail(state, "wglMakeCurrent")) {
    return Fail<BOOL>(ERROR_GEN_FAILURE, FALSE);
  }
  eglBindAPI(EGL_OPENGL_API);
  // If nothing is current, t_current.context is 0, which no handle equals because the counter
  // starts at 0x1000, so the lookup gives end().
  auto previous = state.contexts.find(t_current.context);
  // A null context releases whatever is current, whatever DC is passed, and succeeds even when
  // nothing was current.
  if (context == nullptr) {
    if (previous != state.contexts.end()) {
      eglMakeCurrent(state.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
      previous->second.currentThread = std::thread::id();
    }
    t_current.context = 0;
    t_current.deviceContext = 0;
    return TRUE;
  }
  auto found = state.contexts.find(ValueOf(context));
  if (found == state.contexts.end()) {
    return Fail<BOOL>(ERROR_INVALID_HANDLE, FALSE);
  }
  WindowRecord* window = WindowOfDC(state, deviceContext);
  if (window == nullptr) {
    return Fail<BOOL>(ERROR_INVALID_HANDLE, FALSE);
  }
  ContextRecord& record = found->second;
  // The DC's window must have the pixel format the context was created for.
  if (window->pixelFormat != record.pixelFormat) {
    return Fail<BOOL>(ERROR_INVALID_PIXEL_FORMAT, FALSE);
  }
  if (record.currentThread != std::thread::id() &&
      record.currentThread != std::this_thread::get_id()) {
    return Fail<BOOL>(ERROR_BUSY, FALSE);
  }
  // EGL is switched before any record changes, so a failure leaves the tables as they were.
  if (eglMakeCurrent(state.display, window->surface, window->surface, record.egl) != EGL_TRUE) {
    return Fail<BOOL>(ERROR_GEN_FAILURE, FALSE);
  }
  // The previous context is marked free only when it is a different one; making the same context
  // current again keeps its thread.
  if (previous != state.contexts.end() && previous != found) {
    previous->second.currentThread = std::thread::id();
  }
  record.currentThread = std::this_thread::get_id();
  // wglShareLists uses this to skip the object check for contexts that were never bound.
  record.everCurrent = true;
  t_current.context = ValueOf(context);
  t_current.deviceContext = ValueOf(deviceContext);
  return TRUE;
}

// Reads only this thread's record, so no lock is taken.
HGLRC WINAPI wglGetCurrentContext() { return HandleOf<HGLRC>(t_current.context); }

HDC WINAPI wglGetCurrentDC() { return HandleOf<HDC>(t_current.deviceContext); }

PROC WINAPI wglGetProcAddress(LPCSTR name) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (ShouldFail(state, "wglGetProcAddress")) {
    return Fail<PROC>(127, nullptr);
  }
  // As on WGL, nothing is resolved unless a context is current on this thread.
  if (name == nullptr || t_current.context == 0) {
    return Fail<PROC>(127, nullptr);
  }
  // The extension entry points are served from this layer rather than from the driver.
  if (std::strcmp(name, "wglGetExtensionsStringARB") == 0) {
    return reinterpret_cast<PROC>(&GetExtensionsString);
  }
  if (std::strcmp(name, "wglCreateContextAttribsARB") == 0) {
    return state.hideCreateContext ? Fail<PROC>(127, nullptr)
                                   : reinterpret_cast<PROC>(&CreateContextAttribs);
  }
  // Names starting with "gl" go to the driver; any other name fails.
  if (std::strncmp(name, "gl", 2) == 0) {
    return reinterpret_cast<PROC>(eglGetProcAddress(name));
  }
  return Fail<PROC>(127, nullptr);
}

BOOL WINAPI wglShareLists(HGLRC first, HGLRC second) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (ShouldFail(state, "wglShareLists")) {
    return Fail<BOOL>(ERROR_GEN_FAILURE, FALSE);
  }
  auto source = state.contexts.find(ValueOf(first));
  auto target = state.contexts.find(ValueOf(second));
  // Both contexts must exist and must be different contexts.
  if (source == state.contexts.end() || target == state.contexts.end() || source == target) {
    return Fail<BOOL>(ERROR_INVALID_HANDLE, FALSE);
  }
  ContextRecord& record = target->second;
  // Contexts already in the same group are left as they are.
  if (record.shareGroup == source->second.shareGroup) {
    return TRUE;
  }
  const std::thread::id self = std::this_thread::get_id();
  // The second context must hold no objects and share with nothing yet: EGL
  // shares only at creation, so it is created anew in the first one's group.
  if (ShareGroupSize(state, record.shareGroup) > 1 ||
      (record.currentThread != std::thread::id() && record.currentThread != self)) {
    return Fail<BOOL>(ERROR_BUSY, FALSE);
  }
  eglBindAPI(EGL_OPENGL_API);
  // A context current here must be bound again after it is replaced, so its DC's surface is
  // fetched now.
  const bool currentHere = record.currentThread == self;
  EGLSurface surface = EGL_NO_SURFACE;
  if (currentHere) {
    if (WindowRecord* window = WindowOfDC(state, HandleOf<HDC>(t_current.deviceContext))) {
      surface = window->surface;
    }
  }
  // A context that was never current cannot hold objects, so the check is skipped.
  if (record.everCurrent) {
    bool holdsObjects = false;
    if (currentHere) {
      holdsObjects = CurrentContextHoldsObjects();
    } else if (state.surfacelessContexts) {
      EGLContext savedContext = eglGetCurrentContext();
      EGLSurface savedDraw = eglGetCurrentSurface(EGL_DRAW);
      EGLSurface savedRead = eglGetCurrentSurface(EGL_READ);
      if (eglMakeCurrent(state.display, EGL_NO_SURFACE, EGL_NO_SURFACE, record.egl) == EGL_TRUE) {
        holdsObjects = CurrentContextHoldsObjects();
      }
      eglMakeCurrent(state.display, savedDraw, savedRead, savedContext);
    }
    if (holdsObjects) {
      return Fail<BOOL>(ERROR_BUSY, FALSE);
    }
  }
  // The replacement reuses the stored attributes and shares with the first context's EGL context.
  EGLContext egl =
      eglCreateContext(state.display, state.config, source->second.egl, record.attributes.data());
  if (egl == EGL_NO_CONTEXT) {
    return Fail<BOOL>(ERROR_GEN_FAILURE, FALSE);
  }
  // If the new context cannot be bound, it is destroyed and the old context stays in place and in
  // its group.
  if (currentHere && eglMakeCurrent(state.display, surface, surface, egl) != EGL_TRUE) {
    eglDestroyContext(state.display, egl);
    return Fail<BOOL>(ERROR_GEN_FAILURE, FALSE);
  }
  // The old context is destroyed only after its replacement is ready.
  eglDestroyContext(state.display, record.egl);
  record.egl = egl;
  record.shareGroup = source->second.shareGroup;
  LogEvent(state, "wglShareLists " + std::to_string(ValueOf(first)) + " " +
                      std::to_string(ValueOf(second)));
  return TRUE;
}

}  // extern "C"

namespace sorvanel_platform {

// Adds a failure request; a negative skip is treated as 0. A request with skip 1 fails the second
// matching call.
void FailNextCall(const std::string& function, int skip) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.failures.push_back(FailureRequest{function, std::max(skip, 0)});
}

// Removes all failure requests, including any still counting down.
void ClearFailures() {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.failures.clear();
}

// Turns the hiding of the create-context extension on or off.
void HideCreateContextExtension(bool hide) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.hideCreateContext = hide;
}

// Reports the size of each table while holding the lock.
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

std::vector<std::string> RegisteredClassNames() {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  std::vector<const ClassRecord*> records;
  for (const auto& entry : state.classes) {
    records.push_back(&entry.second);
  }
  // Sorting by order restores registration order, which the lower-case map key does not keep.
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
  // The log is copied out under the lock.
  return state.events;
}

void ClearEventLog() {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.events.clear();
}

// False if either handle is not a live context; true when both are in the same group.
bool ContextsShareObjects(HGLRC first, HGLRC second) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  auto a = state.contexts.find(ValueOf(first));
  auto b = state.contexts.find(ValueOf(second));
  return a != state.contexts.end() && b != state.contexts.end() &&
         a->second.shareGroup == b->second.shareGroup;
}

}  // namespace sorvanel_platform
