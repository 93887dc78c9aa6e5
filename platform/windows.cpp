// Window classes, windows and device contexts, and the module, cursor and stock
// object handles a class description names. Windows are records only: they
// get no messages and no pixels, and their EGL surface comes with the pixel
// format (pixel_formats.cpp). Window and DC handles come from the shared
// counter, so like contexts they are never reused. A class is its module's,
// as on the system: two copies of one plug-in each register their own classes
// of the same names, and find them by name and module. A module handle is the
// library's dlopen handle; no module (null) is the program.

#include "state.h"

#include <EGL/egl.h>
#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>

namespace sorvanel_platform::detail {

namespace {

// Class names are matched without regard to case: registration and lookup both key the map on this
// lowercased copy, so two spellings differing only in case are one class within a module. Each
// byte goes through unsigned char before tolower so values above 127 stay in its defined range.
std::string LowerCase(const char* text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return result;
}

// The handle a null module becomes: NormalInstance, GetModuleHandleA(nullptr) and the unnamed link
// map entry in GetModuleHandleExA all give this same value, so a class registered with a null
// instance is found again by either.
HINSTANCE ExecutableModule() { return HandleOf<HINSTANCE>(0x400000); }

// Pointer values up to 0xFFFF are an atom, not a string, so lookup compares atoms instead;
// RegisterClassExA refuses such names.
bool IsAtomName(LPCSTR name) { return reinterpret_cast<std::uintptr_t>(name) <= 0xFFFF; }

// A class of `module` by name or atom, as CreateWindowExA and
// UnregisterClassA find it.
ClassRecord* FindClass(State& state, LPCSTR name, HINSTANCE module) {
  // A null name matches no class, so both callers fail with their not-found error.
  if (name == nullptr) {
    return nullptr;
  }
  module = NormalInstance(module);
  // Atoms are not part of the map key, so an atom lookup walks every class; the module must match
  // too, so another module's atom is not found.
  if (IsAtomName(name)) {
    const auto atom = static_cast<ATOM>(reinterpret_cast<std::uintptr_t>(name));
    for (auto& entry : state.classes) {
      if (entry.second.atom == atom && entry.first.first == module) {
        return &entry.second;
      }
    }
    return nullptr;
  }
  auto found = state.classes.find(ClassKey{module, LowerCase(name)});
  return found == state.classes.end() ? nullptr : &found->second;
}

}  // namespace

HINSTANCE NormalInstance(HINSTANCE instance) {
  return instance == nullptr ? ExecutableModule() : instance;
}

// Returns null if the DC is unknown or its window has since been destroyed, since DestroyWindow
// leaves that window's DCs in the table; windowValue, when not null, receives the window's handle
// value.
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

}  // namespace sorvanel_platform::detail

using namespace sorvanel_platform::detail;

extern "C" {

// A library is reported only if it is already loaded: RTLD_NOLOAD makes dlopen load nothing, and
// the reference it took is dropped at once with dlclose.
HMODULE WINAPI GetModuleHandleA(LPCSTR moduleName) {
  if (moduleName == nullptr) {
    return ExecutableModule();
  }
  void* module = dlopen(moduleName, RTLD_LAZY | RTLD_NOLOAD);
  if (module == nullptr) {
    return Fail<HMODULE>(126, nullptr);
  }
  dlclose(module);
  return static_cast<HMODULE>(module);
}

BOOL WINAPI GetModuleHandleExA(DWORD flags, LPCSTR moduleName, HMODULE* module) {
  if (module == nullptr) {
    return Fail<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
  }
  *module = nullptr;
  // Without the address flag this is GetModuleHandleA; with it, moduleName is read as an address
  // inside a loaded object.
  if ((flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) == 0) {
    *module = GetModuleHandleA(moduleName);
    return *module != nullptr;
  }
  Dl_info info{};
  link_map* map = nullptr;
  // dladdr1 fails for an address in no loaded object; otherwise the link map entry's name is
  // looked up through GetModuleHandleA, so the result is that library's dlopen handle.
  if (dladdr1(moduleName, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 ||
      map == nullptr) {
    return Fail<BOOL>(126, FALSE);
  }
  // The program itself is listed without a name.
  *module = map->l_name == nullptr || map->l_name[0] == '\0' ? ExecutableModule()
                                                             : GetModuleHandleA(map->l_name);
  return *module != nullptr;
}

HCURSOR WINAPI LoadCursorA(HINSTANCE instance, LPCSTR cursorName) {
  const auto id = reinterpret_cast<std::uintptr_t>(cursorName);
  // Only a null instance with an id from 32512 to 32651 is accepted; the handle is the id plus
  // 0x10000, so id 32512 becomes 65536 + 32512 = 98048.
  if (instance != nullptr || id < 32512 || id > 32651) {
    return Fail<HCURSOR>(1813, nullptr);
  }
  return HandleOf<HCURSOR>(0x10000 + id);
}

HGDIOBJ WINAPI GetStockObject(int object) {
  // Ids 0 to 19 except 9 give 0x20000 plus the id, so 4 gives 0x20004; any other id returns null
  // by a plain return, not through Fail.
  if (object < 0 || object > 19 || object == 9) {
    return nullptr;
  }
  return HandleOf<HGDIOBJ>(0x20000 + static_cast<HandleValue>(object));
}

LRESULT WINAPI DefWindowProcA(HWND, UINT, WPARAM, LPARAM) { return 0; }

ATOM WINAPI RegisterClassExA(const WNDCLASSEXA* windowClass) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (ShouldFail(state, "RegisterClassExA")) {
    return Fail<ATOM>(ERROR_NOT_ENOUGH_MEMORY, 0);
  }
  // cbSize must equal this structure's size exactly, and the name must be a non-empty string
  // rather than an atom.
  if (windowClass == nullptr || windowClass->cbSize != sizeof(WNDCLASSEXA) ||
      windowClass->lpszClassName == nullptr || IsAtomName(windowClass->lpszClassName) ||
      windowClass->lpszClassName[0] == '\0') {
    return Fail<ATOM>(ERROR_INVALID_PARAMETER, 0);
  }
  ClassKey key{NormalInstance(windowClass->hInstance), LowerCase(windowClass->lpszClassName)};
  // Duplicates are found case-insensitively within one module; the same name under another module
  // is a separate class.
  if (state.classes.count(key) != 0) {
    return Fail<ATOM>(ERROR_CLASS_ALREADY_EXISTS, 0);
  }
  // The lowest atom from 0xC000 held by no class is taken, so atoms of unregistered classes are
  // reused: with 0xC000 and 0xC002 registered, the next is 0xC001. Each candidate scans every
  // class.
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
  // The name keeps its original case for logging and for rebuilding keys; the stored description
  // drops both string pointers, which point at the caller's memory.
  record.name = windowClass->lpszClassName;
  record.instance = NormalInstance(windowClass->hInstance);
  record.description = *windowClass;
  record.description.lpszClassName = nullptr;
  record.description.lpszMenuName = nullptr;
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
  ClassRecord* record = FindClass(state, className, instance);
  if (record == nullptr) {
    return Fail<BOOL>(ERROR_CLASS_DOES_NOT_EXIST, FALSE);
  }
  // A class with windows cannot be removed; CreateWindowExA and DestroyWindow keep this count.
  if (record->windows > 0) {
    return Fail<BOOL>(ERROR_CLASS_HAS_WINDOWS, FALSE);
  }
  // The name is copied first because record points into the map entry that erase destroys, and the
  // key is rebuilt from its fields.
  const std::string name = record->name;
  state.classes.erase(ClassKey{record->instance, LowerCase(name.c_str())});
  LogEvent(state, "UnregisterClassA " + name);
  return TRUE;
}

HWND WINAPI CreateWindowExA(DWORD, LPCSTR className, LPCSTR, DWORD, int, int, int width, int height,
                            HWND parent, HMENU, HINSTANCE instance, LPVOID) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (ShouldFail(state, "CreateWindowExA")) {
    return Fail<HWND>(ERROR_NOT_ENOUGH_MEMORY, nullptr);
  }
  ClassRecord* record = FindClass(state, className, instance);
  if (record == nullptr) {
    return Fail<HWND>(ERROR_CANNOT_FIND_WND_CLASS, nullptr);
  }
  // The parent only has to exist; it is not stored with the window.
  if (parent != nullptr && state.windows.count(ValueOf(parent)) == 0) {
    return Fail<HWND>(ERROR_INVALID_WINDOW_HANDLE, nullptr);
  }
  WindowRecord window;
  // The window keeps its class's key, not a pointer, so DestroyWindow finds the class again by
  // lookup and skips the decrement if the class is gone.
  window.classKey = ClassKey{record->instance, LowerCase(record->name.c_str())};
  // Sizes below 1 are raised to 1: width 0 or -5 gives 1, width 640 stays 640.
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
  if (found->second.surface != EGL_NO_SURFACE) {
    eglDestroySurface(state.display, found->second.surface);
  }
  auto record = state.classes.find(found->second.classKey);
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
  // Each call makes a new DC from the shared counter, even for the same window, and each must be
  // released on its own.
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
  // The DC must have been taken from this same window; a DC passed with a different window fails
  // and stays in the table.
  if (found == state.deviceContexts.end() || found->second.window != ValueOf(window)) {
    return Fail<int>(ERROR_DC_NOT_FOUND, 0);
  }
  state.deviceContexts.erase(found);
  LogEvent(state, "ReleaseDC " + std::to_string(ValueOf(deviceContext)));
  return 1;
}

}  // extern "C"
