/*
 * Gives each render thread a hidden Win32 window with an OpenGL context, and builds, caches and
 * frees that thread's shader programs, full-target quad and float render targets. StartUpContext
 * runs CreateHiddenWindow, GetDC, CreateContextForDC and InitBindingAndPrintInfo in that order,
 * recording each handle in the common data as it is made so that the next start-up or the
 * destructor can release it. A context created without a share partner also fetches
 * wglCreateContextAttribsARB into a module-wide atomic, and every later shared context needs that
 * pointer. glbinding is keyed by the current HGLRC, so after each wglMakeCurrent the binding must
 * be switched before any gl call. PrepareForRender compares sizes and settings with values cached
 * in the render data and rebuilds targets only when they differ, while each program slot is
 * compiled once.
 */
#include "gl_base.h"

#include "diagnostics.h"
#include "settings.h"
#include "shader_sources.h"

#include <glbinding/Binding.h>
#include <glbinding/ContextInfo.h>
#include <glbinding/Meta.h>
#include <glbinding/Version.h>
#include <glbinding/gl/gl.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>

#include <sys/stat.h>

using namespace gl;

namespace AESDK_OpenGL {

namespace {

// Shared by every hidden window of this module; fetch_add hands each caller a distinct number even
// across render threads, so every class name differs.
std::atomic<std::int32_t> windowClassCounter{0};
// Stored when a context is created without a share partner and read when a shared one is created;
// a shared start-up before any unshared one finds it null and throws fault 1.
std::atomic<PFNWGLCREATECONTEXTATTRIBSARBPROC> createContextAttribsProc{nullptr};

// Labels of this file's checks in the OpenGL error reports (see CheckGLErrors).
constexpr std::int32_t kCompileProgramCheckLine = 708;
constexpr std::int32_t kRenderTargetCheckLine = 568;
constexpr std::int32_t kLoadProgramCheckLine = 970;

// No PFD_DOUBLEBUFFER: the window is never shown or swapped and drawing goes to framebuffer
// objects, so the format only has to let an OpenGL context be created on the device context.
PIXELFORMATDESCRIPTOR HiddenWindowPixelFormat() {
  PIXELFORMATDESCRIPTOR descriptor{};
  descriptor.nSize = sizeof(PIXELFORMATDESCRIPTOR);
  descriptor.nVersion = 1;
  descriptor.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL;
  descriptor.iPixelType = PFD_TYPE_RGBA;
  descriptor.cColorBits = 32;
  descriptor.cDepthBits = 8;
  descriptor.iLayerType = PFD_MAIN_PLANE;
  return descriptor;
}

// The module this code is part of (the plug-in's file, or a program it is
// linked into): classes are kept per module, so two copies of the effect in
// one host each keep their own classes of the same names.
HINSTANCE ThisModule() {
  HMODULE module = nullptr;
  // Passing the address of a variable of this module finds the module holding it;
  // UNCHANGED_REFCOUNT means no FreeLibrary is owed for the handle.
  GetModuleHandleExA(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCSTR>(&windowClassCounter), &module);
  return module;
}

// Deletes a context made by a start-up that then failed: nothing records it.
struct ContextUntilReturned {
  HGLRC context;
  // Callers set the field to null once they return the context, which makes this a no-op on
  // success.
  ~ContextUntilReturned() {
    if (context != nullptr) {
      wglDeleteContext(context);
    }
  }
};

// A start-up that failed part-way leaves its class, window and device context
// (and, after a late failure, its context) recorded; a retry would write over
// them, so they are released first.
void ReleaseFailedStartUp(AESDK_OpenGL_EffectCommonData& data) {
  // Order matters: the context is unset only if current on this thread, the device context is
  // released against its window, and a class can be unregistered only once no window of it exists.
  if (data.renderContext != nullptr) {
    if (wglGetCurrentContext() == data.renderContext) {
      wglMakeCurrent(nullptr, nullptr);
    }
    wglDeleteContext(data.renderContext);
    data.renderContext = nullptr;
  }
  if (data.deviceContext != nullptr) {
    ReleaseDC(data.window, data.deviceContext);
    data.deviceContext = nullptr;
  }
  if (data.window != nullptr) {
    DestroyWindow(data.window);
    data.window = nullptr;
  }
  // An empty name means no class was ever named for this data.
  if (!data.windowClassName.empty()) {
    UnregisterClassA(data.windowClassName.c_str(), ThisModule());
    data.windowClassName.clear();
  }
}

// The HGLRC's bits become glbinding's context handle; with no current context this yields 0, which
// both callers below treat as nothing to do.
glbinding::ContextHandle CurrentBindingHandle() {
  return static_cast<glbinding::ContextHandle>(
      reinterpret_cast<std::uintptr_t>(wglGetCurrentContext()));
}

}  // namespace

// glbinding 2.1.1 asks GLX for the current context, which cannot see EGL
// contexts, so the context is named by its HGLRC (never reused in a process).
void InitializeBindingForCurrentContext() {
  if (const glbinding::ContextHandle handle = CurrentBindingHandle()) {
    glbinding::Binding::initialize(handle, true, false);
  }
}

// Switches glbinding to the function pointers resolved for the current context, which
// InitializeBindingForCurrentContext must already have set up.
void UseBindingForCurrentContext() {
  if (const glbinding::ContextHandle handle = CurrentBindingHandle()) {
    glbinding::Binding::useContext(handle);
  }
}

// ---- Framework objects ----------------------------------------------------

AESDK_OpenGL_EffectCommonData::AESDK_OpenGL_EffectCommonData()
    : started(false), window(nullptr), deviceContext(nullptr), renderContext(nullptr) {}

// Runs after the render data's destructor, which still needed this context; it is unset on the
// thread before deletion so the thread keeps no current context that no longer exists.
AESDK_OpenGL_EffectCommonData::~AESDK_OpenGL_EffectCommonData() {
  if (renderContext != nullptr) {
    wglMakeCurrent(nullptr, nullptr);
    wglDeleteContext(renderContext);
    renderContext = nullptr;
  }
  if (deviceContext != nullptr) {
    ReleaseDC(window, deviceContext);
    deviceContext = nullptr;
  }
  // The class cannot be unregistered while its window exists.
  if (window != nullptr) {
    DestroyWindow(window);
  }
  UnregisterClassA(windowClassName.c_str(), ThisModule());
  windowClassName.clear();
}

// All ids start at 0, which PrepareForRender reads as not yet built; programCount bounds
// ReleaseRenderResources' loop over the six program slots.
AESDK_OpenGL_EffectRenderData::AESDK_OpenGL_EffectRenderData()
    : outputWidth(0),
      outputHeight(0),
      sourceWidth(0),
      sourceHeight(0),
      cachedDownsample(0.0),
      cachedEnableAngle(0),
      programCount(6),
      programs{0, 0, 0, 0, 0, 0},
      quadVertexArray(0),
      quadBuffer(0),
      levelCount(0),
      fixedTargetCount(2),
      mainFramebuffer(0),
      mainTexture(0),
      fixedFramebuffers{0, 0},
      fixedTextures{0, 0} {}

AESDK_OpenGL_EffectRenderData::~AESDK_OpenGL_EffectRenderData() {
  // Runs before the base destructor, so the context and device context still exist here; the
  // binding is switched too because glbinding's function pointers are per context.
  wglMakeCurrent(deviceContext, renderContext);
  UseBindingForCurrentContext();
  // Deleting by id in any other context would delete that context's objects.
  if (renderContext != nullptr && wglGetCurrentContext() == renderContext) {
    ReleaseRenderResources(*this);
  }
  // Emptied after the release so no id is left in the vectors; the base destructor deletes the
  // context next.
  levelFramebuffers = {};
  levelTextures = {};
}

// The faults this file throws are 1 for failed window, pixel format or context calls and 6 for
// shader files that fail to load, compile or link.
std::string FaultText(std::int32_t code) {
  switch (code) {
    case 0: return "OK";
    case 1: return "OS specific calls failed!";
    case 2: return "OS specific unloading error!";
    case 3: return "OpenGL resources failed to load!";
    case 4: return "OpenGL resources failed to un-load!";
    case 5: return "Appropriate OpenGL extensions not found!";
    case 6: return "Shader Error!";
    case 7: return "Unknown AESDK_OpenGL error!";
    default: return "Unknown Error Code!";
  }
}

// Captures what the host had current on this thread, so the destructor can restore it after the
// effect switches to its own context.
HostContextGuard::HostContextGuard() {
  savedRenderContext = wglGetCurrentContext();
  savedDeviceContext = wglGetCurrentDC();
}

HostContextGuard::~HostContextGuard() {
  // Skipping when nothing changed avoids a wglMakeCurrent, which flushes the previously current
  // context.
  if (wglGetCurrentContext() == savedRenderContext && wglGetCurrentDC() == savedDeviceContext) {
    return;
  }
  wglMakeCurrent(savedDeviceContext, savedRenderContext);
}

void ShutDownCommonData(AESDK_OpenGL_EffectCommonData*) {}

// ---- Hidden windows and contexts -------------------------------------------

void StartUpContext(AESDK_OpenGL_EffectCommonData& data, AESDK_OpenGL_EffectCommonData* shareWith) {
  // Clears leftovers of an earlier failed start-up of this same data before new handles overwrite
  // the fields.
  ReleaseFailedStartUp(data);
  data.window = CreateHiddenWindow(data.windowClassName);
  data.deviceContext = GetDC(data.window);
  // With no partner, or a partner whose context is null, CreateContextForDC takes its unshared
  // path.
  HGLRC shareContext = shareWith != nullptr ? shareWith->renderContext : nullptr;
  data.renderContext = CreateContextForDC(data.deviceContext, shareContext);
  // Both paths of CreateContextForDC already made the context current; this repeats it before
  // glbinding is initialised against it.
  wglMakeCurrent(data.deviceContext, data.renderContext);
  InitBindingAndPrintInfo();
}

HWND CreateHiddenWindow(std::string& windowClassName) {
  const std::int32_t number = windowClassCounter.fetch_add(1);
  // With the counter at 3 the name is "Sorvanel3"; it is written into the caller's string before
  // registration so cleanup finds it even if a later step throws.
  windowClassName = "Sorvanel" + std::to_string(number);

  WNDCLASSEXA windowClass{};
  windowClass.cbSize = sizeof(WNDCLASSEXA);
  windowClass.style = CS_HREDRAW | CS_VREDRAW;
  windowClass.lpfnWndProc = DefWindowProcA;
  windowClass.cbClsExtra = 0;
  windowClass.cbWndExtra = 0;
  windowClass.hInstance = ThisModule();
  windowClass.hIcon = nullptr;
  windowClass.hCursor = LoadCursorA(nullptr, IDC_ARROW);
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
  windowClass.lpszMenuName = nullptr;
  // The name pointer is only read during RegisterClassExA, so pointing into the string is enough.
  windowClass.lpszClassName = windowClassName.c_str();
  windowClass.hIconSm = nullptr;
  if (RegisterClassExA(&windowClass) == 0) {
    throw AESDK_OpenGL_Fault(1);
  }

  // An 8 by 8 window with style 0 and no WS_VISIBLE: never shown, it only supplies a device
  // context for a pixel format and a context.
  HWND window = CreateWindowExA(WS_EX_APPWINDOW | WS_EX_WINDOWEDGE, windowClassName.c_str(),
                                "OpenGL-using FBOs in AE", 0, 0, 0, 8, 8, nullptr, nullptr,
                                ThisModule(), nullptr);
  if (window == nullptr) {
    throw AESDK_OpenGL_Fault(1);
  }
  return window;
}

HGLRC CreateContextForDC(HDC deviceContext, HGLRC shareWith) {
  const PIXELFORMATDESCRIPTOR descriptor = HiddenWindowPixelFormat();
  const int format = ChoosePixelFormat(deviceContext, &descriptor);
  if (format == 0) {
    throw AESDK_OpenGL_Fault(1);
  }
  // A pixel format must be set on the device context before a context can be created for it, and
  // Windows allows setting it once per window, which a fresh window permits.
  if (!SetPixelFormat(deviceContext, format, &descriptor)) {
    throw AESDK_OpenGL_Fault(1);
  }

  // Unshared path: a legacy context is created first because wglGetProcAddress returns extension
  // entry points only while some context is current.
  if (shareWith == nullptr) {
    // Held by the guard so that any throw below deletes it.
    ContextUntilReturned created{wglCreateContext(deviceContext)};
    if (!wglMakeCurrent(deviceContext, created.context)) {
      throw AESDK_OpenGL_Fault(1);
    }
    auto getExtensionsString = reinterpret_cast<PFNWGLGETEXTENSIONSSTRINGARBPROC>(
        wglGetProcAddress("wglGetExtensionsStringARB"));
    if (getExtensionsString == nullptr) {
      throw AESDK_OpenGL_Fault(1);
    }
    const char* extensions = getExtensionsString(deviceContext);
    // Looked up only when the driver lists the extension; strstr matches a substring of the
    // space-separated list.
    if (extensions != nullptr && std::strstr(extensions, "WGL_ARB_create_context") != nullptr) {
      createContextAttribsProc = reinterpret_cast<PFNWGLCREATECONTEXTATTRIBSARBPROC>(
          wglGetProcAddress("wglCreateContextAttribsARB"));
    }
    // Checks the shared atomic, so a pointer stored by an earlier unshared start-up also passes
    // here.
    if (createContextAttribsProc.load() == nullptr) {
      throw AESDK_OpenGL_Fault(1);
    }
    HGLRC context = created.context;
    // Ownership passes to the caller; nulling the guard's copy stops its destructor from deleting
    // the context.
    created.context = nullptr;
    return context;
  }

  const PFNWGLCREATECONTEXTATTRIBSARBPROC createContextAttribs = createContextAttribsProc.load();
  if (createContextAttribs == nullptr) {
    throw AESDK_OpenGL_Fault(1);
  }
  // Requests an OpenGL 3.3 context; the attribute list ends with 0.
  const int attributes[] = {WGL_CONTEXT_MAJOR_VERSION_ARB, 3, WGL_CONTEXT_MINOR_VERSION_ARB, 3, 0};
  // No share context is given to the create call itself; sharing is set up below with
  // wglShareLists.
  ContextUntilReturned created{createContextAttribs(deviceContext, nullptr, attributes)};
  if (created.context == nullptr) {
    throw AESDK_OpenGL_Fault(1);
  }
  if (!wglMakeCurrent(deviceContext, created.context)) {
    throw AESDK_OpenGL_Fault(1);
  }
  // Puts the new context in shareWith's object namespace, so ids made in either context are valid
  // in both.
  if (!wglShareLists(shareWith, created.context)) {
    throw AESDK_OpenGL_Fault(1);
  }
  HGLRC context = created.context;
  created.context = nullptr;
  return context;
}

// Must run with the new context current: glbinding resolves that context's functions and the info
// queries go through them.
void InitBindingAndPrintInfo() {
  InitializeBindingForCurrentContext();
  const std::string renderer = glbinding::ContextInfo::renderer();
  const std::string vendor = glbinding::ContextInfo::vendor();
  const glbinding::Version version = glbinding::ContextInfo::version();

  std::cout << std::endl;
  std::cout << "OpenGL Version:  " << version << std::endl;
  std::cout << "OpenGL Vendor:   " << vendor << std::endl;
  std::cout << "OpenGL Renderer: " << renderer << std::endl;
  std::cout << "OpenGL Revision: " << glbinding::Meta::glRevision() << " (gl.xml)" << std::endl;
  std::cout << std::endl;
}

// Every switch to the render context needs the binding switched too, or gl calls go through
// another context's function pointers.
void MakeRenderContextCurrent(AESDK_OpenGL_EffectCommonData& data) {
  wglMakeCurrent(data.deviceContext, data.renderContext);
  UseBindingForCurrentContext();
}

// ---- Shader programs ---------------------------------------------------------

namespace {

bool ShaderCompiled(GLuint shader) {
  GLint success = 0;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &success);
  return success != 0;
}

bool ProgramLinked(GLuint program) {
  GLint success = 0;
  glGetProgramiv(program, GL_LINK_STATUS, &success);
  return success != 0;
}

}  // namespace

// Failures of either compile or of the link are only printed to standard output, with each info
// log cut to the 512-byte buffer.
void CompileProgramFromSources(GLuint& program, const char* vertexSource,
                               const char* fragmentSource) {
  char infoLog[512];

  const GLuint vertexShader = glCreateShader(GL_VERTEX_SHADER);
  const GLuint fragmentShader = glCreateShader(GL_FRAGMENT_SHADER);
  glShaderSource(vertexShader, 1, &vertexSource, nullptr);
  glCompileShader(vertexShader);
  glShaderSource(fragmentShader, 1, &fragmentSource, nullptr);
  glCompileShader(fragmentShader);

  if (!ShaderCompiled(vertexShader)) {
    glGetShaderInfoLog(vertexShader, sizeof infoLog, nullptr, infoLog);
    std::cout << "ERROR::SHADER::VERTEX::COMPILATION_FAILED\n" << infoLog << std::endl;
  }
  if (!ShaderCompiled(fragmentShader)) {
    glGetShaderInfoLog(fragmentShader, sizeof infoLog, nullptr, infoLog);
    std::cout << "ERROR::SHADER::FRAG::COMPILATION_FAILED\n" << infoLog << std::endl;
  }

  program = glCreateProgram();
  glAttachShader(program, vertexShader);
  glAttachShader(program, fragmentShader);
  glLinkProgram(program);
  if (!ProgramLinked(program)) {
    glGetProgramInfoLog(program, sizeof infoLog, nullptr, infoLog);
    std::cout << "ERROR::SHADER::PROGRAM_LINKING_FAILED\n" << infoLog << std::endl;
  }

  // A linked program keeps its code, so the shader objects can be detached and deleted now instead
  // of living on with the program.
  glDetachShader(program, vertexShader);
  glDetachShader(program, fragmentShader);
  glDeleteShader(vertexShader);
  glDeleteShader(fragmentShader);
  CheckGLErrors(__FILE__, kCompileProgramCheckLine);
}

// Throws AESDK_OpenGL_Fault(6) when a file cannot be read or a compile or the link fails, after
// printing the info log.
GLuint LoadProgramFromFiles(std::string vertexPath, std::string fragmentPath) {
  char infoLog[4096];

  const auto compileFromFile = [&infoLog](GLenum type, const std::string& path,
                                          const char* failure) {
    const GLuint shader = glCreateShader(type);
    {
      const std::unique_ptr<char[]> text = ReadWholeFile(path);
      if (text == nullptr) {
        throw AESDK_OpenGL_Fault(6);
      }
      const char* source = text.get();
      glShaderSource(shader, 1, &source, nullptr);
      glCompileShader(shader);
    }
    if (!ShaderCompiled(shader)) {
      glGetShaderInfoLog(shader, sizeof infoLog, nullptr, infoLog);
      std::cout << failure << infoLog << std::endl;
      throw AESDK_OpenGL_Fault(6);
    }
    return shader;
  };

  const GLuint vertexShader =
      compileFromFile(GL_VERTEX_SHADER, vertexPath, "ERROR::SHADER::VERTEX::COMPILATION_FAILED\n");
  const GLuint fragmentShader = compileFromFile(GL_FRAGMENT_SHADER, fragmentPath,
                                                "ERROR::SHADER::FRAG::COMPILATION_FAILED\n");

  const GLuint program = glCreateProgram();
  glAttachShader(program, vertexShader);
  glAttachShader(program, fragmentShader);
  // Bound before linking because bindings take effect at link time; the indices match the quad's
  // attributes 0 (position) and 1 (texture coordinates) set in BuildQuad.
  glBindAttribLocation(program, 0, "Position");
  glBindAttribLocation(program, 1, "UVs");
  glLinkProgram(program);
  if (!ProgramLinked(program)) {
    glGetProgramInfoLog(program, sizeof infoLog, nullptr, infoLog);
    std::cout << "ERROR::SHADER::PROGRAM_LINKING_FAILED\n" << infoLog << std::endl;
    throw AESDK_OpenGL_Fault(6);
  }

  glDetachShader(program, vertexShader);
  glDetachShader(program, fragmentShader);
  glDeleteShader(vertexShader);
  glDeleteShader(fragmentShader);
  CheckGLErrors(__FILE__, kLoadProgramCheckLine);
  return program;
}

// Reads "<base>.vs" and "<base>.fs" line by line, then compiles and links into `program`; every
// failure is only printed.
void LoadProgramFromNamedFiles(GLuint& program, const std::string& vertexBaseName,
                               const std::string& fragmentBaseName) {
  char infoLog[512];

  const auto compileText = [&infoLog](GLuint shader, const std::string& text, const char* failure) {
    const char* source = text.c_str();
    const GLint length = static_cast<GLint>(text.size());
    // The length is passed explicitly, so the source is read by size rather than up to a NUL.
    glShaderSource(shader, 1, &source, &length);
    glCompileShader(shader);
    if (!ShaderCompiled(shader)) {
      glGetShaderInfoLog(shader, sizeof infoLog, nullptr, infoLog);
      std::cout << failure << infoLog << std::endl;
    }
  };

  const std::string vertexText = ReadShaderFileLines(vertexBaseName + ".vs");
  const GLuint vertexShader = glCreateShader(GL_VERTEX_SHADER);
  // ReadShaderFileLines returns "" for a file it cannot open and "\n" for an empty one; both are
  // under 2 characters and reported as not found, and compilation still goes ahead.
  if (vertexText.size() < 2) {
    std::cout << "ERROR::SHADER::VERTEX::SOURCE::NOT::FOUND\n" << std::endl;
  }
  compileText(vertexShader, vertexText, "ERROR::SHADER::VERTEX::COMPILATION_FAILED\n");

  const std::string fragmentText = ReadShaderFileLines(fragmentBaseName + ".fs");
  if (fragmentText.size() < 2) {
    std::cout << "ERROR::SHADER::FRAGMENT::SOURCE::NOT::FOUND\n" << std::endl;
  }
  const GLuint fragmentShader = glCreateShader(GL_FRAGMENT_SHADER);
  compileText(fragmentShader, fragmentText, "ERROR::SHADER::FRAGMENT::COMPILATION_FAILED\n");

  program = glCreateProgram();
  glAttachShader(program, vertexShader);
  glAttachShader(program, fragmentShader);
  glLinkProgram(program);
  if (!ProgramLinked(program)) {
    glGetProgramInfoLog(program, sizeof infoLog, nullptr, infoLog);
    std::cout << "ERROR::SHADER::PROGRAM::LINKING_FAILED\n" << infoLog << std::endl;
  }
}

std::string ReadShaderFileLines(const std::string& path) {
  std::ifstream file(path);
  if (!file.is_open()) {
    std::cerr << "Unable to load shader: " << path << std::endl;
    return std::string();
  }
  std::string text;
  std::string line;
  // Every getline, including one that hits end of file, adds a newline: "a\nb" gives "a\nb\n",
  // while "a\nb\n" gives "a\nb\n\n" because the last read returns an empty line.
  while (file.good()) {
    std::getline(file, line);
    text += line;
    text += "\n";
  }
  return text;
}

std::unique_ptr<char[]> ReadWholeFile(std::string path) {
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) {
    return nullptr;
  }
  // A directory opens here, where the system refuses it, and has no size.
  struct stat status {};
  if (fstat(fileno(file), &status) != 0 || S_ISDIR(status.st_mode)) {
    std::fclose(file);
    return nullptr;
  }
  // The size comes from seeking to the end; ftell returns -1 on failure, caught below.
  std::fseek(file, 0, SEEK_END);
  const long size = std::ftell(file);
  if (size < 0) {
    std::fclose(file);
    return nullptr;
  }
  std::rewind(file);
  // One byte more than the size, for the terminating NUL.
  std::unique_ptr<char[]> buffer(new char[static_cast<std::size_t>(size) + 1]);
  const std::size_t read = std::fread(buffer.get(), 1, static_cast<std::size_t>(size), file);
  // Text mode can turn CRLF into LF, so fewer bytes than the size may be read; the NUL goes after
  // what was actually read.
  buffer[read] = '\0';
  std::fclose(file);
  return buffer;
}

// ---------------------------------------------------------------- render resources

namespace {

// x, y, z, u, v per corner: the whole target, texture coordinates 0 to 1.
constexpr float kQuadVertices[4][5] = {
    {-1.0f, -1.0f, 0.0f, 0.0f, 0.0f},
    {-1.0f, 1.0f, 0.0f, 0.0f, 1.0f},
    {1.0f, 1.0f, 0.0f, 1.0f, 1.0f},
    {1.0f, -1.0f, 0.0f, 1.0f, 0.0f},
};

// Zeroing the id marks the slot empty, so TargetPresent reports it missing and PrepareForRender
// creates it again.
void DeleteFramebuffer(GLuint& id) {
  if (id != 0) {
    glDeleteFramebuffers(1, &id);
    id = 0;
  }
}

void DeleteTexture(GLuint& id) {
  if (id != 0) {
    glDeleteTextures(1, &id);
    id = 0;
  }
}

// True when anything fixing a target's size or sampling differs from the cache; for example
// cachedEnableAngle 0 with enableAngle true compares 1 with 0 and reports a change.
bool Changed(const AESDK_OpenGL_EffectRenderData& data, std::uint16_t sourceWidth,
             std::uint16_t sourceHeight, std::uint16_t outputWidth, std::uint16_t outputHeight,
             const RenderSettings& settings) {
  return sourceWidth != data.sourceWidth || sourceHeight != data.sourceHeight ||
         outputWidth != data.outputWidth || outputHeight != data.outputHeight ||
         !(settings.downsample == data.cachedDownsample) ||  // NaN counts as changed
         std::int32_t(data.levelCount) != settings.levelCount ||
         std::int32_t(settings.enableAngle ? 1 : 0) != data.cachedEnableAngle;
}

void DeleteTargetsAndQuad(AESDK_OpenGL_EffectRenderData& data) {
  glBindTexture(GL_TEXTURE_2D, 0);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  // Uses the level count cached by the previous call, which PrepareForRender replaces only after
  // this runs; the size check also stops at a shorter vector.
  for (size_t i = 0; i < data.levelCount && i < data.levelFramebuffers.size(); ++i) {
    DeleteFramebuffer(data.levelFramebuffers[i]);
    DeleteTexture(data.levelTextures[i]);
  }
  for (int i = 0; i < 2; ++i) {
    DeleteFramebuffer(data.fixedFramebuffers[i]);
    DeleteTexture(data.fixedTextures[i]);
  }
  DeleteFramebuffer(data.mainFramebuffer);
  DeleteTexture(data.mainTexture);
  // BuildQuad makes the buffer and the vertex array together, so the array's id stands for both.
  if (data.quadVertexArray != 0) {
    glDeleteBuffers(1, &data.quadBuffer);
    glDeleteVertexArrays(1, &data.quadVertexArray);
    data.quadBuffer = 0;
    data.quadVertexArray = 0;
  }
}

// Attribute 0 reads three position floats from offset 0 and attribute 1 two texture-coordinate
// floats from offset 12, both with a 20-byte stride.
void BuildQuad(AESDK_OpenGL_EffectRenderData& data) {
  glGenVertexArrays(1, &data.quadVertexArray);
  glBindVertexArray(data.quadVertexArray);
  glGenBuffers(1, &data.quadBuffer);
  glBindBuffer(GL_ARRAY_BUFFER, data.quadBuffer);
  glBufferData(GL_ARRAY_BUFFER, sizeof(kQuadVertices), kQuadVertices, GL_STATIC_DRAW);
  glEnableVertexAttribArray(0);
  glEnableVertexAttribArray(1);
  const GLsizei stride = 5 * sizeof(float);
  glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, stride, reinterpret_cast<void*>(0));
  glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, stride,
                        reinterpret_cast<void*>(3 * sizeof(float)));
  // Unbound so later buffer or attribute calls made elsewhere cannot alter the quad's vertex
  // array.
  glBindVertexArray(0);
}

bool TargetPresent(GLuint framebuffer, GLuint texture) { return framebuffer != 0 && texture != 0; }

}  // namespace

void CreateRenderTarget(GLuint& framebuffer, GLuint& texture, std::int32_t width,
                        std::int32_t height, const RenderSettings& settings) {
  glGenFramebuffers(1, &framebuffer);
  glGenTextures(1, &texture);
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  // The wrap mode is stored in each texture, which is why a change of enableAngle makes Changed
  // rebuild the targets; angled blur samples beyond the edge as the border colour, the other blur
  // as a mirror image.
  const GLenum wrap = settings.enableAngle ? GL_CLAMP_TO_BORDER : GL_MIRRORED_REPEAT;
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, wrap);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, wrap);
  // Null data only allocates storage; texel contents stay undefined until drawn.
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, width, height, 0, GL_RGBA, GL_FLOAT, nullptr);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
  glBindTexture(GL_TEXTURE_2D, 0);
  // An incomplete framebuffer is only reported; its ids are kept.
  if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
    std::cout << "Framebuffer bad." << std::endl;
  }
  CheckGLErrors(__FILE__, kRenderTargetCheckLine);
}

void PrepareForRender(AESDK_OpenGL_EffectRenderData& data, std::uint16_t sourceWidth,
                      std::uint16_t sourceHeight, std::uint16_t outputWidth,
                      std::uint16_t outputHeight, RenderSettings settings) {
  // Computed before the cache fields below are overwritten, or every call would compare equal.
  const bool changed =
      Changed(data, sourceWidth, sourceHeight, outputWidth, outputHeight, settings);
  data.sourceWidth = sourceWidth;
  data.sourceHeight = sourceHeight;
  data.outputWidth = outputWidth;
  data.outputHeight = outputHeight;
  data.cachedDownsample = settings.downsample;
  data.cachedEnableAngle = settings.enableAngle ? 1 : 0;
  // Deletion still sees the old levelCount, so every old level target is freed before the count is
  // replaced.
  if (changed) DeleteTargetsAndQuad(data);

  data.levelCount = std::uint16_t(settings.levelCount);
  // After a change from 4 to 2 levels all four were deleted and zeroed and resize drops the last
  // two; when nothing changed the count is the same and the ids are kept.
  data.levelFramebuffers.resize(data.levelCount, 0);
  data.levelTextures.resize(data.levelCount, 0);

  if (data.quadVertexArray == 0) BuildQuad(data);

  // Pairs still 0, from first use or after deletion, are created at their level's size; present
  // pairs are reused untouched.
  for (size_t i = 0; i < data.levelCount; ++i) {
    if (!TargetPresent(data.levelFramebuffers[i], data.levelTextures[i])) {
      const BlurLevel& level = settings.levels.at(i);
      CreateRenderTarget(data.levelFramebuffers[i], data.levelTextures[i], level.width,
                         level.height, settings);
    }
  }
  // The main target takes level 0's size; the two fixed targets below take the output size.
  if (!TargetPresent(data.mainFramebuffer, data.mainTexture)) {
    const BlurLevel& level0 = settings.levels.at(0);
    CreateRenderTarget(data.mainFramebuffer, data.mainTexture, level0.width, level0.height,
                       settings);
  }
  for (int i = 0; i < 2; ++i) {
    if (!TargetPresent(data.fixedFramebuffers[i], data.fixedTextures[i])) {
      CreateRenderTarget(data.fixedFramebuffers[i], data.fixedTextures[i],
                         std::int32_t(outputWidth), std::int32_t(outputHeight), settings);
    }
  }

  // Pairs a ProgramSlot index with the address of its fragment source pointer; the static table is
  // initialised once per process.
  struct Slot {
    int index;
    const char* const* fragment;
  };
  static const Slot kBuildOrder[] = {
      {glowInputProgram, &glowInputShaderSource},   {blurWProgram, &blurWShaderSource},
      {blurHProgram, &blurHShaderSource},           {blurAngleWProgram, &blurAngleWShaderSource},
      {blurAngleHProgram, &blurAngleHShaderSource}, {postProcessProgram, &postProcessShaderSource},
  };
  for (const Slot& slot : kBuildOrder) {
    // Only slots still at 0 are compiled; targets being rebuilt never delete programs, so programs
    // survive size and setting changes.
    if (data.programs[slot.index] == 0) {
      CompileProgramFromSources(data.programs[slot.index], vertexShaderSource, *slot.fragment);
    }
  }
}

void ReleaseRenderResources(AESDK_OpenGL_EffectRenderData& data) {
  for (int slot = 0; slot < data.programCount; ++slot) {
    // With no program in use, each glDeleteProgram frees it at once instead of only flagging it
    // for deletion.
    glUseProgram(0);
    if (data.programs[slot] != 0) glDeleteProgram(data.programs[slot]);
  }
  for (size_t i = 0; i < data.levelCount && i < data.levelFramebuffers.size(); ++i) {
    if (data.levelFramebuffers[i] != 0) glDeleteFramebuffers(1, &data.levelFramebuffers[i]);
    if (data.levelTextures[i] != 0) glDeleteTextures(1, &data.levelTextures[i]);
  }
  for (int i = 0; i < 2; ++i) {
    if (data.fixedFramebuffers[i] != 0) glDeleteFramebuffers(1, &data.fixedFramebuffers[i]);
    if (data.fixedTextures[i] != 0) glDeleteTextures(1, &data.fixedTextures[i]);
  }
  if (data.mainFramebuffer != 0) glDeleteFramebuffers(1, &data.mainFramebuffer);
  if (data.mainTexture != 0) glDeleteTextures(1, &data.mainTexture);
  // Same rule as for the targets: the vertex array's id stands for the quad buffer too.
  if (data.quadVertexArray != 0) {
    glDeleteBuffers(1, &data.quadBuffer);
    glDeleteVertexArrays(1, &data.quadVertexArray);
  }
}

// Describes whichever framebuffer is bound to GL_FRAMEBUFFER at the time of the call.
std::string FramebufferStatusText() {
  switch (glCheckFramebufferStatus(GL_FRAMEBUFFER)) {
    case GL_FRAMEBUFFER_COMPLETE: return "OK";
    case GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT:
      return "Framebuffer incomplete, incomplete attachment!";
    case GL_FRAMEBUFFER_INCOMPLETE_MISSING_ATTACHMENT:
      return "Framebuffer incomplete, missing attachment!";
    case GL_FRAMEBUFFER_INCOMPLETE_DRAW_BUFFER:
      return "Framebuffer incomplete, missing draw buffer!";
    case GL_FRAMEBUFFER_INCOMPLETE_READ_BUFFER:
      return "Framebuffer incomplete, missing read buffer!";
    case GL_FRAMEBUFFER_UNSUPPORTED: return "Unsupported framebuffer format!";
    default: return "Unknown error!";
  }
}

}  // namespace AESDK_OpenGL
