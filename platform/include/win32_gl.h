#pragma once

// The part of the Win32 windowing, GDI and WGL interfaces that the effect and
// the host use, provided on EGL (Mesa) by libsorvanel_platform.so. One
// instance per process, like the system's, so every module sees the same
// current context.
//
// Differences from the system worth knowing:
// - Windows never receive messages and are never shown; a window can be
//   destroyed from any thread.
// - A device context carries no drawable pixels of its own beyond an 8 x 8
//   off-screen surface: draw into framebuffer objects.
// - HGLRC values are never reused within a process.
// - A context's driver context is made when first needed. After wglMakeCurrent
//   of a context never current before, call wglGetProcAddress,
//   wglGetCurrentContext or wglGetCurrentDC (or wglShareLists on it) before
//   drawing: OpenGL calls made through pointers fetched earlier, with none of
//   these in between, reach no context. Should the driver then refuse the
//   context, that call finds no context current (GetLastError
//   ERROR_GEN_FAILURE). wglCreateContextAttribsARB still refuses at once a
//   version the driver has not shown it has.

#include <cstddef>
#include <cstdint>

#define SORVANEL_WINAPI_EXPORT __attribute__((visibility("default")))
#define WINAPI
#define APIENTRY
#define CALLBACK

struct HWND__;
struct HDC__;
struct HGLRC__;
struct HINSTANCE__;
struct HCURSOR__;
struct HBRUSH__;
struct HGDIOBJ__;
struct HICON__;
struct HMENU__;

typedef HWND__* HWND;
typedef HDC__* HDC;
typedef HGLRC__* HGLRC;
typedef HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
typedef HCURSOR__* HCURSOR;
typedef HBRUSH__* HBRUSH;
typedef HGDIOBJ__* HGDIOBJ;
typedef HICON__* HICON;
typedef HMENU__* HMENU;

typedef int BOOL;
typedef unsigned char BYTE;
typedef std::uint16_t WORD;
typedef std::uint16_t ATOM;
typedef std::uint32_t DWORD;
typedef std::int32_t LONG;
typedef unsigned int UINT;
typedef char CHAR;
typedef const char* LPCSTR;
typedef void* LPVOID;
typedef std::intptr_t LRESULT;
typedef std::uintptr_t WPARAM;
typedef std::intptr_t LPARAM;
typedef std::intptr_t INT_PTR;

typedef LRESULT(CALLBACK* WNDPROC)(HWND, UINT, WPARAM, LPARAM);
// The system's PROC returns INT_PTR; a void result lets callers cast it to the
// entry point's own type without a function-type cast warning.
typedef void(WINAPI* PROC)();

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define MAKEINTRESOURCEA(i) \
  (reinterpret_cast<LPCSTR>(static_cast<std::uintptr_t>(static_cast<WORD>(i))))
#define MAKEINTATOM(i) MAKEINTRESOURCEA(i)

struct WNDCLASSEXA {
  UINT cbSize;
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCSTR lpszMenuName;
  LPCSTR lpszClassName;
  HICON hIconSm;
};

struct PIXELFORMATDESCRIPTOR {
  WORD nSize;
  WORD nVersion;
  DWORD dwFlags;
  BYTE iPixelType;
  BYTE cColorBits;
  BYTE cRedBits;
  BYTE cRedShift;
  BYTE cGreenBits;
  BYTE cGreenShift;
  BYTE cBlueBits;
  BYTE cBlueShift;
  BYTE cAlphaBits;
  BYTE cAlphaShift;
  BYTE cAccumBits;
  BYTE cAccumRedBits;
  BYTE cAccumGreenBits;
  BYTE cAccumBlueBits;
  BYTE cAccumAlphaBits;
  BYTE cDepthBits;
  BYTE cStencilBits;
  BYTE cAuxBuffers;
  BYTE iLayerType;
  BYTE bReserved;
  DWORD dwLayerMask;
  DWORD dwVisibleMask;
  DWORD dwDamageMask;
};
static_assert(sizeof(PIXELFORMATDESCRIPTOR) == 40,
              "PIXELFORMATDESCRIPTOR keeps the system's layout");

// Window class styles and window styles.
#define CS_VREDRAW 0x0001
#define CS_HREDRAW 0x0002
#define CS_OWNDC 0x0020
#define WS_OVERLAPPED 0x00000000L
#define WS_VISIBLE 0x10000000L
#define WS_EX_WINDOWEDGE 0x00000100L
#define WS_EX_APPWINDOW 0x00040000L

// GetModuleHandleExA: the module holding an address rather than the one named.
// A module's reference count never changes here, with or without the flag.
#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x00000002
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x00000004

// System cursors and stock objects.
#define IDC_ARROW MAKEINTRESOURCEA(32512)
#define WHITE_BRUSH 0
#define LTGRAY_BRUSH 1
#define GRAY_BRUSH 2
#define DKGRAY_BRUSH 3
#define BLACK_BRUSH 4
#define NULL_BRUSH 5

// Pixel formats.
#define PFD_TYPE_RGBA 0
#define PFD_TYPE_COLORINDEX 1
#define PFD_MAIN_PLANE 0
#define PFD_DOUBLEBUFFER 0x00000001
#define PFD_STEREO 0x00000002
#define PFD_DRAW_TO_WINDOW 0x00000004
#define PFD_DRAW_TO_BITMAP 0x00000008
#define PFD_SUPPORT_GDI 0x00000010
#define PFD_SUPPORT_OPENGL 0x00000020

// WGL_ARB_create_context and WGL_ARB_create_context_profile.
#define WGL_CONTEXT_MAJOR_VERSION_ARB 0x2091
#define WGL_CONTEXT_MINOR_VERSION_ARB 0x2092
#define WGL_CONTEXT_LAYER_PLANE_ARB 0x2093
#define WGL_CONTEXT_FLAGS_ARB 0x2094
#define WGL_CONTEXT_PROFILE_MASK_ARB 0x9126
#define WGL_CONTEXT_DEBUG_BIT_ARB 0x0001
#define WGL_CONTEXT_FORWARD_COMPATIBLE_BIT_ARB 0x0002
#define WGL_CONTEXT_CORE_PROFILE_BIT_ARB 0x00000001
#define WGL_CONTEXT_COMPATIBILITY_PROFILE_BIT_ARB 0x00000002

typedef const char*(WINAPI* PFNWGLGETEXTENSIONSSTRINGARBPROC)(HDC hdc);
typedef HGLRC(WINAPI* PFNWGLCREATECONTEXTATTRIBSARBPROC)(HDC hDC, HGLRC hShareContext,
                                                         const int* attribList);

// Error codes of GetLastError.
#define ERROR_SUCCESS 0L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_BUSY 170L
#define ERROR_INVALID_PIXEL_FORMAT 2000L
#define ERROR_INVALID_WINDOW_HANDLE 1400L
#define ERROR_CANNOT_FIND_WND_CLASS 1407L
#define ERROR_CLASS_ALREADY_EXISTS 1410L
#define ERROR_CLASS_DOES_NOT_EXIST 1411L
#define ERROR_CLASS_HAS_WINDOWS 1412L
#define ERROR_DC_NOT_FOUND 1425L
#define ERROR_INVALID_VERSION_ARB 0x2095
#define ERROR_INVALID_PROFILE_ARB 0x2096
#define ERROR_GEN_FAILURE 31L

extern "C" {

SORVANEL_WINAPI_EXPORT DWORD WINAPI GetLastError();
SORVANEL_WINAPI_EXPORT void WINAPI SetLastError(DWORD errorCode);

SORVANEL_WINAPI_EXPORT HMODULE WINAPI GetModuleHandleA(LPCSTR moduleName);
SORVANEL_WINAPI_EXPORT BOOL WINAPI GetModuleHandleExA(DWORD flags, LPCSTR moduleName,
                                                      HMODULE* module);
SORVANEL_WINAPI_EXPORT HCURSOR WINAPI LoadCursorA(HINSTANCE instance, LPCSTR cursorName);
SORVANEL_WINAPI_EXPORT HGDIOBJ WINAPI GetStockObject(int object);
SORVANEL_WINAPI_EXPORT LRESULT WINAPI DefWindowProcA(HWND window, UINT message, WPARAM wParam,
                                                     LPARAM lParam);

SORVANEL_WINAPI_EXPORT ATOM WINAPI RegisterClassExA(const WNDCLASSEXA* windowClass);
SORVANEL_WINAPI_EXPORT BOOL WINAPI UnregisterClassA(LPCSTR className, HINSTANCE instance);
SORVANEL_WINAPI_EXPORT HWND WINAPI CreateWindowExA(DWORD exStyle, LPCSTR className,
                                                   LPCSTR windowName, DWORD style, int x, int y,
                                                   int width, int height, HWND parent, HMENU menu,
                                                   HINSTANCE instance, LPVOID param);
SORVANEL_WINAPI_EXPORT BOOL WINAPI DestroyWindow(HWND window);
SORVANEL_WINAPI_EXPORT HDC WINAPI GetDC(HWND window);
SORVANEL_WINAPI_EXPORT int WINAPI ReleaseDC(HWND window, HDC deviceContext);

SORVANEL_WINAPI_EXPORT int WINAPI ChoosePixelFormat(HDC deviceContext,
                                                    const PIXELFORMATDESCRIPTOR* descriptor);
SORVANEL_WINAPI_EXPORT BOOL WINAPI SetPixelFormat(HDC deviceContext, int format,
                                                  const PIXELFORMATDESCRIPTOR* descriptor);

SORVANEL_WINAPI_EXPORT HGLRC WINAPI wglCreateContext(HDC deviceContext);
SORVANEL_WINAPI_EXPORT BOOL WINAPI wglDeleteContext(HGLRC context);
SORVANEL_WINAPI_EXPORT BOOL WINAPI wglMakeCurrent(HDC deviceContext, HGLRC context);
SORVANEL_WINAPI_EXPORT HGLRC WINAPI wglGetCurrentContext();
SORVANEL_WINAPI_EXPORT HDC WINAPI wglGetCurrentDC();
SORVANEL_WINAPI_EXPORT PROC WINAPI wglGetProcAddress(LPCSTR name);
SORVANEL_WINAPI_EXPORT BOOL WINAPI wglShareLists(HGLRC first, HGLRC second);

SORVANEL_WINAPI_EXPORT void WINAPI OutputDebugStringA(LPCSTR text);

}  // extern "C"
